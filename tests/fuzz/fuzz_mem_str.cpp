// Fuzzes the bounds-checked memory and string functions against a plain model
// written from their documented decision order.
//
// Input: a sequence of operations, each an operation byte followed by the
// bytes of its arguments. Destination and source are offsets into one shared
// arena (narrow or wide), so they overlap at random; capacities are at most
// the room left behind the destination and often shorter than the data. The
// model runs on a copy of the arena; the function's result and the whole arena
// must match it. The arena is a heap block of its exact size and always ends
// with a terminator, so any access beyond it is caught by ASan.

#include <algorithm>
#include <cwchar>
#include <vector>

#include "checkedc/checkedc.h"
#include "fuzz/fuzz_support.h"

namespace {

// Room for strings past the inline scan of strcpy_s / strncpy_s and for the
// block copies and fills of up to 256 bytes.
constexpr size_t kArena = 320;

template <typename C>
struct Limits;
template <>
struct Limits<char> {
    static constexpr size_t kMax = SEC_MEM_MAX_LEN;
};
template <>
struct Limits<wchar_t> {
    static constexpr size_t kMax = SEC_WMEM_MAX_LEN;
};

bool Overlap(size_t a, size_t na, size_t b, size_t nb) {
    return a < b + nb && b < a + na;
}

// Offsets stand for pointers into the arena; kNull is the null pointer.
constexpr size_t kNull = SIZE_MAX;

// ---- the model -----------------------------------------------------------------

template <typename C>
class Model {
public:
    explicit Model(std::vector<C>& arena) : a_(arena) {}

    // Characters before the terminator within k, or k when there is none.
    size_t LengthWithin(size_t p, size_t k, bool* terminated = nullptr) const {
        size_t n = 0;
        while (n < k && a_[p + n] != C(0)) {
            ++n;
        }
        if (terminated != nullptr) {
            *terminated = n < k;
        }
        return n;
    }

    int Copy(size_t dest, size_t destMax, size_t src, size_t count, bool noUpperLimit) {
        const size_t max = Limits<char>::kMax;
        const bool bad = dest == kNull || src == kNull || count == 0 || count > destMax ||
                         Overlap(dest, count, src, count) || (destMax > max && !noUpperLimit);
        if (!bad) {
            Move(dest, src, count);
            return SEC_EOK;
        }
        if (destMax == 0 || destMax > max)
            return ERANGE;
        if (dest == kNull)
            return EINVAL;
        if (src == kNull)
            return Clear(dest, destMax, 0, SEC_EINVAL_CLEARED);
        if (count > destMax)
            return Clear(dest, destMax, 0, SEC_ERANGE_CLEARED);
        if (dest != src && Overlap(dest, count, src, count))
            return Clear(dest, destMax, 0, SEC_EOVERLAP_CLEARED);
        return SEC_EOK;
    }

    int MoveChecked(size_t dest, size_t destMax, size_t src, size_t count) {
        if (destMax == 0 || destMax > Limits<char>::kMax)
            return ERANGE;
        if (dest == kNull)
            return EINVAL;
        if (src == kNull)
            return Clear(dest, destMax, 0, SEC_EINVAL_CLEARED);
        if (count > destMax)
            return Clear(dest, destMax, 0, SEC_ERANGE_CLEARED);
        if (count > 0 && dest != src)
            Move(dest, src, count);
        return SEC_EOK;
    }

    int Set(size_t dest, size_t destMax, int c, size_t count, bool noUpperLimit) {
        if (dest != kNull && (destMax <= Limits<char>::kMax || noUpperLimit) && count <= destMax) {
            return Clear(dest, count, c, SEC_EOK);
        }
        if (destMax == 0 || destMax > Limits<char>::kMax)
            return ERANGE;
        if (dest == kNull)
            return EINVAL;
        return Clear(dest, destMax, c, SEC_ERANGE_CLEARED);
    }

    // Returns 0 when the common prefix passes, else the code.
    int Prefix(size_t dest, size_t destMax, size_t src, bool* done) {
        *done = true;
        if (destMax == 0 || destMax > Limits<C>::kMax)
            return ERANGE;
        if (dest == kNull)
            return EINVAL;
        if (src == kNull)
            return First(dest, SEC_EINVAL_CLEARED);
        *done = false;
        return SEC_EOK;
    }

    int StrCopy(size_t dest, size_t destMax, size_t src) {
        bool done;
        const int r = Prefix(dest, destMax, src, &done);
        if (done)
            return r;
        bool terminated;
        const size_t n = LengthWithin(src, destMax, &terminated);
        if (!terminated)
            return First(dest, SEC_ERANGE_CLEARED);
        if (dest == src)
            return SEC_EOK;
        if (Overlap(src, n + 1, dest, n + 1))
            return First(dest, SEC_EOVERLAP_CLEARED);
        Move(dest, src, n + 1);
        return SEC_EOK;
    }

