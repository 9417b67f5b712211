#ifndef KALIBRO_COMMON_MESSAGE_SINK_H
#define KALIBRO_COMMON_MESSAGE_SINK_H

/* Where the calling thread's log lines go (usable from C).
 *
 * By default every report of the library is one printf line on standard
 * output. A thread may install a sink instead: then each report made on its
 * behalf, by the calls it makes and by the OpenMP workers those calls start
 * (for the length of their parallel regions), is handed to
 * receive(context, text, length) and nothing is printed. `text` holds exactly
 * the bytes printf would have written for that one report (NUL-terminated;
 * `length` excludes the NUL; a final "\n" only where the message has one).
 * Other threads are not affected.
 *
 * receive may be called from several threads at once (the workers of one
 * region), must not throw or call back into the library, and must stay valid
 * until the sink is replaced. librankfit has the same interface under
 * RankfitExchangeMessageSink. */

#include <stddef.h>

#include "kalibro/common/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*KalibroMessageReceiver)(void* context, const char* text, size_t length);

typedef struct KalibroMessageSink {
    KalibroMessageReceiver receive; /* NULL: print on standard output */
    void* context;
} KalibroMessageSink;

/* Installs `sink` on the calling thread and returns the sink it replaces;
 * installing the returned value restores the previous state. */
KALIBRO_API KalibroMessageSink KalibroExchangeMessageSink(KalibroMessageSink sink);

/* The calling thread's sink (receive == NULL when there is none). */
KALIBRO_API KalibroMessageSink KalibroCurrentMessageSink(void);

#ifdef __cplusplus
}
#endif

#endif
