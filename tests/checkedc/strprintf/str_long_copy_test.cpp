// strncpy_s for strings longer than its inline scan. Where the count cannot
// fail, the library copies while it scans, in 32- or 64-byte blocks as the
// processor allows: each block width is run here directly (its kernel is
// built into this test), and strncpy_s as the library chose. Each must write
// exactly dest[0, n], read no block that holds none of the string, and
// strncpy_s must leave overlapping or too-long cases to the plain path.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "checkedc/checkedc.h"
#include "checkedc/str_internal.h"
#include "checkedc/strprintf/str_copy_support.h"

namespace {

using strprintf_test::GuardedPage;
using strprintf_test::ReferenceCopy;

// Lengths around the 32-byte blocks and the 128-byte unrolled loop, past the
// inline scan's 80 to 96 characters.
const size_t kLengths[] = {80,  95,  96,  97,  127, 128, 129, 159, 160, 161, 191, 192, 193,  223,  224,
                           225, 255, 256, 257, 288, 289, 319, 320, 321, 383, 384, 385, 1023, 1024, 1025};

// Fills src[0, len) with distinct characters and terminates it.
void FillSource(char* src, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        src[i] = static_cast<char>('A' + i % 53);
    }
    src[len] = '\0';
}

using Copy = int (*)(char* dest, size_t destMax, const char* src, size_t count);

#if KALIBRO_X86
// The kernels take the count alone; the cases given to them have count <
// destMax and separate buffers, as the library gives them.
int Blocks32(char* dest, size_t, const char* src, size_t count) {
    return checkedc::internal::CopyBoundedAvx2(dest, src, count);
}

int Blocks64(char* dest, size_t, const char* src, size_t count) {
    return checkedc::internal::CopyBoundedWide(dest, src, count);
}
#endif

struct Path {
    const char* name;
    Copy copy;
    bool kernel;  // only for counts below destMax
};

// strncpy_s, and each kernel this processor can run.
std::vector<Path> Paths() {
    std::vector<Path> paths = {{"strncpy_s", strncpy_s, false}};
#if KALIBRO_X86
    if (__builtin_cpu_supports("avx2")) {
        paths.push_back({"32-byte blocks", Blocks32, true});
    }
    if (__builtin_cpu_supports("avx512bw")) {
        paths.push_back({"64-byte blocks", Blocks64, true});
    }
#endif
    return paths;
}

template <typename Body>
void ForEachPath(Body&& body) {
    for (const Path& path : Paths()) {
        SCOPED_TRACE(path.name);
        body(path);
    }
}

// One call against the plain definition, with guard bytes after dest.
void ExpectLikeReference(const Path& path, char* src, size_t destMax, size_t count, size_t destShift) {
    if (path.kernel && count >= destMax) {
        return;
    }
    std::vector<char> got(destShift + destMax + 64, 'Z');
    std::vector<char> want = got;
    const int wantRet = ReferenceCopy(want.data() + destShift, destMax, src, true, count);
    ASSERT_EQ(path.copy(got.data() + destShift, destMax, src, count), wantRet);
    ASSERT_EQ(got, want);
}

TEST(StrCopyLong, EveryLengthAlignmentCountAndDestinationShift) {
    ForEachPath([](const Path& path) {
        std::vector<char> own(1200 + 64);
        for (size_t len : kLengths) {
            for (size_t align = 0; align < 64; align += 7) {
                char* const src = own.data() + align;
                FillSource(src, len);
                for (size_t count : {len - 1, len, len + 1, len / 2 + 40, size_t{2000}}) {
                    for (size_t destMax : {count + 1, len + 1, size_t{1500}}) {
                        for (size_t shift : {0, 1, 31}) {
                            SCOPED_TRACE(testing::Message() << "len " << len << " align " << align << " count " << count
                                                            << " destMax " << destMax << " shift " << shift);
                            ExpectLikeReference(path, src, destMax, count, shift);
                        }
                    }
                }
            }
        }
    });
}

// The source's terminator as the last byte before an unreadable page, or a
// run of count characters with no terminator up to it: the blocks read must
// stay in the readable page at every alignment of the run's start.
TEST(StrCopyLong, SourceEndingAtAnUnreadablePage) {
    GuardedPage guarded;
    ASSERT_TRUE(guarded.ok());
    char* const end = guarded.start + guarded.size;
    ForEachPath([&](const Path& path) {
        for (size_t len = 1; len <= 400; len += (len < 140 ? 1 : 13)) {
            SCOPED_TRACE(testing::Message() << "len " << len);
            char* const terminated = end - (len + 1);
            FillSource(terminated, len);
            ExpectLikeReference(path, terminated, len + 8, len, 3);
            ExpectLikeReference(path, terminated, len + 8, len + 1, 0);
            ExpectLikeReference(path, terminated, 2 * len + 2, 2 * len, 5);
            char* const unterminated = end - len;  // len characters, then the unreadable page
            std::memset(unterminated, 'u', len);
            ExpectLikeReference(path, unterminated, len + 1, len, 0);
            ExpectLikeReference(path, unterminated, len + 40, len, 33);
        }
    });
}

// Source and destination in one buffer: dest at offsets either side of src
// where the k + 1 characters overlap but the copy's n + 1 may not, and where
// neither does. The buffer as a whole must match the plain definition.
TEST(StrCopyLong, OverlapAroundTheCountAndTheLength) {
    std::vector<char> buffer(4096);
    for (size_t len : {100, 200, 300}) {
        const size_t at = 1500;
        for (size_t count : {len, len + 100}) {
            for (long shift :
                 {-static_cast<long>(count) - 2, -static_cast<long>(count) - 1, -static_cast<long>(len) - 2,
                  -static_cast<long>(len) - 1, -1L, 1L, static_cast<long>(len), static_cast<long>(len) + 1,
                  static_cast<long>(count), static_cast<long>(count) + 1, static_cast<long>(count) + 2}) {
                SCOPED_TRACE(testing::Message() << "len " << len << " count " << count << " shift " << shift);
                FillSource(buffer.data() + at, len);
                std::vector<char> want = buffer;
                const size_t destMax = count + 50;
                const int wantRet = ReferenceCopy(want.data() + at + shift, destMax, want.data() + at, true, count);
                ASSERT_EQ(strncpy_s(buffer.data() + at + shift, destMax, buffer.data() + at, count), wantRet);
                ASSERT_EQ(buffer, want);
            }
        }
    }
}

}  // namespace
