// Fuzzes the scanning engines (narrow and wide) through sscanf_s-style string
// sources and positionable file sources.
//
// Input: one option byte, the format up to a zero byte, the text to scan up
// to a zero byte, then the bytes that choose destination sizes. The format is
// walked here with the documented syntax: every destination is a heap block
// of exactly the size its conversion stores (1, 2, 4 or 8 bytes for integers,
// float / double / long double, and for %c, %s and %[ exactly the capacity
// passed after the pointer), so a store past it is caught by ASan; the blocks
// start out as canaries. Checked on every input: the result lies in
// [-1, assigning conversions]; an empty string scans nothing and returns -1;
// and the same text read from a string and from a file gives the same result
// and the same bytes in every destination.

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "checkedc/checkedc.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Guarded;

constexpr uint32_t kWidthLimit = 21474836;
constexpr unsigned char kCanary = 0xA5;

// One destination argument (or none, for a suppressed conversion).
struct Dest {
    size_t bytes = 0;  // allocation
    bool isNull = false;
    bool hasSize = false;   // followed by an element count
    unsigned int size = 0;  // the count passed
};

bool IsIntConv(int c) {
    return c == 'd' || c == 'i' || c == 'o' || c == 'u' || c == 'x' || c == 'X' || c == 'n';
}
bool IsFloatConv(int c) {
    return c == 'e' || c == 'E' || c == 'f' || c == 'g' || c == 'G';
}

enum Size { kNone, kH, kHH, kL, kLL, kBigL, k64, kI, kI32 };

// The destinations a format asks for, in argument order; `assigning` counts
// the conversions that can add to the result.
class Walker {
public:
    Walker(fuzz::ByteReader& in, bool wideEngine) : in_(in), wide_(wideEngine) {}

    std::vector<Dest> Run(const std::vector<int>& f, int& assigning) {
        std::vector<Dest> dests;
        assigning = 0;
        for (size_t i = 0; i < f.size();) {
            if (f[i++] != '%') {
                continue;
            }
            bool suppress = false, wideFlag = false;
            uint32_t width = 0;
            Size size = kNone;
            for (;; ++i) {
                const int ch = i < f.size() ? f[i] : 0;
                if (ch == '*') {
                    suppress = true;
                } else if (ch >= '0' && ch <= '9') {
                    if (width > kWidthLimit) {
                        return dests;  // the scan ends here
                    }
                    width = width * 10 + static_cast<uint32_t>(ch - '0');
                } else if (ch == 'h') {
                    size = size == kH ? kHH : kH;
                } else if (ch == 'l') {
                    size = size == kL ? kLL : kL;
                } else if (ch == 'L') {
                    size = kBigL;
                } else if (ch == 'j' || ch == 'q' || ch == 't' || ch == 'z') {
                    size = k64;
                } else if (ch == 'w') {
                    wideFlag = true;
                } else if (ch == 'I') {
                    const int a = i + 1 < f.size() ? f[i + 1] : 0;
                    const int b = i + 2 < f.size() ? f[i + 2] : 0;
                    if (a == '6' && b == '4') {
                        size = k64;
                        i += 2;
                    } else if (a == '3' && b == '2') {
                        size = kI32;
                        i += 2;
                    } else {
                        size = kI;
                    }
                } else if (ch != 'F' && ch != 'N') {
                    break;
                }
            }
            if (i >= f.size()) {
                return dests;
            }
            const int conv = f[i++];
            if (conv == 'c' || conv == 'C' || conv == 's' || conv == 'S' || conv == '[') {
                if (!suppress) {
                    dests.push_back(Text(WideDest(size, wideFlag, conv)));
                    ++assigning;
                }
                if (conv == '[' && !SkipSet(f, i)) {
                    return dests;
                }
            } else if (IsIntConv(conv) || conv == 'p' || IsFloatConv(conv)) {
                if (!suppress) {
                    dests.push_back(Scalar(ScalarBytes(conv, size)));
                    assigning += conv == 'n' ? 0 : 1;
                }
            }
        }
        return dests;
    }

private:
    bool WideDest(Size size, bool wideFlag, int conv) const {
        if (size == kH || size == kHH)
            return false;
        if (size == kL || size == kLL || wideFlag)
            return true;
        const bool upper = conv == 'C' || conv == 'S';
        return wide_ ? !upper : upper;
    }

    static size_t ScalarBytes(int conv, Size size) {
        if (IsFloatConv(conv)) {
            if (size == kLL || size == kBigL || size == k64)
                return sizeof(long double);
            return size == kL ? sizeof(double) : sizeof(float);
        }
        if (conv == 'p')
            return 8;
        if (size == kL || size == kLL || size == kBigL || size == k64 || size == kI)
            return 8;
        if (size == kHH)
            return 1;
        if (size == kH)
            return 2;
        return 4;
    }

    // A closed set moves i past its bracket; an open one ends the scan.
    static bool SkipSet(const std::vector<int>& f, size_t& i) {
        size_t p = i;
        if (p < f.size() && f[p] == '^')
            ++p;
        if (p < f.size() && f[p] == ']')
            ++p;
        while (p < f.size() && f[p] != ']')
            ++p;
        if (p >= f.size())
            return false;
        i = p + 1;
        return true;
    }

