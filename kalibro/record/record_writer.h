#ifndef KALIBRO_RECORD_RECORD_WRITER_H
#define KALIBRO_RECORD_RECORD_WRITER_H

#include <string>

#include "kalibro/common/export.h"
#include "kalibro/record/record_model.h"

namespace vexa_tf {

// Replaces the record file at `path` with data.Dump().
//
// Atomically where it can: the new text goes to an unnamed temporary file
// beside the record file (beside the target when `path` is a symbolic link, so
// the link survives), which gets the old file's owner, group and permission
// bits, is flushed to disk and renamed over it: readers see the old or the new
// file, never a shortened one, and a killed writer leaves no stray file (a
// temporary it had already named is removed by the next write).
//
// In place where a rename would not replace the file faithfully: a file with
// more than one hard link, an owner or group the caller cannot give the new
// file, a directory that allows no temporary file, a file mounted over its
// path, and files that are not regular. The new text is written over the old
// and the file then cut to the new length, so a failed or killed write leaves
// a prefix of the new text over the old one, never an empty or shorter file.
//
// A file the caller may not write is not replaced. A missing file is created
// with default permissions.
//
// Returns SUCCESS; BAD_PARAMETERS_ERROR with one error line, nothing written,
// when a key or dst_type that would be printed holds white space, a double
// quote or a backslash, or a prune_record text's braces or quotes do not
// balance (text the parser could not read back); RECORD_OPEN_ERROR when the
// file cannot be opened or any write, flush or close fails, the old file then
// left byte for byte as it was (except in the in-place write) and no
// temporary file remaining. Takes no lock: the operator-side writers hold the
// record semaphore and the record file lock.
KALIBRO_API int WriteToRecordFile(InnerData& data, const std::string& path);

}  // namespace vexa_tf

#endif
