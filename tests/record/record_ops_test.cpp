// Operator-side writers: the read-modify-write cycle on real files, the
// semaphore balance on every path, concurrent writers, and failure safety.

#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kalibro/common/status.h"
#include "kalibro/kalibro.h"
#include "record/record_test_util.h"

namespace {

using record_test::Exists;
using record_test::ReadFile;
using record_test::TempDir;
using record_test::WriteFile;

int SemValue() {
    int v = -1;
    sem_getvalue(&VexaTfOp::Initializer::GetInstance().sem, &v);
    return v;
}

// The host initialises the semaphore once, with count one.
class RecordOps : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool done = false;
        if (!done) {
            ASSERT_EQ(sem_init(&VexaTfOp::Initializer::GetInstance().sem, 0, 1), 0);
            done = true;
        }
    }
    void SetUp() override { ASSERT_EQ(SemValue(), 1); }
    void TearDown() override { EXPECT_EQ(SemValue(), 1); }

    TempDir dir_;
    std::string path_ = dir_.File("record.txt");
};

const char kTwoLayers[] =
    "record {\n"
    "  key: \"conv1\"\n"
    "  value {\n"
    "    scale_d: 0.5\n"
    "    offset_d: 1\n"
    "    scale_w: 0.25\n"
    "    offset_w: 2\n"
    "    dst_type: \"INT8\"\n"
    "  }\n"
    "}\n"
    "prune_record {\n  mask: 1\n}\n"
    "record {\n"
    "  key: \"fc\"\n"
    "  value {\n"
    "    shift_bit: 4\n"
    "  }\n"
    "}\n";

const char kConv1[] =
    "record {\n"
    "  key: \"conv1\"\n"
    "  value {\n"
    "    scale_d: 0.5\n"
    "    offset_d: 1\n"
    "    scale_w: 0.25\n"
    "    offset_w: 2\n"
    "    dst_type: \"INT8\"\n"
    "  }\n"
    "}\n";
const char kFc[] =
    "record {\n"
    "  key: \"fc\"\n"
    "  value {\n"
    "    shift_bit: 4\n"
    "  }\n"
    "}\n";
const char kPrune[] = "prune_record {\n  mask: 1\n}\n";

// Every writer, called for one layer with fixed factors.
struct Writer {
    const char* name;
    std::function<int(const std::string& layer, const std::string& file)> call;
};

const float kScales[] = {0.5F, 0.1F, 2.0F};
const int kOffsets[] = {-1, 0, 3};
const int kClusters[] = {7, -7};
const int kShifts[] = {-1, 0, 5};

std::vector<Writer> AllWriters() {
    return {
        {"data", [](const std::string& l, const std::string& f) {
             return VexaTfOp::WriteDataToRecordFile(kScales, kOffsets, l, f, "INT4");
         }},
        {"balance", [](const std::string& l, const std::string& f) {
             return VexaTfOp::WriteTensorBalanceFactorToRecordFile(kScales, 2, l, f);
         }},
        {"weight", [](const std::string& l, const std::string& f) {
             return VexaTfOp::WriteWeightToRecordFile(kScales, kOffsets, 3, l, f);
         }},
        {"nuq", [](const std::string& l, const std::string& f) {
             return VexaTfOp::WriteNuqRecordToFile(kScales, kOffsets, kClusters, 3, 2, l, f);
         }},
        {"shift", [](const std::string& l, const std::string& f) {
             return VexaTfOp::WriteShiftNToRecordFile(kShifts, 3, l, f);
         }},
    };
}

TEST_F(RecordOps, SingletonIsOneObject) {
    EXPECT_EQ(&VexaTfOp::Initializer::GetInstance(), &VexaTfOp::Initializer::GetInstance());
    EXPECT_FALSE(VexaTfOp::Initializer::GetInstance().initialized);
}

TEST_F(RecordOps, MissingFileIsPathErrorAndNothingIsCreated) {
    for (const Writer& w : AllWriters()) {
        EXPECT_EQ(w.call("conv1", path_), RECORD_PATH_ERROR) << w.name;
        EXPECT_EQ(SemValue(), 1) << w.name;
        EXPECT_FALSE(Exists(path_)) << w.name;
    }
}

