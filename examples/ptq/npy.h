/*
 * Loads a whole .npy file into memory, validates it from front to back and converts its elements
 * to double. ReadNpy drives the work: it checks the magic and version, hands the header text to
 * HeaderReader, then uses the dtype and shape found there to work out how many data bytes must
 * follow. The size checks come before the output is allocated, and the byte loaders then decode
 * one element at a time. Each failed check returns false with a message and leaves the caller's
 * array untouched.
 */
#ifndef KALIBRO_EXAMPLES_PTQ_NPY_H
#define KALIBRO_EXAMPLES_PTQ_NPY_H

// Reader for NumPy .npy files (format versions 1.0 and 2.0): float32 or
// float64, little- or big-endian, C order. Anything else is refused with a
// message that says what was found and what is accepted.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ptq {

// Values lie in C order, so the last dimension varies fastest, and ReadNpy fills exactly Count()
// of them.
struct NpyArray {
    std::vector<uint64_t> shape;
    bool isDouble = false;       // the file held float64 values
    std::vector<double> values;  // converted exactly from either width
    // The product starts at 1, so an empty shape, a scalar, counts one value; (2, 3, 4) gives 24
    // and a zero dimension gives 0. Overflow is not tested here: ReadNpy does that before it
    // stores a shape.
    uint64_t Count() const {
        uint64_t n = 1;
        for (uint64_t d : shape) {
            n *= d;
        }
        return n;
    }
};

namespace internal {

// A tiny reader for the header: a Python dict literal whose keys are strings
// and whose values are strings, booleans or tuples of integers.
class HeaderReader {
public:
    // Only a reference is kept, so the text must outlive the reader.
    explicit HeaderReader(const std::string& text) : text_(text) {}

