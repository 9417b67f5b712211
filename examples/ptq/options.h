/*
 * Turns the command line into an Options value. The struct starts with working defaults, and
 * ParseOptions walks argv once and overwrites a field for each option it meets, sending numbers
 * through ParseLong for syntax and range checks. Problems come back as a message in error, with
 * nothing printed and no exit, so the caller picks the output stream and exit status. The first
 * error stops the walk, and opts then keeps the changes made by the options before it, so it is
 * only meant to be used after a true return.
 */
#ifndef KALIBRO_EXAMPLES_PTQ_OPTIONS_H
#define KALIBRO_EXAMPLES_PTQ_OPTIONS_H

// Command line of the example. Later occurrences of an option override
// earlier ones, so a wrapper script can put defaults first.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace ptq {

struct Options {
    std::string weightsPath;      // empty: synthetic weights
    std::string activationsPath;  // empty: synthetic activations
    // 0 and the -1 of pad mark "not given". The parser accepts batches from 1 and pad from 0, so
    // neither marker can be typed as an explicit value.
    long batches = 0;             // 0: 4, or fewer when there are fewer samples
    std::string algo = "ifmr";
    long bits = 8;
    bool weightOffset = false;
    std::string recordPath = "ptq_layer_record.txt";
    std::string layer = "conv1";
    long stride = 1;
    long pad = -1;  // -1: half the kernel ("same" output size for odd kernels)
    long bins = 1024;
    bool help = false;
};

inline const char* UsageText() {
    return "usage: ptq_layer [options]\n"
           "\n"
           "Post-training quantization of one convolution layer: calibrates the\n"
           "activations batch by batch (IFMR or HFMG), quantizes the weights per\n"
           "output channel (ARQ), searches the shift bit of every output channel\n"
           "(SearchN) and stores the factors in a record file.\n"
           "\n"
           "Without --weights / --activations a deterministic synthetic layer is used.\n"
           "\n"
           "options:\n"
           "  --weights W.npy       weights, float32 or float64, C order, shape [Co, Ci, Kh, Kw]\n"
           "  --activations A.npy   layer input, float32 or float64, C order, shape [N, Ci, H, W];\n"
           "                        the first axis is split into calibration batches\n"
           "  --batches K           number of calibration batches (default 4, at most N)\n"
           "  --algo ifmr|hfmg      activation calibration algorithm (default ifmr)\n"
           "  --bits N              bit width of weights and activations, 2..16 (default 8)\n"
           "  --no-offset           symmetric weight quantization, offset 0 (default)\n"
           "  --with-offset         asymmetric weight quantization with an offset\n"
           "  --record PATH         record file, created when missing (default ptq_layer_record.txt)\n"
           "  --layer NAME          layer name, the record's key (default conv1)\n"
           "  --stride S            convolution stride (default 1)\n"
           "  --pad P               convolution zero padding (default kernel size / 2)\n"
           "  --bins B              HFMG histogram bins, at least 3 (default 1024)\n"
           "  --help                print this text\n";
}

namespace internal {

// Accepts text only if the whole of it is a decimal number within [lo, hi], both ends included.
// out is written on success alone, so a rejected value leaves the earlier setting in place. With
// the range 2 to 16, "8" gives 8, while "8x", "17" and an empty string return false.
inline bool ParseLong(const std::string& text, long lo, long hi, long& out) {
    if (text.empty() || text[0] == ' ' || text[0] == '+') {
        return false;
    }
    // strtol sets errno on overflow but does not clear it on success, so a stale value would make
    // a good number look bad.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // *end is the first character strtol did not use; anything but the terminator means trailing
    // text, as in "4.5", where it stops at the dot. A minus sign is parsed normally, and the range
    // check then turns negative numbers away.
    if (errno != 0 || end == nullptr || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace internal

// Fills opts from argv; on a usage error returns false with the message.
inline bool ParseOptions(int argc, char** argv, Options& opts, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasInlineValue = false;
        const size_t eq = arg.find('=');
        // Splits "--bits=4" into "--bits" and "4" at the first equals sign, so a path value may
        // contain further ones. The prefix test keeps a word without leading dashes whole for the
        // unknown option message.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasInlineValue = true;
        }
        const bool flag = arg == "--help" || arg == "-h" || arg == "--no-offset" || arg == "--with-offset";
        if (flag) {
            if (hasInlineValue) {
                error = "option " + arg + " takes no value";
                return false;
            }
            if (arg == "--help" || arg == "-h") {
                // Parsing goes on after --help, so a bad option elsewhere on the line still
                // returns false and the caller never gets to the usage text.
                opts.help = true;
            } else {
                opts.weightOffset = arg == "--with-offset";
            }
            continue;
        }
        // This list and the chain of branches below must stay in step: the last branch has no test
        // of its own and takes whatever is left, which is --bins.
        const bool known = arg == "--weights" || arg == "--activations" || arg == "--batches" || arg == "--algo" ||
                           arg == "--bits" || arg == "--record" || arg == "--layer" || arg == "--stride" ||
                           arg == "--pad" || arg == "--bins";
        if (!known) {
            error = "unknown option '" + std::string(argv[i]) + "' (see --help)";
            return false;
        }
        if (!hasInlineValue) {
            if (i + 1 >= argc) {
                error = "option " + arg + " needs a value (see --help)";
                return false;
            }
            // Takes the next word as the value whatever it looks like, even if it begins with
            // dashes, and advances i so that the loop does not read it again as an option.
            value = argv[++i];
        }
        if (arg == "--weights" || arg == "--activations" || arg == "--record") {
            if (value.empty()) {
                error = "option " + arg + " needs a non-empty path";
                return false;
            }
            (arg == "--weights" ? opts.weightsPath
                                : (arg == "--activations" ? opts.activationsPath : opts.recordPath)) = value;
        } else if (arg == "--layer") {
            // The record file stores the key between double quotes with no
            // escapes and ends a value at whitespace: such names cannot be
            // read back.
            if (value.empty() || value.find_first_of(" \t\r\n\v\f\"") != std::string::npos) {
                error = "layer name '" + value + "' must be non-empty, without whitespace or double quotes";
                return false;
            }
            opts.layer = value;
        } else if (arg == "--algo") {
            if (value != "ifmr" && value != "hfmg") {
                error = "--algo must be ifmr or hfmg, not '" + value + "'";
                return false;
            }
            opts.algo = value;
        } else if (arg == "--bits") {
            if (!internal::ParseLong(value, 2, 16, opts.bits)) {
                error = "--bits must be an integer from 2 to 16, not '" + value + "'";
                return false;
            }
        } else if (arg == "--batches") {
            // The upper limit lets the caller narrow the count to int. Whether there are enough
            // samples for it can only be checked once the activations are loaded.
            if (!internal::ParseLong(value, 1, INT_MAX, opts.batches)) {
                error = "--batches must be a positive integer, not '" + value + "'";
                return false;
            }
        } else if (arg == "--stride") {
            if (!internal::ParseLong(value, 1, 1 << 16, opts.stride)) {
                error = "--stride must be an integer from 1 to 65536, not '" + value + "'";
                return false;
            }
        } else if (arg == "--pad") {
            if (!internal::ParseLong(value, 0, 1 << 16, opts.pad)) {
                error = "--pad must be an integer from 0 to 65536, not '" + value + "'";
                return false;
            }
        } else {
            if (!internal::ParseLong(value, 3, 1 << 20, opts.bins)) {
                error = "--bins must be an integer from 3 to 1048576, not '" + value + "'";
                return false;
            }
        }
    }
    return true;
}

}  // namespace ptq

#endif