TEST_F(RecordOps, NewLayerGoesAfterRecordsAndBeforePruneBlocks) {
    const std::string newLayer = std::string("record {\n  key: \"new\"\n  value {\n");
    const std::string end = "  }\n}\n";
    const struct {
        const char* writer;
        std::string fields;  // the new record's value lines
    } expected[] = {
        {"data", "    scale_d: 0.5\n    offset_d: -1\n    dst_type: \"INT4\"\n"},
        {"balance", "    tensor_balance_factor: 0.5\n    tensor_balance_factor: 0.100000001\n"},
        {"weight",
         "    scale_w: 0.5\n    scale_w: 0.100000001\n    scale_w: 2\n    offset_w: -1\n    offset_w: 0\n"
         "    offset_w: 3\n"},
        {"nuq",
         "    scale_w: 0.5\n    scale_w: 0.100000001\n    scale_w: 2\n    offset_w: -1\n    offset_w: 0\n"
         "    offset_w: 3\n    cluster: 7\n    cluster: -7\n"},
    };
    std::vector<Writer> writers = AllWriters();
    for (size_t i = 0; i < 4; ++i) {
        WriteFile(path_, kTwoLayers);
        ASSERT_EQ(writers[i].call("new", path_), SUCCESS) << writers[i].name;
        EXPECT_EQ(ReadFile(path_), std::string(kConv1) + kFc + newLayer + expected[i].fields + end + kPrune)
            << expected[i].writer;
        EXPECT_EQ(SemValue(), 1);
    }
}

TEST_F(RecordOps, ExistingLayerChangesOnlyItsFields) {
    WriteFile(path_, kTwoLayers);
    ASSERT_EQ(VexaTfOp::WriteDataToRecordFile(kScales + 2, kOffsets + 2, "conv1", path_, "hide"), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteShiftNToRecordFile(kShifts, 3, "conv1", path_), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteWeightToRecordFile(kScales, kOffsets, 1, "fc", path_), SUCCESS);
    EXPECT_EQ(ReadFile(path_),
              "record {\n"
              "  key: \"conv1\"\n"
              "  value {\n"
              "    scale_d: 2\n"
              "    offset_d: 3\n"
              "    scale_w: 0.25\n"
              "    offset_w: 2\n"
              "    shift_bit: 18446744073709551615\n"
              "    shift_bit: 0\n"
              "    shift_bit: 5\n"
              "    dst_type: \"INT8\"\n"
              "  }\n"
              "}\n"
              "record {\n"
              "  key: \"fc\"\n"
              "  value {\n"
              "    scale_w: 0.5\n"
              "    offset_w: -1\n"
              "    shift_bit: 4\n"
              "  }\n"
              "}\n" +
                  std::string(kPrune));
}

TEST_F(RecordOps, DuplicateKeyChangesFirstRecordOnly) {
    WriteFile(path_, "record { key: \"a\" value { offset_d: 1 } }\nrecord { key: \"a\" value { offset_d: 2 } }\n");
    const float s = 4.0F;
    const int o = 9;
    ASSERT_EQ(VexaTfOp::WriteDataToRecordFile(&s, &o, "a", path_, "INT8"), SUCCESS);
    EXPECT_EQ(ReadFile(path_),
              "record {\n  key: \"a\"\n  value {\n    scale_d: 4\n    offset_d: 9\n  }\n}\n"
              "record {\n  key: \"a\"\n  value {\n    offset_d: 2\n  }\n}\n");
}

TEST_F(RecordOps, DstTypeOnlyForNewRecordsAndNeverHide) {
    WriteFile(path_, "");
    const float s = 1.0F;
    const int o = 0;
    ASSERT_EQ(VexaTfOp::WriteDataToRecordFile(&s, &o, "hidden", path_, "hide"), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteDataToRecordFile(&s, &o, "empty", path_, ""), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteDataToRecordFile(&s, &o, "typed", path_, "INT16"), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteDataToRecordFile(&s, &o, "typed", path_, "INT8"), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteDataToRecordFile(&s, &o, "hidden", path_, "INT8"), SUCCESS);
    const std::string body = "    scale_d: 1\n    offset_d: 0\n";
    EXPECT_EQ(ReadFile(path_),
              "record {\n  key: \"hidden\"\n  value {\n" + body + "  }\n}\n" +
                  "record {\n  key: \"empty\"\n  value {\n" + body + "  }\n}\n" +
                  "record {\n  key: \"typed\"\n  value {\n" + body + "    dst_type: \"INT16\"\n  }\n}\n");
}

