// Operator-side writers: the read-modify-write cycle on real files, the
// semaphore balance on every path, concurrent writers, and failure safety.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kalibro/common/status.h"
#include "kalibro/kalibro.h"
#include "record/record_test_util.h"
#include "support/test_support.h"

namespace {

using record_test::Exists;
using record_test::ReadFile;
using record_test::TempDir;
using record_test::WriteFile;

// Runs the five record-file writers on real files in a temporary directory and compares the
// complete file text afterwards. A write reads the file into a record tree, changes one layer and
// puts the text back, under two guards: the semaphore in the Initializer singleton between
// threads, and a flock on the record file between processes. The fixture expects that semaphore at
// one before and after each test, so a path that forgets to post it is noticed. AllWriters lets
// one loop send the same input through all five. Further cases hold a guard, run threads or forked
// processes, or pass names the format cannot carry.
int SemValue() {
    int v = -1;
    sem_getvalue(&VexaTfOp::Initializer::GetInstance().sem, &v);
    return v;
}

// The host initialises the semaphore once, with count one.
class RecordOps : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // A static flag, because the suite setup runs again when the tests are repeated within one
        // process, and initialising a semaphore that is already initialised is undefined.
        static bool done = false;
        if (!done) {
            // The middle argument 0 keeps the semaphore private to this process, so it cannot
            // order writers in different processes.
            ASSERT_EQ(sem_init(&VexaTfOp::Initializer::GetInstance().sem, 0, 1), 0);
            done = true;
        }
    }
    // With a count of zero the first writer would block for good. The fatal assertion makes the
    // test body be skipped, so the run reports a failure and does not hang.
    void SetUp() override { ASSERT_EQ(SemValue(), 1); }
    void TearDown() override { EXPECT_EQ(SemValue(), 1); }

    TempDir dir_;
    // Must stay below dir_: members are initialised in declaration order, and this path is built
    // from the directory. The file does not exist until a test writes it.
    std::string path_ = dir_.File("record.txt");
};

// The prune block stands between the two records on purpose of the checks below: a rewrite moves
// it behind all records, so the expected files are put together from kConv1, kFc and kPrune in
// that new order.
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
    const char* function;  // the name its error lines report
    std::function<int(const std::string& layer, const std::string& file)> call;
};

// 0.5 and 2 print as they stand, while 0.1 comes back as 0.100000001. Writers take a pointer and,
// where they need one, a count, so a test can pass kScales + 2 to hand over the single value 2.
const float kScales[] = {0.5F, 0.1F, 2.0F};
const int kOffsets[] = {-1, 0, 3};
const int kClusters[] = {7, -7};
// The shift list is unsigned with 64 bits, so -1 ends up in the file as 18446744073709551615.
const int kShifts[] = {-1, 0, 5};

// The order is relied on: one test walks the first four by index beside its own table of expected
// fields. Shift stands last because it adds no record for an unknown layer.
std::vector<Writer> AllWriters() {
    return {
        {"data", "WriteDataToRecordFile",
         [](const std::string& l, const std::string& f) {
             return VexaTfOp::WriteDataToRecordFile(kScales, kOffsets, l, f, "INT4");
         }},
        {"balance", "WriteTensorBalanceFactorToRecordFile",
         [](const std::string& l, const std::string& f) {
             return VexaTfOp::WriteTensorBalanceFactorToRecordFile(kScales, 2, l, f);
         }},
        {"weight", "WriteWeightToRecordFile",
         [](const std::string& l, const std::string& f) {
             return VexaTfOp::WriteWeightToRecordFile(kScales, kOffsets, 3, l, f);
         }},
        {"nuq", "WriteNuqRecordToFile",
         [](const std::string& l, const std::string& f) {
             return VexaTfOp::WriteNuqRecordToFile(kScales, kOffsets, kClusters, 3, 2, l, f);
         }},
        {"shift", "WriteShiftNToRecordFile",
         [](const std::string& l, const std::string& f) {
             return VexaTfOp::WriteShiftNToRecordFile(kShifts, 3, l, f);
         }},
    };
}

TEST_F(RecordOps, SingletonIsOneObject) {
    EXPECT_EQ(&VexaTfOp::Initializer::GetInstance(), &VexaTfOp::Initializer::GetInstance());
    // The suite setup works on sem alone and does not touch this flag.
    EXPECT_FALSE(VexaTfOp::Initializer::GetInstance().initialized);
}

