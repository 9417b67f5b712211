// Decision order of the bounds-checked memory functions: which code wins when
// several conditions hold, what gets cleared and with which byte. Every case
// runs inside an arena with canary bytes around the destination, so a write
// outside [dest, dest + destMax) shows up as a changed canary.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "checkedc/checkedc.h"

namespace {

// Table rows describe a call's arguments, return code and effect; a runner builds a fresh Arena
// for each row, works out the expected bytes before the call, then compares the return code and
// the whole arena. Copy and fill rows have separate runners, and the wide-character test keeps its
// row type and loop to itself. Expectations reach the two runners as separate arguments, so one
// row can be tried on entry points that answer differently. Length sweeps reuse the same runners,
// while the last test compares results directly with the C library over many sizes, alignments and
// shifts.
constexpr size_t kGuard = 32;
// Upper bound for any row that really writes: a cleared destMax, a fill or a copied count must fit
// in these 128 bytes, and SourcePattern supplies the same number. Rows expected to write nothing
// may claim far more.
constexpr size_t kRegion = 128;
constexpr unsigned char kCanary = 0xCC;
constexpr unsigned char kSentinel = 0xA5;
constexpr size_t kHuge = 0x80000000UL;  // one above the byte limit

// [guard][region][guard]; dest is the start of region.
struct Arena {
    std::vector<unsigned char> bytes;
    Arena() : bytes(kGuard + kRegion + kGuard, kCanary) {
        std::memset(bytes.data() + kGuard, kSentinel, kRegion);
        // Give the region distinct values so overlapping copies are visible.
        for (size_t i = 0; i < kRegion; ++i) {
            // Values run from 0x40 to 0xBF, so no region byte is 0 or equals the canary. Clearing
            // therefore changes every byte it reaches.
            bytes[kGuard + i] = static_cast<unsigned char>(0x40 + i);
        }
    }
    // The pointer stays valid only while bytes is not resized. Dest() - 4 still lies inside the
    // front guard, which the kInsideBefore4 source relies on.
    unsigned char* Dest() { return bytes.data() + kGuard; }
};

// At the same index the source byte is always 0x50 above the region byte (0x90 + i against 0x40 +
// i, modulo 256), so each copied byte shows as a change, including one written past count.
std::vector<unsigned char> SourcePattern() {
    std::vector<unsigned char> src(kRegion);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<unsigned char>(0x90 + i);
    }
    return src;
}

enum class DestKind { kValid, kNull };
enum class SrcKind { kSeparate, kNull, kSame, kInsideAfter4, kInsideBefore4, kAdjacent };
// RunCopyCase builds the same expected image for kCopied and kMoved; kMoved marks the rows whose
// source overlaps the destination. kZeroed covers destMax bytes, not count.
enum class Effect { kUntouched, kZeroed, kCopied, kMoved };

using CopyFn = int (*)(void*, size_t, const void*, size_t);

struct CopyCase {
    const char* what;
    // Passed on as the claimed capacity, which may exceed the arena. That works only where the
    // call is expected to write nothing, or to write just count bytes.
    size_t destMax;
    DestKind dest;
    SrcKind src;
    size_t count;
    int code;
    Effect effect;
};

// The dest given here is the arena's own, even in rows that pass a null destination to the
// function, so the pointer arithmetic always starts from a real buffer.
const void* PickSource(SrcKind kind, unsigned char* dest, size_t destMax, const unsigned char* separate) {
    switch (kind) {
        case SrcKind::kSeparate:
            return separate;
        case SrcKind::kNull:
            return nullptr;
        case SrcKind::kSame:
            return dest;
        case SrcKind::kInsideAfter4:
            return dest + 4;
        case SrcKind::kInsideBefore4:
            // These four bytes are guard canaries. With count 4 the source ends exactly at dest
            // and does not overlap; with count 5 it includes dest[0] and does.
            return dest - 4;
        case SrcKind::kAdjacent:
            return dest + destMax;
    }
    // Reached only if kind holds none of the listed enumerators, since each of them returns inside
    // the switch.
    return nullptr;
}