TEST_F(RecordOps, CountsOfZeroRemoveTheFields) {
    WriteFile(path_,
              "record { key: \"a\" value { scale_d: 1 scale_w: 1 offset_w: 2 cluster: 3 shift_bit: 4 "
              "tensor_balance_factor: 5 } }\n");
    ASSERT_EQ(VexaTfOp::WriteWeightToRecordFile(nullptr, nullptr, 0, "a", path_), SUCCESS);
    EXPECT_EQ(ReadFile(path_),
              "record {\n  key: \"a\"\n  value {\n    scale_d: 1\n    shift_bit: 4\n    cluster: 3\n"
              "    tensor_balance_factor: 5\n  }\n}\n");
    ASSERT_EQ(VexaTfOp::WriteNuqRecordToFile(nullptr, nullptr, nullptr, -1, 0, "a", path_), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteShiftNToRecordFile(nullptr, 0, "a", path_), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteTensorBalanceFactorToRecordFile(nullptr, -3, "a", path_), SUCCESS);
    EXPECT_EQ(ReadFile(path_), "record {\n  key: \"a\"\n  value {\n    scale_d: 1\n  }\n}\n");
    // A new layer given nothing but its key is written with its key only.
    ASSERT_EQ(VexaTfOp::WriteTensorBalanceFactorToRecordFile(nullptr, 0, "b", path_), SUCCESS);
    EXPECT_EQ(ReadFile(path_),
              "record {\n  key: \"a\"\n  value {\n    scale_d: 1\n  }\n}\nrecord {\n  key: \"b\"\n}\n");
}

TEST_F(RecordOps, ShiftForMissingLayerRewritesCanonically) {
    const std::string messy = "prune_record { p }\nrecord{key:\"a\" value{scale_d:0.1}}";
    WriteFile(path_, messy);
    ASSERT_EQ(VexaTfOp::WriteShiftNToRecordFile(kShifts, 3, "missing", path_), SUCCESS);
    EXPECT_EQ(ReadFile(path_),
              "record {\n  key: \"a\"\n  value {\n    scale_d: 0.100000001\n  }\n}\nprune_record { p }\n");
}

TEST_F(RecordOps, UnreadableOrUnknownContentLeavesFileUntouched) {
    const std::string patched =
        "record {\n  key: \"conv1\"\n  value {\n    op_data_type: 'int8'\n    scale_d: 1\n  }\n}\n";
    const std::string malformed = "record {\n  key: \"conv1\"\n  value {\n    scale_d: 1\n";
    const struct {
        const char* what;
        std::string text;
        int status;
    } cases[] = {
        {"op_data_type line", patched, UNKNOWN_KEY_ERROR},
        {"unbalanced braces", malformed, INVALID_DATA_ERROR},
    };
    for (const auto& c : cases) {
        for (const Writer& w : AllWriters()) {
            WriteFile(path_, c.text);
            testing::internal::CaptureStdout();
            EXPECT_EQ(w.call("conv1", path_), c.status) << c.what << " / " << w.name;
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << w.name;
            EXPECT_EQ(ReadFile(path_), c.text) << c.what << " / " << w.name;
            EXPECT_EQ(SemValue(), 1) << w.name;
        }
    }
    // A path that resolves but cannot be read is not replaced.
    for (const Writer& w : AllWriters()) {
        EXPECT_EQ(w.call("conv1", dir_.path()), RECORD_OPEN_ERROR) << w.name;
        EXPECT_EQ(SemValue(), 1) << w.name;
    }
}

TEST_F(RecordOps, NullFactorsAreRejectedWithoutTouchingAnything) {
    WriteFile(path_, kTwoLayers);
    const float s = 1.0F;
    const int o = 1;
    EXPECT_EQ(VexaTfOp::WriteDataToRecordFile(nullptr, &o, "conv1", path_, ""), INVALID_DATA_ERROR);
    EXPECT_EQ(VexaTfOp::WriteDataToRecordFile(&s, nullptr, "conv1", path_, ""), INVALID_DATA_ERROR);
    EXPECT_EQ(VexaTfOp::WriteTensorBalanceFactorToRecordFile(nullptr, 1, "conv1", path_), INVALID_DATA_ERROR);
    EXPECT_EQ(VexaTfOp::WriteWeightToRecordFile(&s, nullptr, 1, "conv1", path_), INVALID_DATA_ERROR);
    EXPECT_EQ(VexaTfOp::WriteNuqRecordToFile(&s, &o, nullptr, 1, 1, "conv1", path_), INVALID_DATA_ERROR);
    EXPECT_EQ(VexaTfOp::WriteShiftNToRecordFile(nullptr, 2, "conv1", path_), INVALID_DATA_ERROR);
    EXPECT_EQ(ReadFile(path_), kTwoLayers);
}

TEST_F(RecordOps, FailedWriteKeepsOldFile) {
    WriteFile(path_, kTwoLayers);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved;
    lim.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::vector<int> results;
    for (const Writer& w : AllWriters()) {
        results.push_back(w.call("conv1", path_));
        results.push_back(SemValue());
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    for (size_t i = 0; i < results.size(); i += 2) {
        EXPECT_EQ(results[i], RECORD_OPEN_ERROR) << i / 2;
        EXPECT_EQ(results[i + 1], 1) << i / 2;
    }
    EXPECT_EQ(ReadFile(path_), kTwoLayers);
    EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"record.txt"});
}