TEST_F(RecordOps, MissingFileIsPathErrorAndNothingIsCreated) {
    for (const Writer& w : AllWriters()) {
        EXPECT_EQ(w.call("conv1", path_), RECORD_PATH_ERROR) << w.name;
        // Checked after each writer and not just in TearDown, so a missing post is reported under
        // the name of its writer before the next call would block on it.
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
    // Stops at four because shift creates no record; its case for an unknown layer has a test of
    // its own. The file is written afresh each round, so the new layers do not pile up.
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
    // The offsets into the arrays select 2 and 3. The layer exists already, so the last argument
    // has no effect and the stored INT8 stays.
    ASSERT_EQ(VexaTfOp::WriteDataToRecordFile(kScales + 2, kOffsets + 2, "conv1", path_, "hide"), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteShiftNToRecordFile(kShifts, 3, "conv1", path_), SUCCESS);
    // A count of 1 takes just 0.5 and -1. The fc record had no weights before; they land ahead of
    // its shift_bit because fields are printed in their fixed order.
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
    // Both records are given on one line each. The rewrite brings both into the canonical layout,
    // also the second one, whose values stay as they were.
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
    // The word "hide" and an empty string both leave dst_type out of a new record.
    ASSERT_EQ(VexaTfOp::WriteDataToRecordFile(&s, &o, "hidden", path_, "hide"), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteDataToRecordFile(&s, &o, "empty", path_, ""), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteDataToRecordFile(&s, &o, "typed", path_, "INT16"), SUCCESS);
    // This call finds the record made just before, so INT16 stays and INT8 is ignored. The next
    // call shows the same for a record created without the field: it does not gain one later.
    ASSERT_EQ(VexaTfOp::WriteDataToRecordFile(&s, &o, "typed", path_, "INT8"), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteDataToRecordFile(&s, &o, "hidden", path_, "INT8"), SUCCESS);
    const std::string body = "    scale_d: 1\n    offset_d: 0\n";
    EXPECT_EQ(ReadFile(path_), "record {\n  key: \"hidden\"\n  value {\n" + body + "  }\n}\n" +
                                   "record {\n  key: \"empty\"\n  value {\n" + body + "  }\n}\n" +
                                   "record {\n  key: \"typed\"\n  value {\n" + body +
                                   "    dst_type: \"INT16\"\n  }\n}\n");
}

TEST_F(RecordOps, CountsOfZeroRemoveTheFields) {
    WriteFile(path_,
              "record { key: \"a\" value { scale_d: 1 scale_w: 1 offset_w: 2 cluster: 3 shift_bit: 4 "
              "tensor_balance_factor: 5 } }\n");
    // With a count of 0 nothing is read through the pointers, so null is accepted, and the two
    // weight lists are cleared. The rewrite also puts shift_bit ahead of cluster, the reverse of
    // the input.
    ASSERT_EQ(VexaTfOp::WriteWeightToRecordFile(nullptr, nullptr, 0, "a", path_), SUCCESS);
    EXPECT_EQ(ReadFile(path_),
              "record {\n  key: \"a\"\n  value {\n    scale_d: 1\n    shift_bit: 4\n    cluster: 3\n"
              "    tensor_balance_factor: 5\n  }\n}\n");
    // A negative count acts like 0.
    ASSERT_EQ(VexaTfOp::WriteNuqRecordToFile(nullptr, nullptr, nullptr, -1, 0, "a", path_), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteShiftNToRecordFile(nullptr, 0, "a", path_), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteTensorBalanceFactorToRecordFile(nullptr, -3, "a", path_), SUCCESS);
    // Only scale_d is left, because none of the writers called here sets or clears it.
    EXPECT_EQ(ReadFile(path_), "record {\n  key: \"a\"\n  value {\n    scale_d: 1\n  }\n}\n");
    // A new layer given nothing but its key is written with its key only.
    ASSERT_EQ(VexaTfOp::WriteTensorBalanceFactorToRecordFile(nullptr, 0, "b", path_), SUCCESS);
    EXPECT_EQ(ReadFile(path_),
              "record {\n  key: \"a\"\n  value {\n    scale_d: 1\n  }\n}\nrecord {\n  key: \"b\"\n}\n");
}

TEST_F(RecordOps, ShiftForMissingLayerRewritesCanonically) {
    const std::string messy = "prune_record { p }\nrecord{key:\"a\" value{scale_d:0.1}}";
    WriteFile(path_, messy);
    // The call succeeds without adding a record, yet the file is still rewritten: the record moves
    // ahead of the prune block, the spacing becomes canonical and 0.1 turns into 0.100000001. The
    // inside of the prune block is kept as given.
    ASSERT_EQ(VexaTfOp::WriteShiftNToRecordFile(kShifts, 3, "missing", path_), SUCCESS);
    EXPECT_EQ(ReadFile(path_),
              "record {\n  key: \"a\"\n  value {\n    scale_d: 0.100000001\n  }\n}\nprune_record { p }\n");
}

TEST_F(RecordOps, UnreadableOrUnknownContentLeavesFileUntouched) {
    // op_data_type is none of the nine value fields. The file is refused as a whole, since a
    // rewrite from the tree could not give that line back.
    const std::string patched =
        "record {\n  key: \"conv1\"\n  value {\n    op_data_type: 'int8'\n    scale_d: 1\n  }\n}\n";
    // Ends with both the value block and the record still open.
    const std::string malformed = "record {\n  key: \"conv1\"\n  value {\n    scale_d: 1\n";
    const struct {
        const char* what;
        std::string text;
        int status;
    } cases[] = {
        {"op_data_type line", patched, UNKNOWN_KEY_ERROR},
        {"unbalanced braces", malformed, INVALID_DATA_ERROR},
        // Text the writer could not give back the same way.
        {"prune block given as a lone closing brace", "prune_record: }\n", INVALID_DATA_ERROR},
        {"key with inner white space", "record { key { a b } }\n", INVALID_DATA_ERROR},
    };
    for (const auto& c : cases) {
        for (const Writer& w : AllWriters()) {
            WriteFile(path_, c.text);
            testing::internal::CaptureStdout();
            EXPECT_EQ(w.call("conv1", path_), c.status) << c.what << " / " << w.name;
            // InnerData::AddData prints a line when it returns UNKNOWN_KEY_ERROR; the writers give
            // the same status without printing one.
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << w.name;
            EXPECT_EQ(ReadFile(path_), c.text) << c.what << " / " << w.name;
            EXPECT_EQ(SemValue(), 1) << w.name;
        }
    }
    // A path that resolves but cannot be read is not replaced.
    for (const Writer& w : AllWriters()) {
        // A directory exists as a path, so the result is RECORD_OPEN_ERROR and not the
        // RECORD_PATH_ERROR of a missing file.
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
    // Null is refused because the count is positive. With a count of 0 or below the same call
    // succeeds and clears the field.
    EXPECT_EQ(VexaTfOp::WriteTensorBalanceFactorToRecordFile(nullptr, 1, "conv1", path_), INVALID_DATA_ERROR);
    EXPECT_EQ(VexaTfOp::WriteWeightToRecordFile(&s, nullptr, 1, "conv1", path_), INVALID_DATA_ERROR);
    // The pointers are checked one by one: scales and offsets are given here, and the missing
    // clusters alone cause the refusal.
    EXPECT_EQ(VexaTfOp::WriteNuqRecordToFile(&s, &o, nullptr, 1, 1, "conv1", path_), INVALID_DATA_ERROR);
    EXPECT_EQ(VexaTfOp::WriteShiftNToRecordFile(nullptr, 2, "conv1", path_), INVALID_DATA_ERROR);
    EXPECT_EQ(ReadFile(path_), kTwoLayers);
}

TEST_F(RecordOps, FailedWriteKeepsOldFile) {
    WriteFile(path_, kTwoLayers);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that the writer can return.
    void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved;
    // The rewritten text is much longer than 16 bytes, so no writer can finish its output. Only
    // the soft limit is lowered, which lets the test raise it again without privileges.
    lim.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // Results are gathered first and judged once the limit is back, because the limit covers the
    // whole process and would also cut off test output that goes to a file.
    std::vector<int> results;
    for (const Writer& w : AllWriters()) {
        results.push_back(w.call("conv1", path_));
        results.push_back(SemValue());
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    // Entries come in pairs, the status and then the semaphore count, so i / 2 is the position of
    // the writer in AllWriters.
    for (size_t i = 0; i < results.size(); i += 2) {
        EXPECT_EQ(results[i], RECORD_OPEN_ERROR) << i / 2;
        EXPECT_EQ(results[i + 1], 1) << i / 2;
    }
    EXPECT_EQ(ReadFile(path_), kTwoLayers);
    // Nothing but the record file may remain; a half-written helper file in the same directory
    // would show up in this listing.
    EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"record.txt"});
}

// A writer started while `release` has not yet run changes nothing until it has.
void ExpectWriterWaitsFor(const std::string& path, const std::function<void()>& release) {
    std::atomic<bool> done{false};
    std::atomic<int> status{-1};
    std::thread writer([&] {
        const float s = 1.0F;
        const int o = 0;
        status = VexaTfOp::WriteDataToRecordFile(&s, &o, "late", path, "hide");
        done = true;
    });
    // Gives the thread time to reach the guard. If it starts late, the two checks below still
    // hold, so a busy machine does not make them fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    // Reading works even while the test holds the flock, because that lock is advisory and stops
    // only those who ask for it.
    EXPECT_EQ(ReadFile(path), "");
    // Has to come before join, which would otherwise wait for a writer that cannot go on.
    release();
    writer.join();
    EXPECT_EQ(status.load(), SUCCESS);
    EXPECT_EQ(ReadFile(path), "record {\n  key: \"late\"\n  value {\n    scale_d: 1\n    offset_d: 0\n  }\n}\n");
}

TEST_F(RecordOps, WriterWaitsForTheSemaphore) {
    WriteFile(path_, "");
    sem_t* sem = &VexaTfOp::Initializer::GetInstance().sem;
    // Takes the count from one to zero. The post in the release lets the writer in, and the
    // writer's own post brings the count back to the one TearDown expects.
    ASSERT_EQ(sem_wait(sem), 0);  // the host holds it around some other call
    ExpectWriterWaitsFor(path_, [sem] { ASSERT_EQ(sem_post(sem), 0); });
}

TEST_F(RecordOps, WriterWaitsForALockOnTheRecordFile) {
    // Another process (or a tool) holding flock on the record file keeps every
    // writer out until it lets go.
    WriteFile(path_, "");
    // Read-only access is enough, since flock does not depend on the open mode.
    const int fd = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A flock belongs to the open file description and not to the process. A writer in this same
    // process that opens the file anew is therefore kept out just like one in another process.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // Closing the only descriptor of this description drops the lock, so no separate unlock is
    // needed.
    ExpectWriterWaitsFor(path_, [fd] { ::close(fd); });
}

TEST_F(RecordOps, ConcurrentWritersLoseNoUpdate) {
    WriteFile(path_, "prune_record {}\n");
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has a layer to itself, so the final content is known however the threads
            // interleave: the values of its last round.
            const std::string layer = "layer" + std::to_string(t);
            for (int r = 0; r < kRounds; ++r) {
                // Differs for each thread and round: thread 2 in round 19 stores 219, so a value
                // from the wrong thread or an older round is recognised.
                const float scale = static_cast<float>(t * 100 + r);
                const int offset = r;
                const int shift[] = {t, r};
                const float ws[] = {scale, -scale};
                const int wo[] = {r, -r};
                // The chain stops at the first failing writer, so one round adds at most one
                // failure.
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
        // Records stand in the order in which the threads first got in, so the thread number is
        // read from the last character of the key: "layer3" gives 3. This works for single digits
        // only, so kThreads must not go above 10.
        const int t = key->value.back() - '0';
        const int r = kRounds - 1;
        const float scale = static_cast<float>(t * 100 + r);
        std::string expected = "record {\n  key: \"layer" + std::to_string(t) + "\"\n  value {\n";
        // Integer formatting is enough here because whole floats of this size print without a
        // decimal point: a stored 219.0 appears as 219.
        expected += "    scale_d: " + std::to_string(t * 100 + r) + "\n";
        expected += "    offset_d: " + std::to_string(r) + "\n";
        expected += "    scale_w: " + std::to_string(t * 100 + r) + "\n";
        // The second weight is the negated scale, and negating a float zero gives -0 and not 0.
        // Thread 2 expects -219 in its last round.
        expected += "    scale_w: " + std::string(scale == 0.0F ? "-0" : "-" + std::to_string(t * 100 + r)) + "\n";
        expected += "    offset_w: " + std::to_string(r) + "\n";
        expected += "    offset_w: " + std::to_string(-r) + "\n";
        expected += "    shift_bit: " + std::to_string(t) + "\n";
        expected += "    shift_bit: " + std::to_string(r) + "\n";
        expected += "  }\n}\n";
        EXPECT_EQ(record->Dump(), expected);
    }
}

TEST_F(RecordOps, ConcurrentProcessesLoseNoUpdate) {
    // One process per calibration worker: the semaphore of one process does
    // not exclude another, the lock on the record file does. Every update
    // adds a layer of its own, so a lost update is a missing layer.
    WriteFile(path_, "prune_record {}\n");
    constexpr int kProcesses = 4;
    constexpr int kRounds = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Each child gets its own copy of the semaphore, so from here on only the file lock orders
        // the processes.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The count becomes the exit status, which carries eight bits; 25 rounds with two
            // writes give 50 at most. The child leaves through _exit, because returning would run
            // the rest of the test in a copy of the process.
            int failures = 0;
            for (int r = 0; r < kRounds; ++r) {
                const float scale = static_cast<float>(p * 100 + r);
                const int offset = -r;
                // Every round creates a layer such as "p2_7", while the weight call below keeps
                // rewriting the one layer "p2".
                const std::string layer = "p" + std::to_string(p) + "_" + std::to_string(r);
                failures += VexaTfOp::WriteDataToRecordFile(&scale, &offset, layer, path_, "hide") != SUCCESS;
                failures +=
                    VexaTfOp::WriteWeightToRecordFile(&scale, &offset, 1, "p" + std::to_string(p), path_) != SUCCESS;
            }
            ::_exit(failures);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    vexa_tf::InnerData data("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
    ASSERT_EQ(vexa_tf::ParseRecordFile(path_, data), SUCCESS);
    // Keyed by layer name because the order of the records depends on how the processes
    // interleaved.
    std::map<std::string, std::string> layers;
    for (const auto& record : data.records) {
        layers[static_cast<vexa_tf::StringData*>(record->FindChild("key"))->value] = record->Value()->Dump();
    }
    // Each process leaves 25 layers from its rounds and one that it rewrote: 4 * 26 = 104. The
    // size has to be checked before the lookups below, since operator[] adds an empty entry for a
    // missing name; that entry then fails the comparison.
    EXPECT_EQ(layers.size(), static_cast<size_t>(kProcesses * (kRounds + 1)));
    for (int p = 0; p < kProcesses; ++p) {
        for (int r = 0; r < kRounds; ++r) {
            const std::string layer = "p" + std::to_string(p) + "_" + std::to_string(r);
            EXPECT_EQ(layers[layer], "  value {\n    scale_d: " + std::to_string(p * 100 + r) +
                                         "\n    offset_d: " + std::to_string(-r) + "\n  }\n")
                << layer;
        }
        // The rewritten layer holds the last round only: process 3 ends with scale_w 324 and
        // offset_w -24.
        const int r = kRounds - 1;
        EXPECT_EQ(layers["p" + std::to_string(p)], "  value {\n    scale_w: " + std::to_string(p * 100 + r) +
                                                       "\n    offset_w: " + std::to_string(-r) + "\n  }\n");
    }
    EXPECT_EQ(data.pruneRecords.size(), 1U);
    EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"record.txt"});
}