// Runs one case and compares the whole arena with the expected image.
void RunCopyCase(CopyFn fn, const CopyCase& c, int code, Effect effect) {
    // The expectations come from the code and effect parameters; the members of the same name in c
    // are not read here.
    SCOPED_TRACE(c.what);
    Arena arena;
    const std::vector<unsigned char> separate = SourcePattern();
    unsigned char* dest = c.dest == DestKind::kValid ? arena.Dest() : nullptr;
    const void* src = PickSource(c.src, arena.Dest(), c.destMax, separate.data());

    // Starting from a copy of the full arena means the guards and the region bytes beyond the
    // effect must come out unchanged too.
    std::vector<unsigned char> expected = arena.bytes;
    const size_t off = kGuard;
    if (effect == Effect::kZeroed) {
        std::memset(expected.data() + off, 0, c.destMax);
    } else if (effect == Effect::kCopied || effect == Effect::kMoved) {
        // Snapshot the source before the call: for kMoved it lies in the arena.
        std::vector<unsigned char> from(static_cast<const unsigned char*>(src),
                                        static_cast<const unsigned char*>(src) + c.count);
        // Copying from the snapshot gives the result of a correct overlapping move, as if source
        // and destination were disjoint.
        std::memcpy(expected.data() + off, from.data(), c.count);
    }

    EXPECT_EQ(fn(dest, c.destMax, src, c.count), code);
    EXPECT_EQ(arena.bytes, expected);
}

// Rows for memcpy_s; memcpy_sOptAsm and memcpy_sOptTc give the same answers
// (the one exception is checked separately).
const CopyCase kMemcpyCases[] = {
    {"destMax 0 wins over null pointers", 0, DestKind::kNull, SrcKind::kNull, 4, ERANGE, Effect::kUntouched},
    {"destMax 0 with valid pointers", 0, DestKind::kValid, SrcKind::kSeparate, 0, ERANGE, Effect::kUntouched},
    {"destMax above limit wins over null src", kHuge, DestKind::kValid, SrcKind::kNull, 4, ERANGE, Effect::kUntouched},
    {"null dest wins over null src and count", 16, DestKind::kNull, SrcKind::kNull, 17, EINVAL, Effect::kUntouched},
    {"null src clears, wins over count", 16, DestKind::kValid, SrcKind::kNull, 17, SEC_EINVAL_CLEARED, Effect::kZeroed},
    {"count > destMax clears", 16, DestKind::kValid, SrcKind::kSeparate, 17, SEC_ERANGE_CLEARED, Effect::kZeroed},
    {"count > destMax wins over overlap", 16, DestKind::kValid, SrcKind::kInsideAfter4, 17, SEC_ERANGE_CLEARED,
     Effect::kZeroed},
    {"overlap, src after dest", 16, DestKind::kValid, SrcKind::kInsideAfter4, 8, SEC_EOVERLAP_CLEARED, Effect::kZeroed},
    {"overlap, src before dest", 16, DestKind::kValid, SrcKind::kInsideBefore4, 5, SEC_EOVERLAP_CLEARED,
     Effect::kZeroed},
    {"touching ranges do not overlap", 16, DestKind::kValid, SrcKind::kInsideBefore4, 4, SEC_EOK, Effect::kCopied},
    {"adjacent source", 16, DestKind::kValid, SrcKind::kAdjacent, 16, SEC_EOK, Effect::kCopied},
    {"dest == src is a no-op", 16, DestKind::kValid, SrcKind::kSame, 16, SEC_EOK, Effect::kUntouched},
    {"count 0 writes nothing", 16, DestKind::kValid, SrcKind::kSeparate, 0, SEC_EOK, Effect::kUntouched},
    {"count 0 with null src still clears", 16, DestKind::kValid, SrcKind::kNull, 0, SEC_EINVAL_CLEARED,
     Effect::kZeroed},
    {"partial copy", 16, DestKind::kValid, SrcKind::kSeparate, 5, SEC_EOK, Effect::kCopied},
    {"full copy", 16, DestKind::kValid, SrcKind::kSeparate, 16, SEC_EOK, Effect::kCopied},
    {"large copy", 100, DestKind::kValid, SrcKind::kSeparate, 99, SEC_EOK, Effect::kCopied},
};