    // Selector byte: 0xFE a null pointer, 0xFF a count above the limit (the
    // block then holds 4 elements), otherwise a count of 0 .. 31.
    Dest Text(bool wideElements) {
        const uint8_t b = in_.Byte();
        const size_t elem = wideElements ? sizeof(wchar_t) : 1;
        Dest d;
        d.hasSize = true;
        if (b == 0xFE) {
            d.isNull = true;
            d.size = 8;
        } else if (b == 0xFF) {
            d.size = wideElements ? 0x20000000u : 0x80000000u;
            d.bytes = 4 * elem;
        } else {
            d.size = b & 31u;
            d.bytes = d.size * elem;
        }
        return d;
    }

    // Selector byte: 0xFE a null pointer.
    Dest Scalar(size_t bytes) {
        Dest d;
        d.isNull = in_.Byte() == 0xFE;
        d.bytes = bytes;
        return d;
    }

    fuzz::ByteReader& in_;
    bool wide_;
};

// One set of destination blocks and the argument list that points at them.
class Destinations {
public:
    explicit Destinations(const std::vector<Dest>& dests) {
        for (const Dest& d : dests) {
            blocks_.push_back(std::make_unique<Guarded<unsigned char>>(d.bytes, kCanary));
            pack_.Pointer(d.isNull ? nullptr : blocks_.back()->get());
            if (d.hasSize) {
                pack_.Int(static_cast<int>(d.size));
            }
        }
    }

    void Start(va_list& ap) { pack_.Start(ap); }

    bool SameAs(const Destinations& other) const {
        for (size_t k = 0; k < blocks_.size(); ++k) {
            const size_t n = blocks_[k]->size();
            if (n != 0 && std::memcmp(blocks_[k]->get(), other.blocks_[k]->get(), n) != 0) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<std::unique_ptr<Guarded<unsigned char>>> blocks_;
    fuzz::ArgPack pack_;
};

template <typename C>
struct Api;

template <>
struct Api<char> {
    static int String(const char* in, const char* f, va_list ap) { return vsscanf_s(in, f, ap); }
    static int File(FILE* in, const char* f, va_list ap) { return vfscanf_s(in, f, ap); }
    // A leading UTF-8 byte-order mark is skipped in files only.
    static bool FileDiffers(const std::vector<char>& t) {
        return t.size() >= 3 && static_cast<unsigned char>(t[0]) == 0xEF && static_cast<unsigned char>(t[1]) == 0xBB &&
               static_cast<unsigned char>(t[2]) == 0xBF;
    }
};

template <>
struct Api<wchar_t> {
    static int String(const wchar_t* in, const wchar_t* f, va_list ap) { return vswscanf_s(in, f, ap); }
    static int File(FILE* in, const wchar_t* f, va_list ap) { return vfwscanf_s(in, f, ap); }
    static bool FileDiffers(const std::vector<wchar_t>&) { return false; }  // widened bytes never form a mark
};

template <typename C>
void RunOne(const std::vector<uint8_t>& formatBytes, const std::vector<uint8_t>& textBytes, fuzz::ByteReader& in,
            bool viaFile) {
    std::vector<C> format(formatBytes.begin(), formatBytes.end());
    format.push_back(C(0));
    std::vector<C> text(textBytes.begin(), textBytes.end());
    const std::vector<int> units(formatBytes.begin(), formatBytes.end());
    int assigning = 0;
    Walker walker(in, std::is_same<C, wchar_t>::value);
    const std::vector<Dest> dests = walker.Run(units, assigning);

    Destinations fromString(dests);
    std::vector<C> terminated = text;
    terminated.push_back(C(0));
    va_list ap;
    fromString.Start(ap);
    const int r = Api<C>::String(terminated.data(), format.data(), ap);
    FUZZ_CHECK(r >= -1 && r <= assigning, r, assigning);
    if (text.empty()) {
        FUZZ_CHECK(r == -1, r);
        return;
    }
    if (!viaFile || Api<C>::FileDiffers(text)) {
        return;
    }
    Destinations fromFile(dests);
    FILE* file = fmemopen(text.data(), text.size() * sizeof(C), "rb");
    FUZZ_CHECK(file != nullptr);
    fromFile.Start(ap);
    const int rf = Api<C>::File(file, format.data(), ap);
    std::fclose(file);
    FUZZ_CHECK(rf == r, rf, r);
    FUZZ_CHECK(fromFile.SameAs(fromString));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ByteReader in(data, size);
    const uint8_t options = in.Byte();
    const std::vector<uint8_t> format = in.Until(0);
    const std::vector<uint8_t> text = in.Until(0);
    const bool viaFile = (options & 2u) != 0;
    if ((options & 1u) != 0) {
        RunOne<wchar_t>(format, text, in, viaFile);
    } else {
        RunOne<char>(format, text, in, viaFile);
    }
    return 0;
}