TEST_F(RecordOps, NamesTheFormatCannotCarryAreRejectedBeforeAnyWrite) {
    const struct {
        std::string layer;
        const char* what;  // how the line names the character
    } bad[] = {
        {"conv 1", "a space at offset 4"},
        {"conv1\n", "a line feed at offset 5"},
        {"\rconv1", "a carriage return at offset 0"},
        {"a\tb", "a tab at offset 1"},
        {"a\vb", "a vertical tab at offset 1"},
        {"a\fb", "a form feed at offset 1"},
        {"a\"b", "a double quote at offset 1"},
        {"a\\b", "a backslash at offset 1"},
    };
    for (const auto& b : bad) {
        for (const Writer& w : AllWriters()) {
            WriteFile(path_, kTwoLayers);
            // Created anew for each call, so the text compared below is the output of this one
            // writer.
            kalibro_test::OutputCapture capture;
            EXPECT_EQ(w.call(b.layer, path_), BAD_PARAMETERS_ERROR) << w.name << " " << b.what;
            EXPECT_EQ(capture.Lines(), std::string("[ERROR][") + w.function + "][N] layer name has " + b.what +
                                           "; the record file cannot carry it\n");
            EXPECT_EQ(ReadFile(path_), kTwoLayers);
            EXPECT_EQ(SemValue(), 1);
        }
    }
    // An empty name would be written without a key line and never found again.
    for (const Writer& w : AllWriters()) {
        kalibro_test::OutputCapture capture;
        EXPECT_EQ(w.call("", path_), BAD_PARAMETERS_ERROR) << w.name;
        EXPECT_EQ(capture.Lines(),
                  std::string("[ERROR][") + w.function + "][N] layer name is empty; the record file cannot carry it\n");
    }
    const float s = 1.0F;
    const int o = 0;
    // Only the data writer takes a dst_type, so there is no loop over the writers.
    for (const char* dst : {"IN T8", "INT8\n", "\"INT8\"", "IN\\T8"}) {
        kalibro_test::OutputCapture capture;
        EXPECT_EQ(VexaTfOp::WriteDataToRecordFile(&s, &o, "conv1", path_, dst), BAD_PARAMETERS_ERROR) << dst;
        // Compares just the start of the message, because the character and its offset differ from
        // case to case.
        EXPECT_NE(capture.Lines().find("[ERROR][WriteDataToRecordFile][N] dst_type has a "), std::string::npos);
    }
    // A missing file does not make a bad name pass unnoticed.
    EXPECT_EQ(VexaTfOp::WriteWeightToRecordFile(&s, &o, 1, "a b", dir_.File("missing.txt")), BAD_PARAMETERS_ERROR);
    EXPECT_EQ(ReadFile(path_), kTwoLayers);
}

