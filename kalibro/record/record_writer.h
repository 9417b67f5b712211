#ifndef KALIBRO_RECORD_RECORD_WRITER_H
#define KALIBRO_RECORD_RECORD_WRITER_H

#include <string>

#include "kalibro/common/export.h"
#include "kalibro/record/record_model.h"

namespace vexa_tf {

// Replaces the record file at `path` with data.Dump().
//
// The new text goes to a temporary file beside the record file (beside the
// target when `path` is a symbolic link, so the link survives), which is
// flushed to disk, given the old file's permission bits and renamed over it:
// readers see the old or the new file, never a shortened one. When the
// directory does not allow the temporary file, or the file is mounted over
// the path and cannot be renamed over, the record file is truncated and
// written in place. A file the caller may not write is not replaced. A
// missing file is created with default permissions.
//
// Returns SUCCESS, or RECORD_OPEN_ERROR when the file cannot be opened or any
// write, flush or close fails; on failure the old file is left byte for byte
// as it was (except in the in-place fallback) and no temporary file remains.
// Takes no lock: the operator-side writers hold the record semaphore.
KALIBRO_API int WriteToRecordFile(InnerData& data, const std::string& path);

}  // namespace vexa_tf

#endif