// The rows fix this precedence: destMax of 0 or above the limit, null dest, null src, count above
// destMax, then overlap. Only the last three clear the destination, because only there are both
// the pointer and the capacity usable. Count 0 does not skip the null src check.
TEST(CheckedcMemcpy, DecisionOrderAcrossEntryPoints) {
    const std::pair<const char*, CopyFn> fns[] = {
        {"memcpy_s", memcpy_s}, {"memcpy_sOptAsm", memcpy_sOptAsm}, {"memcpy_sOptTc", memcpy_sOptTc}};
    for (const auto& fn : fns) {
        SCOPED_TRACE(fn.first);
        for (const CopyCase& c : kMemcpyCases) {
            RunCopyCase(fn.second, c, c.code, c.effect);
        }
    }
}

TEST(CheckedcMemcpy, OptTcSkipsUpperLimitOnSuccessOnly) {
    // Only 8 bytes are written, so the arena is large enough although destMax claims 0x80000000.
    const CopyCase big{"huge destMax, valid copy", kHuge, DestKind::kValid, SrcKind::kSeparate, 8, 0, Effect::kCopied};
    RunCopyCase(memcpy_s, big, ERANGE, Effect::kUntouched);
    RunCopyCase(memcpy_sOptAsm, big, ERANGE, Effect::kUntouched);
    RunCopyCase(memcpy_sOptTc, big, SEC_EOK, Effect::kCopied);
    // Failure paths keep the limit: nothing is cleared over the huge capacity.
    const CopyCase overlap{"huge destMax, overlap", kHuge, DestKind::kValid, SrcKind::kInsideAfter4, 8, 0,
                           Effect::kUntouched};
    RunCopyCase(memcpy_sOptTc, overlap, ERANGE, Effect::kUntouched);
    // Equal pointers return SEC_EOK when destMax is within the limit, as the shared table shows.
    // Here memcpy_sOptTc gives ERANGE, so this shortcut does not bypass the limit.
    const CopyCase same{"huge destMax, same", kHuge, DestKind::kValid, SrcKind::kSame, 8, 0, Effect::kUntouched};
    RunCopyCase(memcpy_sOptTc, same, ERANGE, Effect::kUntouched);
}

// The unrolled small-block path must match a plain copy for every length
// around its block sizes, without touching the byte after count.
TEST(CheckedcMemcpy, OptAsmSmallBlocksEverySize) {
    for (size_t n = 1; n <= 100; ++n) {
        SCOPED_TRACE(n);
        // destMax stays at the full region while n grows, so the bytes after n must keep their old
        // values. The sweep has to stay within kRegion, the size of both the region and the
        // source.
        const CopyCase c{"sweep", kRegion, DestKind::kValid, SrcKind::kSeparate, n, 0, Effect::kCopied};
        RunCopyCase(memcpy_sOptAsm, c, SEC_EOK, Effect::kCopied);
    }
}

// The checks come in the same order as for memcpy_s, but overlap is a valid move. With the source
// at dest + 4 and count 12, dest receives 0x44 to 0x4F. With the source at dest - 4 and count 16,
// it receives four 0xCC bytes and then 0x40 to 0x4B; a plain forward byte copy would instead keep
// repeating 0xCC.
const CopyCase kMemmoveCases[] = {
    {"destMax 0", 0, DestKind::kNull, SrcKind::kNull, 4, ERANGE, Effect::kUntouched},
    {"destMax above limit", kHuge, DestKind::kValid, SrcKind::kNull, 4, ERANGE, Effect::kUntouched},
    {"null dest wins over count", 16, DestKind::kNull, SrcKind::kSeparate, 17, EINVAL, Effect::kUntouched},
    {"null src clears", 16, DestKind::kValid, SrcKind::kNull, 17, SEC_EINVAL_CLEARED, Effect::kZeroed},
    {"count > destMax clears", 16, DestKind::kValid, SrcKind::kInsideAfter4, 17, SEC_ERANGE_CLEARED, Effect::kZeroed},
    {"overlap, src after dest", 16, DestKind::kValid, SrcKind::kInsideAfter4, 12, SEC_EOK, Effect::kMoved},
    {"overlap, src before dest", 16, DestKind::kValid, SrcKind::kInsideBefore4, 16, SEC_EOK, Effect::kMoved},
    {"dest == src", 16, DestKind::kValid, SrcKind::kSame, 16, SEC_EOK, Effect::kUntouched},
    {"count 0", 16, DestKind::kValid, SrcKind::kSeparate, 0, SEC_EOK, Effect::kUntouched},
    {"separate source", 16, DestKind::kValid, SrcKind::kSeparate, 7, SEC_EOK, Effect::kCopied},
};

