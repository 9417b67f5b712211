// librankfit's exported face of the per-thread message sink (log.cpp).

#include "rankfit/message_sink.h"

#include "kalibro/common/log.h"

RankfitMessageSink RankfitExchangeMessageSink(RankfitMessageSink sink) {
    return util::log_internal::ExchangeSinkAs(sink);
}

RankfitMessageSink RankfitCurrentMessageSink(void) {
    return util::log_internal::CurrentSinkAs<RankfitMessageSink>();
}
