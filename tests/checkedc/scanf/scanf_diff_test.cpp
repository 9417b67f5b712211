// Differential test against the C library's vsscanf on generated formats and
// inputs restricted to what the checked engine and the C standard agree on:
// integers of every base and width (outside the ranges where narrow
// destinations deliberately differ), fixed and exponent floats, %s / %[ / %c
// with ample sizes, literal text, white space, %n, early mismatches and input
// cut at field boundaries.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "checkedc/checkedc.h"

namespace {

constexpr size_t kSlot = 256;  // bytes per destination; every string fits
constexpr int kMaxItems = 6;

enum class Kind { kInt, kFloat, kString, kSet, kChar, kCount };

struct IntConv {
    const char* conv;  // prefix + letter
    char letter;
    int bytes;
    bool isSigned;
};

const IntConv kIntConvs[] = {
    {"d", 'd', 4, true},    {"i", 'i', 4, true},    {"o", 'o', 4, false},  {"u", 'u', 4, false},
    {"x", 'x', 4, false},   {"X", 'X', 4, false},   {"hhd", 'd', 1, true}, {"hd", 'd', 2, true},
    {"hhu", 'u', 1, false}, {"hu", 'u', 2, false},  {"hx", 'x', 2, false}, {"hhi", 'i', 1, true},
    {"ld", 'd', 8, true},   {"lld", 'd', 8, true},  {"lu", 'u', 8, false}, {"llx", 'x', 8, false},
    {"lli", 'i', 8, true},  {"llo", 'o', 8, false}, {"jd", 'd', 8, true},  {"zu", 'u', 8, false},
    {"lX", 'X', 8, false},  {"ho", 'o', 2, false},
};

const char* const kFloatConvs[] = {"f", "lf", "e", "g", "E", "G", "le", "lg", "Lf", "Le", "Lg"};

struct SetConv {
    const char* set;       // text after the percent sign
    const char* alphabet;  // characters a matching token is drawn from
};

const SetConv kSets[] = {
    {"[a-z]", "abcdefghijklmnopqrstuvwxyz"},
    {"[^ ,;=\t\n]", "abcXYZ019_.:/#+-"},
    {"[0-9a-fA-F]", "0123456789abcdefABCDEF"},
    {"[]a-c]", "]abc"},
    {"[-._a-z0-9]", "-._az09mq"},
};

const char kTokenChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.:/-+#";

struct Item {
    Kind kind;
    std::string format;  // conversion including the percent sign
    std::string text;    // matching input
    int bytes = 0;
    bool ends_with_string = false;  // a following literal could be swallowed
    std::string stop_chars;         // characters the field stops at ("" = white space)
};

class Generator {
public:
    explicit Generator(uint64_t seed) : rng_(seed) {}

    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    std::string Digits(const char* alphabet, int n) {
        std::string s;
        size_t len = strlen(alphabet);
        for (int i = 0; i < n; ++i)
            s.push_back(alphabet[Uniform(0, static_cast<int>(len) - 1)]);
        return s;
    }

    // Sign and magnitude (saturated far above 2^64) of the part of an integer
    // field that a width lets through, read by the engine's rules.
    static void Effective(const std::string& text, size_t width, char letter, bool* neg, unsigned __int128* mag) {
        std::string t = width != 0 ? text.substr(0, width) : text;
        size_t p = 0;
        *neg = false;
        if (p < t.size() && (t[p] == '+' || t[p] == '-'))
            *neg = t[p++] == '-';
        int base = letter == 'i' ? 0 : letter == 'o' ? 8 : (letter == 'x' || letter == 'X') ? 16 : 10;
        if ((base == 0 || base == 16) && p < t.size() && t[p] == '0') {
            if (p + 1 < t.size() && (t[p + 1] | 0x20) == 'x') {
                base = 16;
                p += 2;
            } else if (base == 0) {
                base = 8;
            }
        }
        if (base == 0)
            base = 10;
        unsigned __int128 v = 0;
        const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 70;
        for (; p < t.size(); ++p) {
            char ch = t[p];
            int d = (ch >= '0' && ch <= '9') ? ch - '0' : (ch | 0x20) - 'a' + 10;
            v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
            if (v > cap)
                v = cap;
        }
        *mag = v;
    }

    // A width for a field of len characters: it may cut the field only when the
    // field is the last one, so no remainder is read by another conversion.
    std::string Width(size_t len, bool allowCut, int minWidth) {
        int lo = allowCut ? minWidth : static_cast<int>(len);
        return std::to_string(Uniform(lo < 1 ? 1 : lo, static_cast<int>(len) + 2));
    }

