/*
 * Formats what the example prints: status codes, tensor shapes, float factors and the
 * signal-to-noise figure. Sqnr is the one piece with state: callers feed it value pairs through
 * Add, and Text turns the two running sums into a string at the end. The other helpers are plain
 * functions that return their text.
 */
#ifndef KALIBRO_EXAMPLES_PTQ_REPORT_H
#define KALIBRO_EXAMPLES_PTQ_REPORT_H

// Small helpers for what the example prints: status names, SQNR, shapes.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kalibro/kalibro.h"

namespace ptq {

// Codes without a case fall to the default text, so the result is never null and StatusText can
// append it directly.
inline const char* StatusName(int status) {
    switch (status) {
        case SUCCESS:
            return "SUCCESS";
        case GENERIC_ERROR:
            return "GENERIC_ERROR";
        case BAD_PARAMETERS_ERROR:
            return "BAD_PARAMETERS_ERROR";
        case OPEN_FILE_ERROR:
            return "OPEN_FILE_ERROR";
        case RECORD_FILE_ERROR:
            return "RECORD_FILE_ERROR";
        case NUMERICAL_ERROR:
            return "NUMERICAL_ERROR";
        case DEQ_SCALE_ERROR:
            return "DEQ_SCALE_ERROR";
        case RECORD_PATH_ERROR:
            return "RECORD_PATH_ERROR";
        case RECORD_OPEN_ERROR:
            return "RECORD_OPEN_ERROR";
        case ZERO_SIZE_ERROR:
            return "ZERO_SIZE_ERROR";
        case FUSE_SCALE_ERROR:
            return "FUSE_SCALE_ERROR";
        case COPY_SCALE_ERROR:
            return "COPY_SCALE_ERROR";
        case INVALID_DATA_ERROR:
            return "INVALID_DATA_ERROR";
        case UNKNOWN_KEY_ERROR:
            return "UNKNOWN_KEY_ERROR";
        case EMPTY_CONTAINER_ERROR:
            return "EMPTY_CONTAINER_ERROR";
        case FACTOR_RANGE_ERROR:
            return "FACTOR_RANGE_ERROR";
        default:
            return "unknown status";
    }
}

inline std::string StatusText(int status) {
    return "status " + std::to_string(status) + ", " + StatusName(status);
}

// Signal-to-quantization-noise ratio in dB of a reconstruction, both sums in
// double in element order.
struct Sqnr {
    double signal = 0.0;
    double noise = 0.0;
    void Add(double original, double reconstructed) {
        const double d = original - reconstructed;
        signal += original * original;
        noise += d * d;
    }
    std::string Text() const {
        // The zero cases come first because the formula below would divide by a zero noise sum or
        // take the logarithm of zero.
        if (signal == 0.0) {
            return noise == 0.0 ? "exact (all zero)" : "n/a (all zero)";
        }
        if (noise == 0.0) {
            return "inf (exact)";
        }
        char buf[32];
        // The sums are energies, hence the factor 10: a signal sum of 100 against a noise sum of 1
        // prints 20.00.
        std::snprintf(buf, sizeof(buf), "%.2f", 10.0 * std::log10(signal / noise));
        return buf;
    }
};

inline std::string Dims(const std::vector<uint64_t>& dims) {
    std::string s;
    for (size_t i = 0; i < dims.size(); ++i) {
        // The separator goes before each item but the first, so {16, 32, 3, 3} becomes "16 x 32 x
        // 3 x 3" and an empty list an empty string.
        s += (i ? " x " : "") + std::to_string(dims[i]);
    }
    return s;
}

// Nine significant digits, as the record file writes floats: reads back
// exactly and compares equal to the record text.
inline std::string FloatText(float v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.9g", static_cast<double>(v));
    return buf;
}

}  // namespace ptq

#endif