    int StrNCopy(size_t dest, size_t destMax, size_t src, size_t count) {
        bool done;
        const int r = Prefix(dest, destMax, src, &done);
        if (done)
            return r;
        if (count == 0)
            return First(dest, SEC_EOK);
        if (count > Limits<C>::kMax)
            return First(dest, SEC_ERANGE_CLEARED);
        size_t n;
        if (count < destMax) {
            n = LengthWithin(src, count);
        } else {
            bool terminated;
            n = LengthWithin(src, destMax, &terminated);
            if (!terminated)
                return First(dest, SEC_ERANGE_CLEARED);
        }
        if (dest == src) {
            a_[dest + n] = C(0);
            return SEC_EOK;
        }
        if (Overlap(src, n + 1, dest, n + 1))
            return First(dest, SEC_EOVERLAP_CLEARED);
        Move(dest, src, n);
        a_[dest + n] = C(0);
        return SEC_EOK;
    }

    int StrCat(size_t dest, size_t destMax, size_t src, size_t count, bool bounded) {
        bool done;
        const int r = Prefix(dest, destMax, src, &done);
        if (done)
            return r;
        if (bounded && count > Limits<C>::kMax)
            return First(dest, SEC_ERANGE_CLEARED);
        bool terminated;
        const size_t d = LengthWithin(dest, destMax, &terminated);
        size_t n;
        if (bounded) {
            n = LengthWithin(src, count);
        } else {
            n = terminated ? LengthWithin(src, destMax - d) : 0;
        }
        if (src > dest && src <= dest + d + n) {
            return First(dest, !terminated && src >= dest + destMax ? SEC_EINVAL_CLEARED : SEC_EOVERLAP_CLEARED);
        }
        if (src < dest && src + n >= dest)
            return First(dest, SEC_EOVERLAP_CLEARED);
        if (d + n < destMax && src != dest) {
            Move(dest + d, src, n);
            a_[dest + d + n] = C(0);
            return SEC_EOK;
        }
        return First(dest, terminated ? SEC_ERANGE_CLEARED : SEC_EINVAL_CLEARED);
    }

    // strtok_s on offsets; kNull stands for null token, context and result.
    size_t Tok(size_t token, const std::vector<C>* delimiters, size_t* context, bool contextNull) {
        if (contextNull || delimiters == nullptr)
            return kNull;
        size_t p = token != kNull ? token : *context;
        if (p == kNull)
            return kNull;
        auto isDelim = [&](C ch) {
            for (C d : *delimiters) {
                if (d == ch)
                    return true;
            }
            return false;
        };
        while (a_[p] != C(0) && isDelim(a_[p]))
            ++p;
        if (a_[p] == C(0)) {
            *context = p;
            return kNull;
        }
        const size_t start = p;
        while (a_[p] != C(0) && !isDelim(a_[p]))
            ++p;
        if (a_[p] != C(0)) {
            a_[p] = C(0);
            *context = p + 1;
        } else {
            *context = p;
        }
        return start;
    }

private:
    // Byte-level helpers for the memory functions work on the arena's bytes.
    void Move(size_t dest, size_t src, size_t n) {
        std::vector<C> tmp(a_.begin() + static_cast<long>(src), a_.begin() + static_cast<long>(src + n));
        std::copy(tmp.begin(), tmp.end(), a_.begin() + static_cast<long>(dest));
    }
    int Clear(size_t dest, size_t n, int c, int code) {
        for (size_t i = 0; i < n; ++i) {
            a_[dest + i] = static_cast<C>(static_cast<unsigned char>(c));
        }
        return code;
    }
    int First(size_t dest, int code) {
        a_[dest] = C(0);
        return code;
    }