TEST_F(RecordOps, NamesTheFormatCarriesAreKeptByteForByte) {
    // Braces, separators, a single quote, a leading # and bytes above 0x7F need no escaping inside
    // the quoted key and must come back unchanged.
    const std::string names[] = {"conv1/Conv2D:0", "a.b-c_d", "x{y}z", "\xE5\xB1\x82_1", "p=q,r;s'", "#1"};
    const float s = 0.5F;
    const int o = 2;
    WriteFile(path_, "");
    for (const std::string& name : names) {
        ASSERT_EQ(VexaTfOp::WriteDataToRecordFile(&s, &o, name, path_, "INT8"), SUCCESS) << name;
        // Depends on finding the record written just before. If the name had changed on its way
        // through the file, shift would add nothing and still succeed, and shift_bit would be
        // missing from the comparison below.
        ASSERT_EQ(VexaTfOp::WriteShiftNToRecordFile(&o, 1, name, path_), SUCCESS) << name;
    }
    vexa_tf::InnerData data("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
    ASSERT_EQ(vexa_tf::ParseRecordFile(path_, data), SUCCESS);
    ASSERT_EQ(data.records.size(), std::size(names));
    for (size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(static_cast<vexa_tf::StringData*>(data.records[i]->FindChild("key"))->value, names[i]);
        EXPECT_EQ(data.records[i]->Value()->Dump(),
                  "  value {\n    scale_d: 0.5\n    offset_d: 2\n    shift_bit: 2\n    dst_type: \"INT8\"\n  }\n");
    }
}

// Replacement runs from left to right and goes on behind the inserted text: in "aaa" each a
// becomes aa, which ends at six letters, while searching from the start again would never finish.
// "abcabc" loses both bc pairs and keeps "aa".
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
        // A copy is needed because ConvertLayerName changes its first argument in place.
        std::string name = c.name;
        VexaTfOp::ConvertLayerName(name, c.from, c.to);
        EXPECT_EQ(name, c.result) << c.name << " " << c.from << " " << c.to;
    }
}

TEST(RecordOpsHelpers, AddScaleOffsetClusterReplacesLists) {
    vexa_tf::ValueData value("value", vexa_tf::FIELD_MESSAGE, 1);
    ASSERT_EQ(value.Init(), SUCCESS);
    // AddScaleW and AddOffsetW append, so these nines would stay in front of the new factors if
    // the old lists were not cleared first.
    value.AddScaleW(9.0F);
    value.AddOffsetW(9);
    const float s[] = {1.0F, 2.0F};
    const int o[] = {3, 4};
    const int c[] = {5};
    // The count of 2 covers scales and offsets together; the last argument, 1, counts the
    // clusters.
    VexaTfOp::AddScaleOffsetCluster(value, s, o, c, 2, 1);
    EXPECT_EQ(value.Dump(),
              "  value {\n    scale_w: 1\n    scale_w: 2\n    offset_w: 3\n    offset_w: 4\n    cluster: 5\n  }\n");
    // Counts of zero or below clear the three lists and add nothing, even though the pointers are
    // usable.
    VexaTfOp::AddScaleOffsetCluster(value, s, o, c, 0, -1);
    EXPECT_EQ(value.Dump(), "");  // the setters mark the fields, not the block
}

}  // namespace