    // Keys may come in any order, and a repeated key overwrites the earlier value. The outputs can
    // be partly filled when this returns false. The position is not rewound, so one reader parses
    // one header.
    bool Parse(std::string& descr, bool& fortran, std::vector<uint64_t>& shape, std::string& error) {
        bool haveDescr = false;
        bool haveFortran = false;
        bool haveShape = false;
        SkipSpace();
        if (!Eat('{')) {
            error = "header is not a dictionary";
            return false;
        }
        for (;;) {
            SkipSpace();
            // Testing for the brace at the top of the loop accepts a trailing comma, as in
            // {'shape': (3,), }. An empty dictionary also leaves here and is refused by the
            // missing-key test.
            if (Eat('}')) {
                break;
            }
            std::string key;
            if (!ReadString(key)) {
                error = "header has a malformed key";
                return false;
            }
            SkipSpace();
            if (!Eat(':')) {
                error = "header has no ':' after key '" + key + "'";
                return false;
            }
            SkipSpace();
            if (key == "descr") {
                // A structured dtype is written as a list, so its opening bracket fails the quote
                // test in ReadString.
                if (!ReadString(descr)) {
                    error = "dtype description is not a simple type (structured arrays are not supported)";
                    return false;
                }
                haveDescr = true;
            } else if (key == "fortran_order") {
                if (!ReadBool(fortran)) {
                    error = "header has a malformed 'fortran_order' value";
                    return false;
                }
                haveFortran = true;
            } else if (key == "shape") {
                if (!ReadShape(shape)) {
                    error = "header has a malformed 'shape' value";
                    return false;
                }
                haveShape = true;
            } else {
                error = "header has an unexpected key '" + key + "'";
                return false;
            }
            SkipSpace();
            if (Eat(',')) {
                continue;
            }
            SkipSpace();
            if (Eat('}')) {
                break;
            }
            error = "header dictionary is malformed";
            return false;
        }
        SkipSpace();
        // Writers pad the header with spaces and a newline to align the data; that padding is
        // skipped before the end is checked.
        if (pos_ != text_.size()) {
            error = "header has text after the dictionary";
            return false;
        }
        if (!haveDescr || !haveFortran || !haveShape) {
            error = std::string("header lacks the key '") +
                    (!haveDescr ? "descr" : (!haveFortran ? "fortran_order" : "shape")) + "'";
            return false;
        }
        return true;
    }

private:
    void SkipSpace() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }
    bool Eat(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // The string runs to the next quote of the kind that opened it, with no escape handling. On
    // failure neither out nor the position changes.
    bool ReadString(std::string& out) {
        if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) {
            return false;
        }
        const char quote = text_[pos_++];
        const size_t end = text_.find(quote, pos_);
        if (end == std::string::npos) {
            return false;
        }
        out = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return true;
    }
    bool ReadBool(bool& out) {
        // The position never exceeds the text size, so compare does not throw; at the end of the
        // text it sees a shorter piece and reports a mismatch.
        if (text_.compare(pos_, 4, "True") == 0) {
            out = true;
            pos_ += 4;
            return true;
        }
        if (text_.compare(pos_, 5, "False") == 0) {
            out = false;
            pos_ += 5;
            return true;
        }
        return false;
    }
    // Accepts () as a scalar with no dimensions, and both (3,) and (3) as one dimension. Signs are
    // refused because each entry must start with a digit.
    bool ReadShape(std::vector<uint64_t>& out) {
        out.clear();
        if (!Eat('(')) {
            return false;
        }
        for (;;) {
            SkipSpace();
            if (Eat(')')) {
                return true;
            }
            if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') {
                return false;
            }
            uint64_t v = 0;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
                const uint64_t digit = static_cast<uint64_t>(text_[pos_] - '0');
                // Tests before multiplying, so v * 10 + digit cannot wrap. With v =
                // 1844674407370955161 a next digit of 5 is accepted and gives UINT64_MAX, while 6
                // is refused.
                if (v > (UINT64_MAX - digit) / 10) {
                    return false;
                }
                v = v * 10 + digit;
                ++pos_;
            }
            // Python 2 era writers append L to long integers.
            if (pos_ < text_.size() && text_[pos_] == 'L') {
                ++pos_;
            }
            out.push_back(v);
            SkipSpace();
            if (Eat(',')) {
                continue;
            }
            SkipSpace();
            if (Eat(')')) {
                return true;
            }
            return false;
        }
    }

    const std::string& text_;
    size_t pos_ = 0;
};