    std::vector<C>& a_;
};

// ---- the functions under test ------------------------------------------------

template <typename C>
struct Str;
template <>
struct Str<char> {
    static int Copy(char* d, size_t m, const char* s, bool error) {
        return error ? strcpy_error(d, m, s) : strcpy_s(d, m, s);
    }
    static int NCopy(char* d, size_t m, const char* s, size_t n, bool error) {
        return error ? strncpy_error(d, m, s, n) : strncpy_s(d, m, s, n);
    }
    static int Cat(char* d, size_t m, const char* s) { return strcat_s(d, m, s); }
    static int NCat(char* d, size_t m, const char* s, size_t n) { return strncat_s(d, m, s, n); }
    static char* Tok(char* t, const char* d, char** c) { return strtok_s(t, d, c); }
};
template <>
struct Str<wchar_t> {
    static int Copy(wchar_t* d, size_t m, const wchar_t* s, bool) { return wcscpy_s(d, m, s); }
    static int NCopy(wchar_t* d, size_t m, const wchar_t* s, size_t n, bool) { return wcsncpy_s(d, m, s, n); }
    static int Cat(wchar_t* d, size_t m, const wchar_t* s) { return wcscat_s(d, m, s); }
    static int NCat(wchar_t* d, size_t m, const wchar_t* s, size_t n) { return wcsncat_s(d, m, s, n); }
    static wchar_t* Tok(wchar_t* t, const wchar_t* d, wchar_t** c) { return wcstok_s(t, d, c); }
};

// The arena, its model copy and the argument choices of one operation.
template <typename C>
class Case {
public:
    explicit Case(fuzz::ByteReader& in) : in_(in), arena_(kArena, C(0)) {
        const std::vector<uint8_t> fill = in.Bytes(kArena - 1);
        for (size_t i = 0; i < fill.size(); ++i) {
            // Mostly letters, with terminators and delimiters among them.
            const uint8_t b = fill[i];
            arena_.get()[i] = b < 0x20 ? C(0) : static_cast<C>(b);
        }
        model_.assign(arena_.get(), arena_.get() + kArena);
    }

    // An offset into the arena, or kNull.
    size_t Pointer() {
        const uint8_t b = in_.Byte();
        return b == 0xFF ? kNull : b % kArena;
    }
    // A capacity for dest: often short, never beyond the arena, sometimes 0
    // or above the limit (nothing may then be written).
    size_t Capacity(size_t dest, size_t limit) {
        const uint8_t b = in_.Byte();
        if (b == 0xFF)
            return limit + 1;
        if (b == 0xFE)
            return 0;
        const size_t room = dest == kNull ? kArena : kArena - dest;
        return 1 + b % room;
    }
    size_t Count(size_t limit) {
        const uint8_t b = in_.Byte();
        return b == 0xFF ? limit + 1 : b;
    }
    // A count for a copy or fill: one the capacity admits stays inside the
    // arena at both ends (the capacity may be above the limit).
    size_t CopyCount(size_t dest, size_t src, size_t destMax, size_t limit) {
        const size_t count = Count(limit);
        const size_t room = std::min(dest == kNull ? kArena : kArena - dest, src == kNull ? kArena : kArena - src);
        return count <= destMax && count > room ? room : count;
    }

    C* At(size_t off) { return off == kNull ? nullptr : arena_.get() + off; }
    size_t Offset(const C* p) const { return p == nullptr ? kNull : static_cast<size_t>(p - arena_.get()); }

    void Expect(int got, int want) {
        FUZZ_CHECK(got == want, got, want);
        FUZZ_CHECK(std::equal(model_.begin(), model_.end(), arena_.get()));
    }

