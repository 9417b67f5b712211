// libkalibro's exported face of the per-thread message sink (log.cpp).

#include "kalibro/common/message_sink.h"

#include "kalibro/common/log.h"

KalibroMessageSink KalibroExchangeMessageSink(KalibroMessageSink sink) {
    return util::log_internal::ExchangeSinkAs(sink);
}

KalibroMessageSink KalibroCurrentMessageSink(void) {
    return util::log_internal::CurrentSinkAs<KalibroMessageSink>();
}
