// Where log lines go: standard output by default, the calling thread's sink
// when it installed one, including lines from the OpenMP workers of its calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kalibro/common/log.h"
#include "kalibro/common/message_sink.h"
#include "kalibro/common/parallel.h"
#include "kalibro/common/status.h"
#include "kalibro/record/record_model.h"
#include "rankfit/message_sink.h"
#include "rankfit/tensor_decomposition.h"
#include "support/test_support.h"

namespace {

using kalibro_test::MaskLineNumbers;

// Keeps every report it receives, one entry each, from any thread.
struct Collector {
    // Receive can run on several OpenMP workers at once, so every append to reports is made under
    // this mutex. It also makes Collector impossible to copy or move, which keeps the address
    // handed out by Sink() stable.
    std::mutex lock;
    std::vector<std::string> reports;

    static void Receive(void* context, const char* text, size_t length) {
        auto* self = static_cast<Collector*>(context);
        const std::lock_guard<std::mutex> guard(self->lock);
        // The string is built from the explicit length, so an entry holds exactly the characters
        // passed, and one call makes one entry even when the text has no newline.
        self->reports.emplace_back(text, length);
    }
    // The sink carries a raw pointer to this collector, so the collector must outlive the time it
    // is installed. Tests recognise whose sink is current by comparing context with that address.
    KalibroMessageSink Sink() { return {&Collector::Receive, this}; }
    // Reads reports without taking the lock, so call it only after the threads that report have
    // finished or their parallel region has ended. Masking replaces source positions with N, so
    // expectations survive edits that move the log statements.
    std::vector<std::string> Masked() {
        std::vector<std::string> out;
        for (const std::string& r : reports) {
            out.push_back(MaskLineNumbers(r));
        }
        return out;
    }
};

// A null receive is how these tests both recognise and install the state without a sink.
constexpr KalibroMessageSink kNoSink = {nullptr, nullptr};

// One call makes three reports: a formatted value, a text with no newline, and one logged under
// the name Other instead of this function's. The counts in the tests below rely on that three.
void ReportForTest(int value) {
    KALIBRO_LOG(ERROR, "value %d.\n", value);
    KALIBRO_LOG(WARNING, "no newline");
    KALIBRO_LOG_AS(INFO, Other, "done\n");
}

// The bar after the text marks its end, so a report cut short would lose it and fail the
// comparison.
void ReportLong(const std::string& text) {
    KALIBRO_LOG(ERROR, "%s|\n", text.c_str());
}

TEST(MessageSink, WithoutOneEveryReportIsPrintedAsBefore) {
    // A sink left on this thread by an earlier test would take the lines away from the capture, so
    // the test stops here in that case.
    ASSERT_EQ(KalibroCurrentMessageSink().receive, nullptr);
    kalibro_test::StartCapture();
    ReportForTest(7);
    ReportLong(std::string(600, 'x'));
    EXPECT_EQ(MaskLineNumbers(kalibro_test::CapturedText()),
              "[ERROR][ReportForTest][N] value 7.\n"
              "[WARNING][ReportForTest][N] no newline"
              "[INFO][Other][N] done\n"
              "[ERROR][ReportLong][N] " + std::string(600, 'x') + "|\n");
}

TEST(MessageSink, TheThreadsSinkGetsEachReportExactlyAndNothingIsPrinted) {
    Collector collector;
    const KalibroMessageSink previous = KalibroExchangeMessageSink(collector.Sink());
    kalibro_test::StartCapture();
    ReportForTest(-3);
    ReportLong(std::string(511, 'y'));   // the report is longer than the on-stack buffer
    ReportLong(std::string(2000, 'z'));
    // The record model's one message goes through a stream when printed.
    vexa_tf::InnerData data("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
    vexa_tf::RecordData record("record", vexa_tf::FIELD_REPEATED_MESSAGE, 0);
    ASSERT_EQ(record.Init(), SUCCESS);
    EXPECT_EQ(data.AddData("records", &record), UNKNOWN_KEY_ERROR);
    EXPECT_EQ(kalibro_test::CapturedText(), "");
    // Restoring and checking happen in one call: the sink handed back must be the collector's, and
    // it is uninstalled before the collector is destroyed.
    EXPECT_EQ(KalibroExchangeMessageSink(previous).context, &collector);
    // The entries must be in call order: three from ReportForTest, two long ones, then the one
    // from the failed AddData.
    EXPECT_EQ(collector.Masked(), (std::vector<std::string>{
                                      "[ERROR][ReportForTest][N] value -3.\n",
                                      "[WARNING][ReportForTest][N] no newline",
                                      "[INFO][Other][N] done\n",
                                      "[ERROR][ReportLong][N] " + std::string(511, 'y') + "|\n",
                                      "[ERROR][ReportLong][N] " + std::string(2000, 'z') + "|\n",
                                      "Error raised from proto_simulator\n",
                                  }));
}

TEST(MessageSink, ExchangeReturnsAndRestoresThePreviousSink) {
    Collector outer;
    Collector inner;
    EXPECT_EQ(KalibroExchangeMessageSink(outer.Sink()).receive, nullptr);
    // saved now holds outer's sink, so value 1 goes to inner, and putting saved back sends value 2
    // to outer.
    const KalibroMessageSink saved = KalibroExchangeMessageSink(inner.Sink());
    EXPECT_EQ(saved.context, &outer);
    EXPECT_EQ(KalibroCurrentMessageSink().context, &inner);
    ReportForTest(1);
    EXPECT_EQ(KalibroExchangeMessageSink(saved).context, &inner);
    ReportForTest(2);
    EXPECT_EQ(KalibroExchangeMessageSink(kNoSink).context, &outer);
    kalibro_test::StartCapture();
    ReportForTest(3);
    // The first 34 characters are the 25 of the masked prefix plus the 9 of " value 3.", which
    // leaves out the newline and the two reports that follow.
    EXPECT_EQ(MaskLineNumbers(kalibro_test::CapturedText()).substr(0, 34), "[ERROR][ReportForTest][N] value 3.");
    ASSERT_EQ(inner.reports.size(), 3u);
    ASSERT_EQ(outer.reports.size(), 3u);
    EXPECT_EQ(MaskLineNumbers(inner.reports[0]), "[ERROR][ReportForTest][N] value 1.\n");
    EXPECT_EQ(MaskLineNumbers(outer.reports[0]), "[ERROR][ReportForTest][N] value 2.\n");
}

void ReportBlock(int64_t begin, int64_t end) {
    KALIBRO_LOG(ERROR, "block [%lld, %lld)\n", static_cast<long long>(begin), static_cast<long long>(end));
}

// Blocks of 10 iterations over `threads` threads, as the static schedule cuts them.
std::vector<std::string> ExpectedBlocks(int threads) {
    std::vector<std::string> out;
    for (int t = 0; t < threads; ++t) {
        const util::BlockRange b = util::StaticBlock(10, threads, t);
        out.push_back("[ERROR][ReportBlock][N] block [" + std::to_string(b.begin) + ", " + std::to_string(b.end) +
                      ")\n");
    }
    // Workers finish in varying order, so expected and received lines are both sorted before they
    // are compared.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(MessageSink, LinesOfOpenMpWorkersReachTheCallersSinkOnlyForTheRegion) {
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        const kalibro_test::ScopedThreads team(threads);
        Collector collector;
        const KalibroMessageSink previous = KalibroExchangeMessageSink(collector.Sink());
        kalibro_test::StartCapture();
        util::ParallelForBlocks(10, ReportBlock);
        EXPECT_EQ(kalibro_test::CapturedText(), "");
        std::vector<std::string> got = collector.Masked();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, ExpectedBlocks(threads));
        KalibroExchangeMessageSink(previous);
        // The same workers, now for a caller without a sink: they print.
        kalibro_test::StartCapture();
        util::ParallelForBlocks(10, ReportBlock);
        const std::string printed = MaskLineNumbers(kalibro_test::CapturedText());
        // The captured output is one string with the blocks in whatever order the workers printed
        // them, so each line is searched for separately.
        for (const std::string& line : ExpectedBlocks(threads)) {
            EXPECT_NE(printed.find(line), std::string::npos) << line;
        }
        // Still one report per thread from the first region: the second region added nothing to
        // the collector after its sink was removed.
        EXPECT_EQ(collector.reports.size(), static_cast<size_t>(threads));
    }
}