    std::vector<C>& model() { return model_; }
    fuzz::ByteReader& in() { return in_; }

private:
    fuzz::ByteReader& in_;
    fuzz::Guarded<C> arena_;
    std::vector<C> model_;
};

// Memory functions on a byte arena (the wide ones on a wchar_t arena, sizes in
// elements). A capacity above the limit comes with a count that stays inside
// the arena, for the variants that skip the limit on success.
void MemoryOp(uint8_t op, fuzz::ByteReader& in) {
    if (op % 2 == 0) {
        Case<char> c(in);
        Model<char> m(c.model());
        const size_t dest = c.Pointer();
        const size_t src = c.Pointer();
        const size_t destMax = c.Capacity(dest, SEC_MEM_MAX_LEN);
        const size_t count = c.CopyCount(dest, src, destMax, SEC_MEM_MAX_LEN);
        const int fill = static_cast<int>(in.Byte()) - 64;
        switch ((op / 2) % 7) {
            case 0:
                c.Expect(memcpy_s(c.At(dest), destMax, c.At(src), count), m.Copy(dest, destMax, src, count, false));
                break;
            case 1:
                c.Expect(memcpy_sOptAsm(c.At(dest), destMax, c.At(src), count),
                         m.Copy(dest, destMax, src, count, false));
                break;
            case 2:
                c.Expect(memcpy_sOptTc(c.At(dest), destMax, c.At(src), count), m.Copy(dest, destMax, src, count, true));
                break;
            case 3:
                c.Expect(memmove_s(c.At(dest), destMax, c.At(src), count), m.MoveChecked(dest, destMax, src, count));
                break;
            case 4:
                c.Expect(memset_s(c.At(dest), destMax, fill, count), m.Set(dest, destMax, fill, count, false));
                break;
            case 5:
                c.Expect(memset_sOptAsm(c.At(dest), destMax, fill, count), m.Set(dest, destMax, fill, count, false));
                break;
            default:
                c.Expect(memset_sOptTc(c.At(dest), destMax, fill, count), m.Set(dest, destMax, fill, count, true));
                break;
        }
        return;
    }
    // wmemcpy_s / wmemmove_s: elements of four bytes checked through the byte functions.
    Case<wchar_t> c(in);
    std::vector<wchar_t>& model = c.model();
    const size_t dest = c.Pointer();
    const size_t src = c.Pointer();
    const size_t destMax = c.Capacity(dest, SEC_WMEM_MAX_LEN);
    const size_t count = c.CopyCount(dest, src, destMax, SEC_WMEM_MAX_LEN);
    const bool move = (op / 2) % 2 == 1;
    int want;
    if (destMax == 0 || destMax > SEC_WMEM_MAX_LEN) {
        want = ERANGE;
    } else if (count > destMax) {
        want = dest == kNull ? ERANGE : SEC_ERANGE_CLEARED;
        if (dest != kNull)
            std::fill(model.begin() + static_cast<long>(dest), model.begin() + static_cast<long>(dest + destMax),
                      L'\0');
    } else {
        // Same decisions as the byte functions, in elements.
        Model<wchar_t> m(model);
        want = move ? m.MoveChecked(dest, destMax, src, count) : m.Copy(dest, destMax, src, count, false);
    }
    const int got =
        move ? wmemmove_s(c.At(dest), destMax, c.At(src), count) : wmemcpy_s(c.At(dest), destMax, c.At(src), count);
    c.Expect(got, want);
}

template <typename C>
void StringOp(uint8_t op, fuzz::ByteReader& in) {
    Case<C> c(in);
    Model<C> m(c.model());
    const size_t limit = Limits<C>::kMax;
    const size_t dest = c.Pointer();
    const size_t src = c.Pointer();
    const size_t destMax = c.Capacity(dest, limit);
    const size_t count = c.Count(limit);
    const bool error = (op & 8u) != 0;
    switch ((op / 2) % 5) {
        case 0:
            c.Expect(Str<C>::Copy(c.At(dest), destMax, c.At(src), error), m.StrCopy(dest, destMax, src));
            break;
        case 1:
            c.Expect(Str<C>::NCopy(c.At(dest), destMax, c.At(src), count, error),
                     m.StrNCopy(dest, destMax, src, count));
            break;
        case 2:
            c.Expect(Str<C>::Cat(c.At(dest), destMax, c.At(src)), m.StrCat(dest, destMax, src, 0, false));
            break;
        case 3:
            c.Expect(Str<C>::NCat(c.At(dest), destMax, c.At(src), count), m.StrCat(dest, destMax, src, count, true));
            break;
        default: {
            // Tokenise from dest with a delimiter set from the input, a few calls in a row.
            std::vector<C> delims;
            const uint8_t nd = c.in().Byte();
            for (uint8_t k = 0; k < nd % 4; ++k)
                delims.push_back(static_cast<C>(0x20 + c.in().Byte() % 16));
            std::vector<C> terminated = delims;
            terminated.push_back(C(0));
            const bool nullDelims = nd == 0xFF;
            const bool nullContext = nd == 0xFE;
            C* context = c.At(src);
            size_t modelContext = src;
            size_t token = dest;
            for (int call = 0; call < 4; ++call) {
                C* got = Str<C>::Tok(c.At(token), nullDelims ? nullptr : terminated.data(),
                                     nullContext ? nullptr : &context);
                const size_t want = m.Tok(token, nullDelims ? nullptr : &delims, &modelContext, nullContext);
                FUZZ_CHECK(c.Offset(got) == want, static_cast<long long>(c.Offset(got)), static_cast<long long>(want));
                if (!nullContext) {
                    FUZZ_CHECK(c.Offset(context) == modelContext);
                }
                c.Expect(0, 0);
                token = kNull;
            }
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ByteReader in(data, size);
    for (int ops = 0; ops < 8 && !in.Empty(); ++ops) {
        const uint8_t op = in.Byte();
        switch (op % 3) {
            case 0:
                MemoryOp(op / 3, in);
                break;
            case 1:
                StringOp<char>(op / 3, in);
                break;
            default:
                StringOp<wchar_t>(op / 3, in);
                break;
        }
    }
    return 0;
}