TEST(CheckedcMemmove, DecisionOrder) {
    for (const CopyCase& c : kMemmoveCases) {
        RunCopyCase(memmove_s, c, c.code, c.effect);
    }
}

using SetFn = int (*)(void*, size_t, int, size_t);

struct SetCase {
    const char* what;
    size_t destMax;
    DestKind dest;
    int c;
    size_t count;
    int code;
    size_t filled;  // bytes set to the low byte of c
};

// filled is separate from count because the two differ on failure: count 9 with destMax 8 still
// fills 8 bytes, while the other errors fill none.
void RunSetCase(SetFn fn, const SetCase& c, int code, size_t filled) {
    SCOPED_TRACE(c.what);
    Arena arena;
    std::vector<unsigned char> expected = arena.bytes;
    // Only the low byte counts, so 0x1241 fills with 0x41. A filled of 0 leaves the expected image
    // as it was.
    std::memset(expected.data() + kGuard, c.c & 0xFF, filled);
    EXPECT_EQ(fn(c.dest == DestKind::kValid ? arena.Dest() : nullptr, c.destMax, c.c, c.count), code);
    EXPECT_EQ(arena.bytes, expected);
}

// Two answers differ from the copy functions. A destMax of 0 succeeds if count is also 0 and dest
// is not null, and a count above destMax fills the capacity with c instead of zeros, though the
// code is still SEC_ERANGE_CLEARED.
const SetCase kMemsetCases[] = {
    {"count > destMax fills destMax with c", 8, DestKind::kValid, 0x41, 9, SEC_ERANGE_CLEARED, 8},
    {"destMax 0, count 0 succeeds", 0, DestKind::kValid, 0x41, 0, SEC_EOK, 0},
    {"destMax 0, count 1", 0, DestKind::kValid, 0x41, 1, ERANGE, 0},
    {"destMax 0, null dest", 0, DestKind::kNull, 0x41, 0, ERANGE, 0},
    {"destMax above limit", kHuge, DestKind::kValid, 0x41, kHuge + 1, ERANGE, 0},
    {"null dest wins over count", 8, DestKind::kNull, 0x41, 9, EINVAL, 0},
    {"low byte of c", 16, DestKind::kValid, 0x1241, 16, SEC_EOK, 16},
    {"partial fill", 16, DestKind::kValid, 0, 3, SEC_EOK, 3},
    {"count 0", 16, DestKind::kValid, 0x41, 0, SEC_EOK, 0},
};

TEST(CheckedcMemset, DecisionOrderAcrossEntryPoints) {
    const std::pair<const char*, SetFn> fns[] = {
        {"memset_s", memset_s}, {"memset_sOptAsm", memset_sOptAsm}, {"memset_sOptTc", memset_sOptTc}};
    for (const auto& fn : fns) {
        SCOPED_TRACE(fn.first);
        for (const SetCase& c : kMemsetCases) {
            RunSetCase(fn.second, c, c.code, c.filled);
        }
    }
    const SetCase big{"huge destMax, small fill", kHuge, DestKind::kValid, 0x41, 8, 0, 0};
    RunSetCase(memset_s, big, ERANGE, 0);
    RunSetCase(memset_sOptAsm, big, ERANGE, 0);
    RunSetCase(memset_sOptTc, big, SEC_EOK, 8);
    // With a capacity inside the limit a null dest gives EINVAL. ERANGE here shows that
    // memset_sOptTc tests the limit before the null pointer once it is on a failure path.
    const SetCase bigFail{"huge destMax, null dest", kHuge, DestKind::kNull, 0x41, 8, 0, 0};
    RunSetCase(memset_sOptTc, bigFail, ERANGE, 0);
}

TEST(CheckedcMemset, OptAsmSmallBlocksEverySize) {
    for (size_t n = 0; n <= 70; ++n) {
        SCOPED_TRACE(n);
        // 0x3C lies below the region's lowest value, 0x40, so every filled byte differs from what
        // was there. The sweep starts at 0, where nothing may change.
        const SetCase c{"sweep", kRegion, DestKind::kValid, 0x3C, n, 0, n};
        RunSetCase(memset_sOptAsm, c, SEC_EOK, n);
    }
}

