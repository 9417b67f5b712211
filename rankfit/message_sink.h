#ifndef RANKFIT_MESSAGE_SINK_H
#define RANKFIT_MESSAGE_SINK_H

/* Where the calling thread's log lines of librankfit go (usable from C).
 *
 * By default a report (the rank estimator's warning) is one printf line on
 * standard output. A thread that installs a sink has each report made on its
 * behalf handed to receive(context, text, length) instead, and nothing is
 * printed: `text` holds exactly the bytes printf would have written
 * (NUL-terminated; `length` excludes the NUL). Other threads are not affected.
 * receive must not throw or call back into the library. libkalibro keeps its
 * own sink (KalibroExchangeMessageSink); a caller that wants both libraries'
 * lines installs both. */

#include <stddef.h>

#include "rankfit/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*RankfitMessageReceiver)(void* context, const char* text, size_t length);

typedef struct RankfitMessageSink {
    RankfitMessageReceiver receive; /* NULL: print on standard output */
    void* context;
} RankfitMessageSink;

/* Installs `sink` on the calling thread and returns the sink it replaces. */
RANKFIT_API RankfitMessageSink RankfitExchangeMessageSink(RankfitMessageSink sink);

/* The calling thread's sink (receive == NULL when there is none). */
RANKFIT_API RankfitMessageSink RankfitCurrentMessageSink(void);

#ifdef __cplusplus
}
#endif

#endif