    Item MakeInt(bool allowCut) {
        const IntConv& c = kIntConvs[Uniform(0, static_cast<int>(sizeof(kIntConvs) / sizeof(kIntConvs[0])) - 1)];
        for (;;) {
            std::string sign = Chance(0.3) ? (Chance(0.5) ? "-" : "+") : "";
            std::string prefix, digits;
            char letter = c.letter;
            if (letter == 'i') {
                int form = Uniform(0, 2);
                if (form == 0) {
                    digits = Digits("123456789", 1) + Digits("0123456789", Uniform(0, 20));
                } else if (form == 1) {
                    prefix = "0";
                    digits = Digits("01234567", Uniform(0, 23));
                } else {
                    prefix = Chance(0.5) ? "0x" : "0X";
                    digits = Digits("0123456789abcdefABCDEF", Uniform(1, 18));
                }
            } else if (letter == 'o') {
                digits = Digits("01234567", Uniform(1, 23));
            } else if (letter == 'x' || letter == 'X') {
                if (Chance(0.4))
                    prefix = Chance(0.5) ? "0x" : "0X";
                digits = Digits("0123456789abcdefABCDEF", Uniform(1, 18));
            } else {
                digits = Digits("0123456789", Uniform(1, 22));
            }
            Item it;
            it.kind = Kind::kInt;
            it.text = sign + prefix + digits;
            it.bytes = c.bytes;
            std::string width;
            if (Chance(0.25))
                width = Width(it.text.size(), allowCut, 2);
            bool neg = false;
            unsigned __int128 mag = 0;
            Effective(it.text, width.empty() ? 0 : std::stoul(width), letter, &neg, &mag);
            const unsigned __int128 two63 = static_cast<unsigned __int128>(1) << 63;
            const unsigned __int128 two64 = static_cast<unsigned __int128>(1) << 64;
            const unsigned __int128 two32 = static_cast<unsigned __int128>(1) << 32;
            // Narrow signed destinations: the C library clamps 2^63..2^64-1 to the
            // 64-bit limits before narrowing, the checked engine keeps low bits.
            if (c.bytes < 8 && c.isSigned && mag >= two63 && mag < two64)
                continue;
            // int, unsigned, negative beyond 2^32: all bits set by design.
            if (c.bytes == 4 && !c.isSigned && neg && mag > two32 && mag < two64)
                continue;
            it.format = "%" + width + c.conv;
            return it;
        }
    }

    Item MakeFloat() {
        const char* conv = kFloatConvs[Uniform(0, static_cast<int>(sizeof(kFloatConvs) / sizeof(kFloatConvs[0])) - 1)];
        Item it;
        it.kind = Kind::kFloat;
        std::string t = Chance(0.3) ? (Chance(0.5) ? "-" : "+") : "";
        int intDigits = Uniform(0, 12);
        int fracDigits = Uniform(0, 12);
        bool point = Chance(0.7);
        if (intDigits == 0 && (!point || fracDigits == 0))
            intDigits = 1;
        t += Digits("0123456789", intDigits);
        if (point)
            t += "." + Digits("0123456789", fracDigits);
        if (Chance(0.4)) {
            t += Chance(0.5) ? "e" : "E";
            if (Chance(0.6))
                t += Chance(0.5) ? "-" : "+";
            t += Digits("0123456789", Uniform(1, 3));
        }
        it.text = t;
        it.bytes = conv[0] == 'L' ? 10 : (conv[0] == 'l' ? 8 : 4);
        std::string width;
        if (Chance(0.2))
            width = std::to_string(static_cast<int>(t.size()) + Uniform(0, 3));
        it.format = "%" + width + conv;
        return it;
    }

    Item MakeString(bool allowCut) {
        Item it;
        it.kind = Kind::kString;
        it.text = Digits(kTokenChars, Uniform(1, 20));
        std::string width;
        if (Chance(0.25))
            width = Width(it.text.size(), allowCut, 1);
        it.format = "%" + width + "s";
        it.ends_with_string = true;
        return it;
    }

    Item MakeSet(bool allowCut) {
        const SetConv& s = kSets[Uniform(0, static_cast<int>(sizeof(kSets) / sizeof(kSets[0])) - 1)];
        Item it;
        it.kind = Kind::kSet;
        it.text = Digits(s.alphabet, Uniform(1, 16));
        std::string width;
        if (Chance(0.2))
            width = Width(it.text.size(), allowCut, 1);
        it.format = "%" + width + s.set;
        it.ends_with_string = true;
        return it;
    }

    Item MakeChar() {
        Item it;
        it.kind = Kind::kChar;
        int w = Uniform(1, 6);
        it.text = Digits(kTokenChars, w);
        it.format = w == 1 && Chance(0.5) ? "%c" : "%" + std::to_string(w) + "c";
        return it;
    }