// Starts at the highest address, which holds the most significant byte: 76 00 in hex loads as
// 0x0076, or 118. At most 8 bytes fit the result.
inline uint64_t LoadLe(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// The first byte is the most significant: 3F 80 00 00 in hex loads as 0x3F800000, the bits of the
// float 1.0.
inline uint64_t LoadBe(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Follows Python's tuple notation, including the comma of a single entry: (), (3,) and (2, 3).
inline std::string ShapeText(const std::vector<uint64_t>& shape) {
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        s += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return s + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace internal

// Reads path into out. On failure returns false with a one-line description
// of the problem in error (without the path, which the caller names).
inline bool ReadNpy(const std::string& path, NpyArray& out, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    std::string bytes;
    char chunk[1 << 16];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
        bytes.append(chunk, got);
    }
    const bool readError = std::ferror(f) != 0;
    // Saved before fclose, which may change errno.
    const int readErrno = errno;
    std::fclose(f);
    if (readError) {
        error = std::string("read failed: ") + std::strerror(readErrno);
        return false;
    }

    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    static const char kMagic[] = "\x93NUMPY";
    // The first 8 bytes are the 6-byte magic and two version bytes, so this size test also covers
    // the reads of raw[6] and raw[7].
    if (bytes.size() < 8 || bytes.compare(0, 6, kMagic, 6) != 0) {
        error = "not a .npy file (no \\x93NUMPY magic)";
        return false;
    }
    const unsigned major = raw[6];
    const unsigned minor = raw[7];
    if ((major != 1 && major != 2) || minor != 0) {
        error = "unsupported .npy format version " + std::to_string(major) + "." + std::to_string(minor) +
                " (supported: 1.0, 2.0)";
        return false;
    }
    // Version 1.0 stores the header length in 2 bytes, version 2.0 in 4; both are little-endian
    // whatever the byte order of the data.
    const size_t lenBytes = major == 1 ? 2 : 4;
    if (bytes.size() < 8 + lenBytes) {
        error = "truncated .npy header";
        return false;
    }
    const uint64_t headerLen = internal::LoadLe(raw + 8, static_cast<int>(lenBytes));
    // The length has at most 32 bits, so this 64-bit sum cannot wrap. In version 1.0 a header of
    // 118 bytes puts the data at 8 + 2 + 118 = 128.
    const uint64_t dataStart = 8 + lenBytes + headerLen;
    if (dataStart > bytes.size()) {
        error = "truncated .npy header";
        return false;
    }
    const std::string header = bytes.substr(8 + lenBytes, headerLen);

    std::string descr;
    bool fortran = false;
    std::vector<uint64_t> shape;
    if (!internal::HeaderReader(header).Parse(descr, fortran, shape, error)) {
        error = "bad .npy header: " + error;
        return false;
    }
    // The size test comes first because the three characters are then indexed: byte order, kind
    // and width in bytes.
    if (descr.size() != 3 || (descr[0] != '<' && descr[0] != '>') || descr[1] != 'f' ||
        (descr[2] != '4' && descr[2] != '8')) {
        error = "unsupported dtype '" + descr + "' (expected float32 or float64: '<f4', '>f4', '<f8' or '>f8')";
        return false;
    }
    if (fortran) {
        error = "Fortran-order array is not supported (save a C-order array, e.g. with np.ascontiguousarray)";
        return false;
    }
    const bool bigEndian = descr[0] == '>';
    const int width = descr[2] == '8' ? 8 : 4;

    uint64_t count = 1;
    for (uint64_t d : shape) {
        // Dividing instead of multiplying keeps the test itself from overflowing, and including
        // the width covers dataBytes too. For width 8, count 2^32 and d 2^32 the bound is 2^29 -
        // 1, so the shape is refused. The d != 0 test avoids a division by zero.
        if (d != 0 && count > UINT64_MAX / d / static_cast<uint64_t>(width)) {
            error = "shape " + internal::ShapeText(shape) + " is too large";
            return false;
        }
        count *= d;
    }
    const uint64_t dataBytes = count * static_cast<uint64_t>(width);
    const uint64_t have = bytes.size() - dataStart;
    // The data must match the shape exactly: (2, 3) of '<f4' needs 24 bytes, and 23 or 25 are both
    // refused.
    if (have < dataBytes) {
        error = "truncated data: shape " + internal::ShapeText(shape) + " needs " + std::to_string(dataBytes) +
                " bytes, the file holds " + std::to_string(have);
        return false;
    }
    if (have > dataBytes) {
        error = std::to_string(have - dataBytes) + " unexpected bytes after the data of shape " +
                internal::ShapeText(shape);
        return false;
    }

    out.shape = shape;
    out.isDouble = width == 8;
    // By now count is bounded by the bytes really present in the file, so the header alone cannot
    // demand a huge allocation.
    out.values.resize(count);
    const unsigned char* p = raw + dataStart;
    for (uint64_t i = 0; i < count; ++i, p += width) {
        // Building the value from single bytes makes the result independent of the host's byte
        // order and of the data's alignment.
        const uint64_t bits = bigEndian ? internal::LoadBe(p, width) : internal::LoadLe(p, width);
        if (width == 8) {
            double v;
            // memcpy carries the bit pattern over unchanged, where a cast would convert the
            // integer's numeric value.
            std::memcpy(&v, &bits, sizeof(v));
            out.values[i] = v;
        } else {
            const uint32_t b32 = static_cast<uint32_t>(bits);
            float v;
            std::memcpy(&v, &b32, sizeof(v));
            out.values[i] = static_cast<double>(v);
        }
    }
    return true;
}

}  // namespace ptq

#endif