TEST(MessageSink, TwoThreadsWithTheirOwnSinksGetOnlyTheirOwnLines) {
    constexpr int kRounds = 300;
    Collector sinks[2];
    // Each thread installs its sink itself, because an exchange affects only the thread that makes
    // it.
    auto run = [&](int who) {
        const KalibroMessageSink previous = KalibroExchangeMessageSink(sinks[who].Sink());
        const kalibro_test::ScopedThreads team(3);
        for (int round = 0; round < kRounds; ++round) {
            ReportForTest(who);
            util::ParallelForBlocks(3, [who](int64_t, int64_t) { ReportForTest(who); });
        }
        KalibroExchangeMessageSink(previous);
    };
    // Standard output is shared by the whole process, so the capture spans both threads, from
    // before they start until after they are joined.
    kalibro_test::StartCapture();
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();
    EXPECT_EQ(kalibro_test::CapturedText(), "");
    for (int who : {0, 1}) {
        const std::vector<std::string> got = sinks[who].Masked();
        // Each round calls ReportForTest four times, once directly and once in each of three
        // blocks, with three reports per call: 300 * 4 * 3 = 3600 entries, of which 1200 are the
        // value line.
        ASSERT_EQ(got.size(), static_cast<size_t>(kRounds * 4 * 3));
        const std::string own = "[ERROR][ReportForTest][N] value " + std::to_string(who) + ".\n";
        EXPECT_EQ(std::count(got.begin(), got.end(), own), kRounds * 4);
        EXPECT_EQ(std::count(got.begin(), got.end(), "[WARNING][ReportForTest][N] no newline"), kRounds * 4);
    }
}