using WideFn = int (*)(wchar_t*, size_t, const wchar_t*, size_t);

TEST(CheckedcWmem, DecisionOrder) {
    // The limit rows depend on this size: 0x20000000 wide characters are 0x80000000 bytes, one
    // above the byte limit. On a platform with a 2-byte wchar_t the test does not compile.
    static_assert(sizeof(wchar_t) == 4, "wide capacities are counted in 4-byte units");
    struct WideCase {
        const char* what;
        WideFn fn;
        size_t destMax;
        bool destValid;
        int srcKind;  // 0 separate, 1 null, 2 dest + 1 (overlap)
        size_t count;
        int code;
        int effect;  // 0 untouched, 1 zeroed over destMax wide chars, 2 copied count wide chars
    };
    // The order differs from the byte functions: count above destMax is decided before either null
    // check. A null dest with count 5 and destMax 4 therefore gives ERANGE, not EINVAL, and a
    // valid dest with a null src is cleared with SEC_ERANGE_CLEARED.
    const WideCase cases[] = {
        {"wmemcpy_s destMax 0", wmemcpy_s, 0, true, 0, 0, ERANGE, 0},
        {"wmemcpy_s destMax above wide limit", wmemcpy_s, 0x20000000UL, true, 0, 1, ERANGE, 0},
        {"wmemcpy_s count > destMax, null dest gives ERANGE", wmemcpy_s, 4, false, 0, 5, ERANGE, 0},
        {"wmemcpy_s count > destMax clears 4 * destMax bytes", wmemcpy_s, 4, true, 0, 5, SEC_ERANGE_CLEARED, 1},
        {"wmemcpy_s count > destMax wins over null src", wmemcpy_s, 4, true, 1, 5, SEC_ERANGE_CLEARED, 1},
        {"wmemcpy_s null dest, count fits", wmemcpy_s, 4, false, 0, 2, EINVAL, 0},
        {"wmemcpy_s null src", wmemcpy_s, 4, true, 1, 2, SEC_EINVAL_CLEARED, 1},
        {"wmemcpy_s overlap", wmemcpy_s, 4, true, 2, 2, SEC_EOVERLAP_CLEARED, 1},
        {"wmemcpy_s copy", wmemcpy_s, 4, true, 0, 3, SEC_EOK, 2},
        {"wmemmove_s destMax above wide limit", wmemmove_s, 0x20000000UL, false, 0, 1, ERANGE, 0},
        {"wmemmove_s count > destMax, null dest", wmemmove_s, 4, false, 0, 5, ERANGE, 0},
        {"wmemmove_s count > destMax clears", wmemmove_s, 4, true, 0, 5, SEC_ERANGE_CLEARED, 1},
        {"wmemmove_s null src", wmemmove_s, 4, true, 1, 2, SEC_EINVAL_CLEARED, 1},
        {"wmemmove_s overlap moves", wmemmove_s, 4, true, 2, 3, SEC_EOK, 2},
    };
    for (const WideCase& c : cases) {
        SCOPED_TRACE(c.what);
        Arena arena;
        // kGuard must stay a multiple of sizeof(wchar_t), otherwise dest and dest + 1 would be
        // misaligned for wide access.
        wchar_t* dest = reinterpret_cast<wchar_t*>(arena.Dest());
        // Holds four characters, so the rows with count 5 rely on being rejected before the source
        // is read.
        const wchar_t separate[4] = {L'w', L'x', L'y', L'z'};
        const wchar_t* src = c.srcKind == 0 ? separate : (c.srcKind == 1 ? nullptr : dest + 1);
        std::vector<unsigned char> expected = arena.bytes;
        if (c.effect == 1) {
            std::memset(expected.data() + kGuard, 0, c.destMax * sizeof(wchar_t));
        } else if (c.effect == 2) {
            // This must run before the call: for srcKind 2, src points into the arena, and a move
            // would already have changed those characters.
            std::memcpy(expected.data() + kGuard, src, c.count * sizeof(wchar_t));
        }
        EXPECT_EQ(c.fn(c.destValid ? dest : nullptr, c.destMax, src, c.count), c.code);
        EXPECT_EQ(arena.bytes, expected);
    }
}

