// strncpy_s for strings longer than its inline scan, on every instruction set
// this machine has (the library's sources are built into this test, so the
// instruction set can be forced): where the count cannot fail, the vector
// path copies while it scans, and must still write exactly dest[0, n], read
// no block that holds none of the string, and leave overlapping or too-long
// cases to the plain path.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "checkedc/checkedc.h"
#include "checkedc/strprintf/str_copy_support.h"
#include "support/isa.h"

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

// One call against the plain definition, with guard bytes after dest.
void ExpectLikeReference(char* src, size_t destMax, size_t count, size_t destShift) {
    std::vector<char> got(destShift + destMax + 64, 'Z');
    std::vector<char> want = got;
    const int wantRet = ReferenceCopy(want.data() + destShift, destMax, src, true, count);
    ASSERT_EQ(strncpy_s(got.data() + destShift, destMax, src, count), wantRet);
    ASSERT_EQ(got, want);
}

TEST(StrCopyLong, EveryLengthAlignmentCountAndDestinationShift) {
    kalibro_test::ForEachIsa([](util::internal::Isa) {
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
                            ExpectLikeReference(src, destMax, count, shift);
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
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        for (size_t len = 1; len <= 400; len += (len < 140 ? 1 : 13)) {
            SCOPED_TRACE(testing::Message() << "len " << len);
            char* const terminated = end - (len + 1);
            FillSource(terminated, len);
            ExpectLikeReference(terminated, len + 8, len, 3);
            ExpectLikeReference(terminated, len + 8, len + 1, 0);
            ExpectLikeReference(terminated, 2 * len + 2, 2 * len, 5);
            char* const unterminated = end - len;  // len characters, then the unreadable page
            std::memset(unterminated, 'u', len);
            ExpectLikeReference(unterminated, len + 1, len, 0);
            ExpectLikeReference(unterminated, len + 40, len, 33);
        }
    });
}

// Source and destination in one buffer: dest at offsets either side of src
// where the k + 1 characters overlap but the copy's n + 1 may not, and where
// neither does. The buffer as a whole must match the plain definition.
TEST(StrCopyLong, OverlapAroundTheCountAndTheLength) {
    kalibro_test::ForEachIsa([](util::internal::Isa) {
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
    });
}

}  // namespace
