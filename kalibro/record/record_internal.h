#ifndef KALIBRO_RECORD_RECORD_INTERNAL_H
#define KALIBRO_RECORD_RECORD_INTERNAL_H

// Library-internal; not part of the public interface.

#include <string>

#include "kalibro/record/record_model.h"

namespace vexa_tf {
namespace detail {

// ParseRecordFile that also says whether the file existed but could not be
// read (it then parses as empty). The read-modify-write writers must not
// replace such a file with their own view of it.
int ParseRecordFileChecked(const std::string& path, InnerData& data, bool& unreadable);

}  // namespace detail
}  // namespace vexa_tf

#endif