// Pins the numbers callers may compare against. Two of the cleared codes are the plain code plus
// 128: 22 + 128 = 150 and 34 + 128 = 162. The wide limit is the byte limit divided by 4, rounded
// down.
TEST(CheckedcMem, ErrorCodeValues) {
    EXPECT_EQ(SEC_EOK, 0);
    EXPECT_EQ(EINVAL, 22);
    EXPECT_EQ(ERANGE, 34);
    EXPECT_EQ(SEC_EINVAL_CLEARED, 150);
    EXPECT_EQ(SEC_ERANGE_CLEARED, 162);
    EXPECT_EQ(SEC_EOVERLAP_CLEARED, 182);
    EXPECT_EQ(SEC_MEM_MAX_LEN, 2147483647UL);
    EXPECT_EQ(SEC_WMEM_MAX_LEN, 536870911UL);
}

// Sizes up to a few hundred bytes are copied and filled inside the functions:
// every size around the block sizes, at several alignments, must match the C
// library byte for byte and leave the bytes around [dest, dest + count) alone;
// memmove_s must match memmove for overlaps in both directions.
TEST(CheckedcMem, InlineSizesMatchTheCLibrary) {
    constexpr size_t kMaxSize = 300;
    constexpr size_t kPad = 128;  // room for the largest shift before and after
    // Every access must stay inside this buffer. The lowest source start is 128 - 100 = 28; the
    // highest source end is 128 + 31 + 100 + 300 = 559, below the size of 684.
    std::vector<unsigned char> pattern(kPad + kMaxSize + 2 * kPad);
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Since 7 is odd, any 256 consecutive bytes are distinct, so data moved by one of the
        // shifts below never matches what it replaces.
        pattern[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    // Runs both operations on separate copies of pattern and compares the complete buffers. The
    // callables take the buffer start because overlapping sources must lie in the same copy as the
    // destination. A failed ASSERT leaves only this lambda, so the loops go on to the next
    // combination.
    const auto check = [&](const char* what, size_t n, size_t offset, auto ours, auto libc) {
        SCOPED_TRACE(testing::Message() << what << " n " << n << " offset " << offset);
        std::vector<unsigned char> got = pattern;
        std::vector<unsigned char> want = pattern;
        ASSERT_EQ(ours(got.data()), SEC_EOK);
        libc(want.data());
        ASSERT_EQ(got, want);
    };
    for (size_t n = 0; n <= kMaxSize; ++n) {
        for (size_t offset : {0, 1, 3, 8, 31}) {
            unsigned char src[kMaxSize + 32];
            for (size_t i = 0; i < sizeof src; ++i) {
                src[i] = static_cast<unsigned char>(0xF0 ^ i);
            }
            // The remainder is 0, 1, 3, 3 and 1 for the five offsets, so source and destination
            // alignments do not simply move together. At most 303 of the 332 source bytes are
            // needed.
            const unsigned char* s = src + (offset % 5);
            const size_t at = kPad + offset;
            // The 5 spare bytes keep destMax above 0 when n is 0; a destMax of 0 would return
            // ERANGE instead of SEC_EOK.
            check(
                "memcpy_s", n, offset, [&](unsigned char* b) { return memcpy_s(b + at, n + 5, s, n); },
                [&](unsigned char* b) { std::memcpy(b + at, s, n); });
            check(
                "memmove_s", n, offset, [&](unsigned char* b) { return memmove_s(b + at, n + 5, s, n); },
                [&](unsigned char* b) { std::memmove(b + at, s, n); });
            // 0x1C5 has bits above the low byte, so the match with 0xC5 also checks the narrowing
            // of the fill value at each size.
            check(
                "memset_s", n, offset, [&](unsigned char* b) { return memset_s(b + at, n + 5, 0x1C5, n); },
                [&](unsigned char* b) { std::memset(b + at, 0xC5, n); });
            // A negative shift puts the source before the destination, a positive one after it.
            // The ranges overlap only when n exceeds the distance, so with shift 33 sizes up to 33
            // are disjoint and larger ones overlap.
            for (int shift : {-100, -64, -33, -7, -1, 1, 7, 33, 64, 100}) {
                check(
                    "memmove_s overlapping", n, offset,
                    [&](unsigned char* b) { return memmove_s(b + at, n + 1, b + at + shift, n); },
                    [&](unsigned char* b) { std::memmove(b + at, b + at + shift, n); });
            }
        }
    }
}

}  // namespace