    // One case: format, input, and the items in order.
    void Make(std::string* format, std::string* input, std::vector<Item>* items) {
        int n = Uniform(1, kMaxItems);
        for (int i = 0; i < n; ++i) {
            int k = Uniform(0, 9);
            bool last = i == n - 1;
            Item it = k < 4   ? MakeInt(last)
                      : k < 6 ? MakeFloat()
                      : k < 8 ? MakeString(last)
                      : k < 9 ? MakeSet(last)
                              : MakeChar();
            // Separator before the item (none before the first, except white space).
            bool prevString = !items->empty() && items->back().ends_with_string;
            int sep = Uniform(0, 4);
            if (i == 0) {
                if (Chance(0.3)) {
                    *format += " ";
                    *input += Chance(0.5) ? "  " : "\t";
                }
                if (Chance(0.2)) {
                    *format += "key:";
                    *input += "key:";
                }
            } else if (sep <= 1 || prevString) {
                // White space; a numeric or %s field may also follow without a
                // format blank since it skips white space itself.
                bool skipsSpace = it.kind == Kind::kInt || it.kind == Kind::kFloat || it.kind == Kind::kString;
                *format += (skipsSpace && Chance(0.3)) ? "" : " ";
                const char* ws[] = {" ", "  ", "\t", "\n", " \n\t "};
                *input += ws[Uniform(0, 4)];
            } else if (sep == 2) {
                *format += ",";
                *input += ",";
            } else if (sep == 3) {
                *format += " = ";
                *input += Chance(0.5) ? "=" : "  =\t";
            } else {
                *format += ";x=";
                *input += ";x=";
            }
            *format += it.format;
            boundaries_.push_back(input->size());
            *input += it.text;
            items->push_back(it);
        }
        if (Chance(0.3)) {
            Item it;
            it.kind = Kind::kCount;
            it.format = "%n";
            it.bytes = 4;
            *format += it.format;
            items->push_back(it);
        }
        if (Chance(0.3)) {
            *input += Chance(0.5) ? " trailing" : "  ";
        }
    }

    // Input offsets where a field's text starts.
    std::vector<size_t> boundaries_;

private:
    std::mt19937_64 rng_;
};

int ReferenceScan(const char* input, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = vsscanf(input, format, ap);
    va_end(ap);
    return r;
}

struct Destinations {
    std::vector<unsigned char> mem = std::vector<unsigned char>((kMaxItems + 1) * kSlot, 0xA5);
    unsigned char* slot(size_t i) { return mem.data() + i * kSlot; }
};

// Runs both scanners on one case; returns an empty string on agreement.
std::string Compare(const std::string& format, const std::string& input, const std::vector<Item>& items) {
    Destinations ours, ref;
    uintptr_t a[2 * (kMaxItems + 1)] = {};
    uintptr_t b[kMaxItems + 1] = {};
    size_t na = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        a[na++] = reinterpret_cast<uintptr_t>(ours.slot(i));
        b[i] = reinterpret_cast<uintptr_t>(ref.slot(i));
        Kind k = items[i].kind;
        if (k == Kind::kString || k == Kind::kSet || k == Kind::kChar)
            a[na++] = kSlot;
    }
    // The checked functions read each size as an unsigned int; every argument
    // here occupies one 64-bit slot, as an unsigned int would.
    int r1 = sscanf_s(input.c_str(), format.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                      a[11], a[12], a[13]);
    int r2 = ReferenceScan(input.c_str(), format.c_str(), b[0], b[1], b[2], b[3], b[4], b[5], b[6]);
    std::string why;
    if (r1 != r2)
        why += "result " + std::to_string(r1) + " vs " + std::to_string(r2) + "; ";
    for (size_t i = 0; i < items.size(); ++i) {
        if (memcmp(ours.slot(i), ref.slot(i), kSlot) != 0)
            why += "destination " + std::to_string(i) + " differs; ";
    }
    return why;
}

TEST(ScanfDifferential, AgreesWithVsscanf) {
    Generator gen(0x5eed5eedULL);
    int failures = 0;
    const int kCases = 40000;
    for (int n = 0; n < kCases && failures < 10; ++n) {
        std::string format, input;
        std::vector<Item> items;
        gen.boundaries_.clear();
        gen.Make(&format, &input, &items);
        // Early mismatch: a character that numbers and most sets reject, at the
        // start of a field (inside one it would make a new, unplanned value).
        if (gen.Chance(0.1)) {
            size_t at =
                gen.boundaries_[static_cast<size_t>(gen.Uniform(0, static_cast<int>(gen.boundaries_.size()) - 1))];
            input.insert(at, "!");
        } else if (gen.Chance(0.1)) {
            // End of input at a field boundary: drop a tail after white space.
            size_t ws = input.find_last_of(" \t\n");
            if (ws != std::string::npos)
                input.resize(ws + 1);
        }
        if (input.empty())
            input = " ";
        std::string why = Compare(format, input, items);
        if (!why.empty()) {
            ++failures;
            ADD_FAILURE() << why << "format [" << format << "] input [" << input << "]";
        }
    }
}

}  // namespace
