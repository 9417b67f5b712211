/*
 * Pins the file format of the tensor dump and its behaviour on failure, plus the functor that
 * copies raw elements. A typed dump is a float type code, the requested shape entries as floats,
 * then the elements in native byte order; the tests rebuild those bytes with Header and Bytes and
 * compare whole files. The functor's status stays SUCCESS even when a dump fails, so the failure
 * tests capture the log lines and look for leftover files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kalibro/kalibro.h"
#include "record/record_test_util.h"
#include "support/test_support.h"

namespace {

using kalibro_test::OutputCapture;
using record_test::Exists;
using record_test::FileSizeLimit;
using record_test::ReadFile;
using record_test::TempDir;

template <typename T>
using Dump = vexa_tf::DumpFunctor<util::ThreadPoolDevice, T>;

// The bytes of a sequence of values, in native order.
template <typename T>
std::string Bytes(const std::vector<T>& values) {
    // The explicit length keeps zero bytes in the string, where a plain C-string conversion would
    // stop at the first one.
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// Takes 4 bytes for the code and 4 for each shape entry, so {1, 3} gives 12 bytes. The codes
// expected below are 0 for float, 1 for double, 2 for int and 3 for unsigned short.
std::string Header(float code, const std::vector<float>& shape) {
    std::vector<float> h{code};
    h.insert(h.end(), shape.begin(), shape.end());
    return Bytes(h);
}

TEST(DumpName, ConcatenatesDirectoryNameAndBatch) {
    // The parts are joined without tidying the path: an empty directory still gets its slash, and
    // a trailing slash is doubled. The last case would show -1 if the batch were printed as a
    // signed 32-bit number.
    EXPECT_EQ("/tmp/d/conv1_batch7.bin", VexaCommon::ConcatName("/tmp/d", "conv1", 7u));
    EXPECT_EQ("/conv1_batch0.bin", VexaCommon::ConcatName("", "conv1", 0u));
    EXPECT_EQ("d//x_batch4294967295.bin", VexaCommon::ConcatName("d/", "x", 4294967295u));
}

// ---------------------------------------------------------------- layouts

TEST(DumpLayout, EachTypeWritesItsCodeTheShapeAndTheRawElements) {
    TempDir dir;
    OutputCapture out;
    {
        // 3 floats, shape {1, 3}: 4 + 8 + 12 = 24 bytes.
        const std::vector<float> data = {1.5f, -2.0f, 3.25f};
        EXPECT_EQ(SUCCESS, Dump<float>()(data.data(), 3, {dir.path(), "f", 7, {1, 3}, 2}));
        const std::string file = ReadFile(dir.File("f_batch7.bin"));
        EXPECT_EQ(24u, file.size());
        EXPECT_EQ(Header(0.0f, {1, 3}) + Bytes(data), file);
    }
    {
        // 2 doubles, no shape: the code 1.0 and 16 bytes.
        const std::vector<double> data = {0.1, -1e300};
        EXPECT_EQ(SUCCESS, Dump<double>()(data.data(), 2, {dir.path(), "d", 0, {}, 0}));
        const std::string file = ReadFile(dir.File("d_batch0.bin"));
        EXPECT_EQ(20u, file.size());
        EXPECT_EQ(Header(1.0f, {}) + Bytes(data), file);
    }
    {
        const std::vector<int> data = {-1, 2147483647, 0};
        EXPECT_EQ(SUCCESS, Dump<int>()(data.data(), 3, {dir.path(), "i", 1, {3}, 1}));
        EXPECT_EQ(Header(2.0f, {3}) + Bytes(data), ReadFile(dir.File("i_batch1.bin")));
    }
    {
        // 2 bytes per element; only the first shapeSize entries are written.
        const std::vector<unsigned short> data = {0x3C00, 0xFFFF, 0x0001};
        // The header takes 4 + 2 * 4 = 12 bytes and the elements 3 * 2 = 6. The written shape 4 x
        // 3 does not match the 3 elements, and the dump accepts that.
        EXPECT_EQ(SUCCESS, Dump<unsigned short>()(data.data(), 3, {dir.path(), "h", 2, {4, 3, 2, 1}, 2}));
        const std::string file = ReadFile(dir.File("h_batch2.bin"));
        EXPECT_EQ(12u + 6u, file.size());
        EXPECT_EQ(Header(3.0f, {4, 3}) + Bytes(data), file);
    }
    {
        // Length 0: the header alone.
        EXPECT_EQ(SUCCESS, Dump<float>()(nullptr, 0, {dir.path(), "empty", 3, {5}, 1}));
        // A null pointer is accepted with length 0, and the file holds just the 8 header bytes.
        EXPECT_EQ(Header(0.0f, {5}), ReadFile(dir.File("empty_batch3.bin")));
    }
    // One capture spans all the blocks above, so a message from any of them fails here.
    EXPECT_EQ("", out.Lines());
}

TEST(DumpLayout, LargeTensorReadsBackByteForByteAndOverwritesALongerFile) {
    TempDir dir;
    // Must equal the name the functor builds from "big" and batch 9, or the old file would not be
    // the one overwritten.
    const std::string path = dir.File("big_batch9.bin");
    // The new dump has 12 + 1000003 * 4 = 4000024 bytes, so without truncation 999976 of the old
    // bytes would remain at the end.
    record_test::WriteFile(path, std::string(5000000, 'x'));
    std::vector<float> data(1000003);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<float>(i) * 0.37f - 11.0f;
    EXPECT_EQ(SUCCESS,
              Dump<float>()(data.data(), static_cast<unsigned>(data.size()), {dir.path(), "big", 9, {7, 3}, 2}));
    EXPECT_EQ(Header(0.0f, {7, 3}) + Bytes(data), ReadFile(path));
}

TEST(DumpLayout, DumpDataWritesTheShapeItIsGiven) {
    TempDir dir;
    const std::vector<int> data = {4, 5};
    // DumpData adds no type code: shapeSize 1 takes the 9 and leaves out the 8, for 4 + 8 = 12
    // bytes. DumpDataWithType puts the code in front.
    VexaCommon::DumpData(data.data(), 2, {dir.File("raw.bin"), {9.0f, 8.0f}, 1});
    EXPECT_EQ(Bytes(std::vector<float>{9.0f}) + Bytes(data), ReadFile(dir.File("raw.bin")));
    VexaCommon::DumpDataWithType(data.data(), 1, {dir.File("typed.bin"), {9.0f}, 1});
    EXPECT_EQ(Header(2.0f, {9.0f}) + Bytes(std::vector<int>{4}), ReadFile(dir.File("typed.bin")));
}

TEST(CopyData, CopiesEveryTypeAndReturnsSuccess) {
    const std::vector<float> f = {1.5f, -0.0f};
    std::vector<float> fo(3, 9.0f);
    EXPECT_EQ(SUCCESS, (vexa_tf::CopyDataFunctor<util::ThreadPoolDevice, float>()(f.data(), 2, fo.data())));
    // Compared as bytes because -0.0f == 0.0f, so a lost sign would pass a comparison by value.
    // The third element must keep its 9, as the count is 2.
    EXPECT_EQ(Bytes(std::vector<float>{1.5f, -0.0f, 9.0f}), Bytes(fo));
    const std::vector<double> d = {2.5};
    std::vector<double> dout(1);
    EXPECT_EQ(SUCCESS, (vexa_tf::CopyDataFunctor<util::ThreadPoolDevice, double>()(d.data(), 1, dout.data())));
    EXPECT_EQ(d, dout);
    const std::vector<int> i = {-3, 4};
    std::vector<int> io(2);
    EXPECT_EQ(SUCCESS, (vexa_tf::CopyDataFunctor<util::ThreadPoolDevice, int>()(i.data(), 2, io.data())));
    EXPECT_EQ(i, io);
    const std::vector<unsigned short> h = {0x3C00};
    std::vector<unsigned short> ho(1);
    EXPECT_EQ(SUCCESS, (vexa_tf::CopyDataFunctor<util::ThreadPoolDevice, unsigned short>()(h.data(), 1, ho.data())));
    EXPECT_EQ(h, ho);
    EXPECT_EQ(SUCCESS, (vexa_tf::CopyDataFunctor<util::ThreadPoolDevice, int>()(nullptr, 0, nullptr)));
}

// ---------------------------------------------------------------- failures

TEST(DumpFailure, MissingDirectoryReportsTheOpenAndCreatesNothing) {
    TempDir dir;
    const float v = 1.0f;
    OutputCapture out;
    // The directory is never created, so the open fails; the caller still gets SUCCESS and the log
    // line is the sole sign of the failure.
    EXPECT_EQ(SUCCESS, Dump<float>()(&v, 1, {dir.File("missing"), "t", 0, {1}, 1}));
    EXPECT_EQ("[ERROR][DumpData][N] VexaCommon::dump_data write outShape fail to open file.\n", out.Lines());
    EXPECT_TRUE(dir.Entries().empty());
}

TEST(DumpFailure, ShapeSizeBeyondTheShapeWritesNothing) {
    TempDir dir;
    const float v = 1.0f;
    OutputCapture out;
    // With the type code inserted the writer sees 4 entries asked of 3.
    EXPECT_EQ(SUCCESS, Dump<float>()(&v, 1, {dir.path(), "t", 0, {1, 2}, 3}));
    // Called directly, so no code is inserted and the message shows the numbers as given. Adding 1
    // to this size in 32 bits would wrap to 0.
    VexaCommon::DumpData(&v, 1, {dir.File("raw.bin"), {}, 4294967295u});
    EXPECT_EQ(
        "[ERROR][DumpData][N] VexaCommon::dump_data shapeSize: 4 exceeds the 3 shape entries, nothing written.\n"
        "[ERROR][DumpData][N] VexaCommon::dump_data shapeSize: 4294967295 exceeds the 0 shape entries, nothing "
        "written.\n",
        out.Lines());
    EXPECT_TRUE(dir.Entries().empty());
}

TEST(DumpFailure, NegativeLengthWritesNothing) {
    TempDir dir;
    const float v = 1.0f;
    OutputCapture out;
    // The empty shape with size 0 is valid, which leaves the negative length as the one thing to
    // reject.
    VexaCommon::DumpDataWithType(&v, -1, {dir.File("neg.bin"), {}, 0});
    EXPECT_EQ("[ERROR][DumpData][N] VexaCommon::dump_data length: -1 is negative, nothing written.\n", out.Lines());
    EXPECT_TRUE(dir.Entries().empty());
}

// A file-size limit makes write fail part-way (EFBIG) on any file system.
TEST(DumpFailure, FailedWritesRemoveTheIncompleteFile) {
    TempDir dir;
    const std::vector<float> data(1000, 2.0f);
    const std::string dataFile = dir.File("data_batch1.bin");
    const std::string headerFile = dir.File("header_batch1.bin");
    std::string lines;
    {
        OutputCapture out;
        {
            // Above what the captured output needs, below each dump.
            FileSizeLimit limit(1000);
            // The two dumps fail at different stages under the 1000-byte limit. Here the 12 header
            // bytes fit and the 4000 data bytes do not; the second dump has 301 header floats,
            // 1204 bytes, and already fails in the shape.
            EXPECT_EQ(SUCCESS, Dump<float>()(data.data(), 1000, {dir.path(), "data", 1, {10, 100}, 2}));
            EXPECT_EQ(SUCCESS,
                      Dump<float>()(data.data(), 1000, {dir.path(), "header", 1, std::vector<float>(300, 1), 300}));
        }
        // Read once the limit's block has ended but while the capture is still alive; the string
        // is declared outside both so that it can be compared afterwards.
        lines = out.Lines();
    }
    EXPECT_EQ("[ERROR][DumpData][N] VexaCommon::dump_data write outData fail to write file " + dataFile +
                  ".\n"
                  "[ERROR][DumpData][N] VexaCommon::dump_data write outShape fail to write file " +
                  headerFile + ".\n",
              lines);
    EXPECT_TRUE(dir.Entries().empty());
    // The same dump without the limit succeeds.
    EXPECT_EQ(SUCCESS, Dump<float>()(data.data(), 1000, {dir.path(), "data", 1, {10, 100}, 2}));
    EXPECT_EQ(Header(0.0f, {10, 100}) + Bytes(data), ReadFile(dataFile));
}

TEST(DumpFailure, AFullDeviceIsReportedButNeverRemoved) {
    struct stat st {};
    // The test needs a character device that refuses writes as if the disk were full, so it is
    // skipped where there is none.
    if (::stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) {
        GTEST_SKIP() << "no /dev/full";
    }
    const float v = 1.0f;
    OutputCapture out;
    VexaCommon::DumpData(&v, 1, {"/dev/full", {3.0f}, 1});
    EXPECT_EQ("[ERROR][DumpData][N] VexaCommon::dump_data write outShape fail to write file /dev/full.\n", out.Lines());
    // Incomplete files are removed after a failed write, but a device node must be exempt:
    // deleting it would affect other programs on the system.
    EXPECT_TRUE(Exists("/dev/full"));
}

}  // namespace