TEST(MessageSink, EachLibraryHasItsOwn) {
    TensorDecompose::ConvInfo tiny{4, 4, 1, 1, 1, 1, 1, 1, 1};
    const double flat[4] = {4.0, 3.0, 2.0, 1.0};  // raw rank 0: the estimator warns
    const std::string warning =
        "[WARNING][EstimateRanks][N] Warning: estimate rank is 0, please check if pretrained weight is correct.\n";
    Collector kalibroLines;
    Collector rankfitLines;
    const KalibroMessageSink previous = KalibroExchangeMessageSink(kalibroLines.Sink());

    kalibro_test::StartCapture();
    EXPECT_EQ(GetRank(&tiny, flat, 4), 4);
    // The warning is printed although this thread has a kalibro sink, which shows that rankfit
    // does not consult it.
    EXPECT_EQ(MaskLineNumbers(kalibro_test::CapturedText()), warning);

    // The same Receive function serves both libraries, and only the context decides which
    // collector gets the line.
    const RankfitMessageSink none = RankfitExchangeMessageSink({&Collector::Receive, &rankfitLines});
    EXPECT_EQ(none.receive, nullptr);
    kalibro_test::StartCapture();
    // The rank is 4 again: a sink changes where the warning goes, not the result.
    EXPECT_EQ(GetRank(&tiny, flat, 4), 4);
    EXPECT_EQ(kalibro_test::CapturedText(), "");
    EXPECT_EQ(RankfitCurrentMessageSink().context, &rankfitLines);
    EXPECT_EQ(RankfitExchangeMessageSink(none).context, &rankfitLines);
    KalibroExchangeMessageSink(previous);

    EXPECT_EQ(rankfitLines.Masked(), std::vector<std::string>{warning});
    EXPECT_TRUE(kalibroLines.reports.empty());
}

}  // namespace
