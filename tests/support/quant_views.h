#ifndef TESTS_SUPPORT_QUANT_VIEWS_H
#define TESTS_SUPPORT_QUANT_VIEWS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kalibro/common/types.h"

namespace kalibro_test {

// Scale and offset buffers for one call, pre-filled with sentinels so
// unwritten elements show; co sets a different offset count.
struct Views {
    std::vector<float> scale;
    std::vector<int> offset;
    explicit Views(size_t c, size_t co = SIZE_MAX) : scale(c, -7.5f), offset(co == SIZE_MAX ? c : co, 0x5A5A5A5A) {}
    util::FloatData s() { return {static_cast<uint32_t>(scale.size()), scale.data()}; }
    util::IntData o() { return {static_cast<uint32_t>(offset.size()), offset.data()}; }
};

}  // namespace kalibro_test

#endif
