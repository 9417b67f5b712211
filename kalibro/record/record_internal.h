#ifndef KALIBRO_RECORD_RECORD_INTERNAL_H
#define KALIBRO_RECORD_RECORD_INTERNAL_H

// Library-internal; not part of the public interface.

#include <functional>
#include <string>

#include "kalibro/record/record_model.h"

namespace vexa_tf {
namespace internal {

// ParseRecordFile that also says whether the file existed but could not be
// read (it then parses as empty). The read-modify-write writers must not
// replace such a file with their own view of it.
int ParseRecordFileChecked(const std::string& path, InnerData& data, bool& unreadable);

// Replaces the whole content of a record file (creating it if absent) the way
// every record writer does: a temporary file in the same directory renamed
// over the target, or a checked in-place write where that is impossible.
// SUCCESS or RECORD_OPEN_ERROR; on failure the old content is kept.
int ReplaceRecordText(const std::string& path, const std::string& text);

// The same, with inPlace() called instead of the truncating in-place write
// where the file cannot be replaced by a rename; its status is returned.
int ReplaceRecordText(const std::string& path, const std::string& text, const std::function<int()>& inPlace);

}  // namespace internal
}  // namespace vexa_tf

#endif