TEST_F(RecordOps, WriterWaitsForTheSemaphore) {
    WriteFile(path_, "");
    sem_t* sem = &VexaTfOp::Initializer::GetInstance().sem;
    ASSERT_EQ(sem_wait(sem), 0);  // the host holds it around some other call
    std::atomic<bool> done{false};
    std::atomic<int> status{-1};
    std::thread writer([&] {
        const float s = 1.0F;
        const int o = 0;
        status = VexaTfOp::WriteDataToRecordFile(&s, &o, "late", path_, "hide");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(ReadFile(path_), "");
    ASSERT_EQ(sem_post(sem), 0);
    writer.join();
    EXPECT_EQ(status.load(), SUCCESS);
    EXPECT_EQ(ReadFile(path_), "record {\n  key: \"late\"\n  value {\n    scale_d: 1\n    offset_d: 0\n  }\n}\n");
}

TEST_F(RecordOps, ConcurrentWritersLoseNoUpdate) {
    WriteFile(path_, "prune_record {}\n");
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string layer = "layer" + std::to_string(t);
            for (int r = 0; r < kRounds; ++r) {
                const float scale = static_cast<float>(t * 100 + r);
                const int offset = r;
                const int shift[] = {t, r};
                const float ws[] = {scale, -scale};
                const int wo[] = {r, -r};
                if (VexaTfOp::WriteDataToRecordFile(&scale, &offset, layer, path_, "hide") != SUCCESS ||
                    VexaTfOp::WriteWeightToRecordFile(ws, wo, 2, layer, path_) != SUCCESS ||
                    VexaTfOp::WriteShiftNToRecordFile(shift, 2, layer, path_) != SUCCESS) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    vexa_tf::InnerData data("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
    ASSERT_EQ(vexa_tf::ParseRecordFile(path_, data), SUCCESS);
    ASSERT_EQ(data.records.size(), static_cast<size_t>(kThreads));
    ASSERT_EQ(data.pruneRecords.size(), 1U);
    for (const auto& record : data.records) {
        auto* key = static_cast<vexa_tf::StringData*>(record->FindChild("key"));
        const int t = key->value.back() - '0';
        const int r = kRounds - 1;
        const float scale = static_cast<float>(t * 100 + r);
        std::string expected = "record {\n  key: \"layer" + std::to_string(t) + "\"\n  value {\n";
        expected += "    scale_d: " + std::to_string(t * 100 + r) + "\n";
        expected += "    offset_d: " + std::to_string(r) + "\n";
        expected += "    scale_w: " + std::to_string(t * 100 + r) + "\n";
        expected += "    scale_w: " + std::string(scale == 0.0F ? "-0" : "-" + std::to_string(t * 100 + r)) + "\n";
        expected += "    offset_w: " + std::to_string(r) + "\n";
        expected += "    offset_w: " + std::to_string(-r) + "\n";
        expected += "    shift_bit: " + std::to_string(t) + "\n";
        expected += "    shift_bit: " + std::to_string(r) + "\n";
        expected += "  }\n}\n";
        EXPECT_EQ(record->Dump(), expected);
    }
}

TEST(RecordOpsHelpers, ConvertLayerName) {
    const struct {
        const char* name;
        const char* from;
        const char* to;
        const char* result;
    } cases[] = {
        {"a/b/c", "/", "//", "a//b//c"},  // inserted text holds `from`: not rescanned
        {"aaa", "a", "aa", "aaaaaa"},
        {"abcabc", "bc", "", "aa"},
        {"conv", "x", "y", "conv"},
        {"conv", "", "y", "conv"},  // empty pattern: unchanged
        {"", "a", "b", ""},
        {"a.b", "a.b", "c", "c"},
    };
    for (const auto& c : cases) {
        std::string name = c.name;
        VexaTfOp::ConvertLayerName(name, c.from, c.to);
        EXPECT_EQ(name, c.result) << c.name << " " << c.from << " " << c.to;
    }
}

TEST(RecordOpsHelpers, AddScaleOffsetClusterReplacesLists) {
    vexa_tf::ValueData value("value", vexa_tf::FIELD_MESSAGE, 1);
    ASSERT_EQ(value.Init(), SUCCESS);
    value.AddScaleW(9.0F);
    value.AddOffsetW(9);
    const float s[] = {1.0F, 2.0F};
    const int o[] = {3, 4};
    const int c[] = {5};
    VexaTfOp::AddScaleOffsetCluster(value, s, o, c, 2, 1);
    EXPECT_EQ(value.Dump(),
              "  value {\n    scale_w: 1\n    scale_w: 2\n    offset_w: 3\n    offset_w: 4\n    cluster: 5\n  }\n");
    VexaTfOp::AddScaleOffsetCluster(value, s, o, c, 0, -1);
    EXPECT_EQ(value.Dump(), "");  // the setters mark the fields, not the block
}

}  // namespace
