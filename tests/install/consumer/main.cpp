// Uses one kernel from each installed library through the umbrella headers.
#include <cstdio>

#include "kalibro/kalibro.h"
#include "rankfit/rankfit.h"

// The public headers and usage requirements bring no logging macro and no
// OpenMP.
#if defined(LOG_ERROR) || defined(KALIBRO_LOG) || defined(_OPENMP)
#error "an internal macro leaked into the public headers"
#endif

int main() {
    float weights[4] = {1.0f, -0.5f, 0.25f, -2.0f};
    float scale[1] = {0.0f};
    int offset[1] = {7};
    VexaCommon::ArqParam param{8, false, false};
    int status = VexaCommon::ArqQuant(weights, 4, param, util::FloatData{1, scale}, util::IntData{1, offset});
    // Symmetric 8 bit with the minimum dominating: scale = -2 / -128, offset 0.
    if (status != SUCCESS || offset[0] != 0 || scale[0] != 0.015625f) {
        std::printf("ArqQuant: status %d scale %.9g offset %d\n", status, scale[0], offset[0]);
        return 1;
    }
    char copy[4] = {0, 0, 0, 0};
    if (memcpy_s(copy, sizeof(copy), "abc", 4) != SEC_EOK || copy[2] != 'c') {
        std::printf("memcpy_s failed\n");
        return 1;
    }
    std::printf("consumer ok\n");
    return 0;
}
