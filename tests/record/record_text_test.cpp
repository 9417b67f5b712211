// Record file text: canonical layout, round trips, the reader's grammar and
// its failures, number conversion, and how the writer replaces the file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kalibro/common/status.h"
#include "kalibro/kalibro.h"
#include "record/record_test_util.h"
#include "support/test_support.h"

namespace {

using record_test::DataFile;
using record_test::Exists;
using record_test::ReadFile;
using record_test::TempDir;
using record_test::WriteFile;
using vexa_tf::InnerData;

InnerData NewModel() { return InnerData("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0); }

struct ParseResult {
    int status;
    std::string out;  // stdout during the parse
    size_t records;
    size_t prunes;
    std::string dump;
};

ParseResult ParseText(const std::string& text) {
    TempDir dir;
    const std::string path = dir.File("record.txt");
    WriteFile(path, text);
    InnerData data = NewModel();
    testing::internal::CaptureStdout();
    int status = vexa_tf::ParseRecordFile(path, data);
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, data.records.size(), data.pruneRecords.size(), data.Dump()};
}

// Parse `text` and write it back through the writer.
std::string Rewrite(const std::string& text) {
    TempDir dir;
    const std::string path = dir.File("record.txt");
    WriteFile(path, text);
    InnerData data = NewModel();
    EXPECT_EQ(vexa_tf::ParseRecordFile(path, data), SUCCESS);
    EXPECT_EQ(vexa_tf::WriteToRecordFile(data, path), SUCCESS);
    return ReadFile(path);
}

// ---- canonical layout and round trips ---------------------------------------

TEST(RecordText, BuiltModelGivesCanonicalLayout) {
    InnerData data = NewModel();
    vexa_tf::RecordData* record = data.AddRecord();
    ASSERT_NE(record, nullptr);
    record->SetKey("conv1");
    vexa_tf::ValueData* value = record->Value();
    ASSERT_NE(value, nullptr);
    // Setters in another order than the printed one.
    value->AddOffsetW(0);
    value->AddScaleW(0.001F);
    value->SetOffsetD(-3);
    value->AddOffsetW(0);
    value->AddScaleW(0.002F);
    value->SetScaleD(0.0123456791F);
    EXPECT_EQ(data.Dump(),
              "record {\n"
              "  key: \"conv1\"\n"
              "  value {\n"
              "    scale_d: 0.0123456791\n"
              "    offset_d: -3\n"
              "    scale_w: 0.00100000005\n"
              "    scale_w: 0.00200000009\n"
              "    offset_w: 0\n"
              "    offset_w: 0\n"
              "  }\n"
              "}\n");
}

TEST(RecordText, CanonicalFileRewritesByteForByte) {
    const std::string canonical = DataFile("canonical.txt");
    ASSERT_FALSE(canonical.empty());
    EXPECT_EQ(Rewrite(canonical), canonical);
}

TEST(RecordText, HandWrittenVariantsComeBackCanonical) {
    // One-line record, fields out of order, values on later lines, a tab before
    // a colon and none after, a repeated single field, a prune block between
    // records, braces inside quotes, a record without key, one without value,
    // and no line feed at the end of the file.
    const std::string expected = DataFile("messy_expected.txt");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Rewrite(DataFile("messy.txt")), expected);
    EXPECT_EQ(Rewrite(expected), expected);
}

TEST(RecordText, KeyOnlyRecordGainsEmptyValueBlockOnceRead) {
    InnerData data = NewModel();
    data.AddRecord()->SetKey("only_key");
    const std::string written = data.Dump();
    EXPECT_EQ(written, "record {\n  key: \"only_key\"\n}\n");
    EXPECT_EQ(Rewrite(written), "record {\n  key: \"only_key\"\n  value {\n  }\n}\n");
}

TEST(RecordText, FloatsReadBackBitExact) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> bits;
    InnerData data = NewModel();
    vexa_tf::RecordData* record = data.AddRecord();
    record->SetKey("floats");
    std::vector<float> expected;
    for (int i = 0; i < 4000; ++i) {
        uint32_t b = bits(rng);
        float f;
        std::memcpy(&f, &b, sizeof(f));
        if (!std::isfinite(f)) {
            continue;
        }
        expected.push_back(f);
        record->Value()->AddScaleW(f);
    }
    for (float f : {0.0F, -0.0F, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                    -std::numeric_limits<float>::max(), std::numeric_limits<float>::min()}) {
        expected.push_back(f);
        record->Value()->AddScaleW(f);
    }
    TempDir dir;
    const std::string path = dir.File("record.txt");
    ASSERT_EQ(vexa_tf::WriteToRecordFile(data, path), SUCCESS);
    InnerData back = NewModel();
    ASSERT_EQ(vexa_tf::ParseRecordFile(path, back), SUCCESS);
    ASSERT_EQ(back.records.size(), 1U);
    auto* list = dynamic_cast<vexa_tf::FloatListData*>(back.records[0]->Value()->FindChild("scale_w"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->values.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(std::memcmp(&list->values[i], &expected[i], sizeof(float)), 0) << i << " " << expected[i];
    }
}

// ---- number formatting against printf in the C locale -----------------------

std::string Printf(const char* fmt, double v) {
    char buf[512];
    std::snprintf(buf, sizeof(buf), fmt, v);
    return buf;
}

TEST(RecordText, FloatFormatsMatchPrintf) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<uint32_t> bits;
    std::vector<float> values = {0.1F, 1.0F, 0.00001F, 123456.789F, -0.0F, 1e-45F, 3.4e38F, 1e10F, 1e-5F, 100.0F,
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};
    for (int i = 0; i < 20000; ++i) {
        uint32_t b = bits(rng);
        float f;
        std::memcpy(&f, &b, sizeof(f));
        values.push_back(f);
    }
    vexa_tf::FloatData single("scale_d", vexa_tf::FIELD_FLOAT, 0);
    vexa_tf::ListData<float> bare("v", vexa_tf::FIELD_FLOAT_LIST, 0);
    for (float f : values) {
        single.AddData("scale_d", f);
        ASSERT_EQ(single.Dump(), "scale_d: " + Printf("%.9g", static_cast<double>(f)) + "\n");
        bare.ClearData();
        bare.AddData("v", f);
        ASSERT_EQ(bare.Dump(), "v: " + Printf("%f", static_cast<double>(f)) + "\n");
    }
    // The examples of the format description.
    const std::pair<float, const char*> examples[] = {
        {0.1F, "0.100000001"}, {1.0F, "1"}, {0.00001F, "9.99999975e-06"}, {123456.789F, "123456.789"}};
    for (const auto& ex : examples) {
        float f = ex.first;
        single.AddData("scale_d", f);
        EXPECT_EQ(single.Dump(), std::string("scale_d: ") + ex.second + "\n");
    }
}

// ---- token conversion against the stream extractors --------------------------

template <typename T>
T StreamRead(const std::string& token) {
    std::istringstream in(token);
    in.imbue(std::locale::classic());
    T v{};
    in >> v;
    return v;
}

float LeafFloat(std::string token) {
    vexa_tf::FloatProto proto("scale_d", 2);
    vexa_tf::FloatData target("scale_d", vexa_tf::FIELD_FLOAT, 2);
    EXPECT_EQ(proto.Parse(token, target), SUCCESS);
    EXPECT_TRUE(target.hasValue);
    return target.value;
}

int LeafInt(std::string token) {
    vexa_tf::IntProto proto("offset_d", 2);
    vexa_tf::IntData target("offset_d", vexa_tf::FIELD_INT, 2);
    EXPECT_EQ(proto.Parse(token, target), SUCCESS);
    return target.value;
}

uint64_t LeafUint(std::string token) {
    vexa_tf::UnsignedIntProto proto("shift_bit", 2);
    vexa_tf::UnsignedIntListData target("shift_bit", vexa_tf::FIELD_UINT64_LIST, 2);
    EXPECT_EQ(proto.Parse(token, target), SUCCESS);
    return target.GetData(0);
}

using kalibro_test::Bits;

TEST(RecordText, LeafNumbersMatchStreamExtraction) {
    const std::vector<std::string> tokens = {
        "0", "-0", "+0", "1", "-1", "+5", "007", "0.1", ".5", "5.", ".", "-.", "+", "-", "", "1e5", "1E-5", "1e",
        "1e+", "1e-", "1.5e3x", "1.5.3", "1e5e3", "1e5.3", "e5", ".e5", "1.e5", "nan", "inf", "-inf", "NaN",
        "0x10", "0x1p3", "12abc", "abc", "3,5", "1e39", "-1e39", "1e-40", "1e-46", "-1e-50", "1e400",
        "340282356779733661637539395458142568448", "3.4028235e38", "3.40282357e38",
        "2147483647", "2147483648", "-2147483648", "-2147483649", "99999999999999999999", "-99999999999999999999",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "-18446744073709551615", "-18446744073709551616",
        "+-1", "--1", "1-2", "\"5\"", "1.17549435e-38", "0.000000000000000000000000000000000000000000001",
        "123456789012345678901234567890e-20",
        // Leading whitespace of the C locale, as a leaf meets it in a block or
        // after a vertical tab or form feed that the grammar keeps in a token.
        "\v5", "\f-2.5", "\v", " 5 ", "\n\t-7e1\r", "\v\f7e1", "\v-1", " +3"};
    for (const std::string& t : tokens) {
        EXPECT_EQ(Bits(LeafFloat(t)), Bits(StreamRead<float>(t))) << "float token '" << t << "'";
        EXPECT_EQ(LeafInt(t), StreamRead<int>(t)) << "int token '" << t << "'";
        EXPECT_EQ(LeafUint(t), StreamRead<unsigned long>(t)) << "uint64 token '" << t << "'";
    }
    // The documented outcomes, independently of the stream.
    EXPECT_EQ(LeafFloat("nan"), 0.0F);
    EXPECT_EQ(LeafFloat("1e39"), std::numeric_limits<float>::max());
    EXPECT_EQ(LeafInt("2147483648"), INT_MAX);
    EXPECT_EQ(LeafInt("-99999999999999999999"), INT_MIN);
    EXPECT_EQ(LeafUint("-1"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(LeafUint("-99999999999999999999"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(LeafFloat("\v5"), 5.0F);
    EXPECT_EQ(LeafFloat(" 0.5\n"), 0.5F);
    EXPECT_EQ(LeafInt("\f-2"), -2);
    EXPECT_EQ(LeafUint("\v-1"), std::numeric_limits<uint64_t>::max());
}

TEST(RecordText, RandomTokensMatchStreamExtraction) {
    std::mt19937 rng(3);
    const char alphabet[] = "0123456789+-.eE";
    std::uniform_int_distribution<int> len(1, 12);
    std::uniform_int_distribution<int> pick(0, sizeof(alphabet) - 2);
    for (int i = 0; i < 30000; ++i) {
        std::string t;
        for (int n = len(rng); n > 0; --n) {
            t += alphabet[pick(rng)];
        }
        ASSERT_EQ(Bits(LeafFloat(t)), Bits(StreamRead<float>(t))) << "float token '" << t << "'";
        ASSERT_EQ(LeafInt(t), StreamRead<int>(t)) << "int token '" << t << "'";
        ASSERT_EQ(LeafUint(t), StreamRead<unsigned long>(t)) << "uint64 token '" << t << "'";
    }
}

TEST(RecordText, StringAndBoolTokens) {
    struct Case {
        const char* token;
        const char* text;
    } cases[] = {
        {"plain", "plain"},       {"a\"b\"c", "b"},  {"\"conv1\"", "conv1"},   {"\"\"", ""},
        {"\"a\"b\"", "a\"b"},     {"x\"tail", "tail"}, {"\"{}\"", "{}"},
    };
    for (const Case& c : cases) {
        vexa_tf::StringProto proto("key", 1);
        vexa_tf::StringData target("key", vexa_tf::FIELD_STRING, 1);
        std::string token = c.token;
        EXPECT_EQ(proto.Parse(token, target), SUCCESS);
        EXPECT_EQ(target.value, c.text) << c.token;
        EXPECT_TRUE(target.hasValue);
    }
    for (const char* token : {"true", "True", "1", "true,", "false", "yes"}) {
        vexa_tf::BoolProto proto("skip_fusion", 2);
        vexa_tf::BoolData target("skip_fusion", vexa_tf::FIELD_BOOL, 2);
        target.value = true;
        std::string t = token;
        EXPECT_EQ(proto.Parse(t, target), SUCCESS);
        EXPECT_EQ(target.value, std::string(token) == "true") << token;
        EXPECT_TRUE(target.hasValue);
    }
}

// ---- the reader's grammar and its failures ------------------------------------

struct GrammarCase {
    const char* what;
    const char* text;
    int status;
    size_t records;
    size_t prunes;
};

const GrammarCase kGrammarCases[] = {
    {"empty file", "", SUCCESS, 0, 0},
    {"whitespace only", " \t\r\n\n  ", SUCCESS, 0, 0},
    {"one-line record", "record { key: \"a\" value { scale_w: 1 scale_w: 2 } }", SUCCESS, 1, 0},
    {"empty record block", "record {}", SUCCESS, 1, 0},
    {"value token at the end of its block", "record { key: \"k\" value { scale_d: 1}}", SUCCESS, 1, 0},
    {"key token at the end of its block", "record { key: \"k\"}", SUCCESS, 1, 0},
    {"same key twice stays two records", "record { key: \"a\" }\nrecord { key: \"a\" }\n", SUCCESS, 2, 0},
    {"comment line", "record { key: \"a\" }\n# comment\n", UNKNOWN_KEY_ERROR, 1, 0},
    {"unknown top-level field", "records { }", UNKNOWN_KEY_ERROR, 0, 0},
    {"unknown single value at top level", "version: 3\nrecord {}\n", UNKNOWN_KEY_ERROR, 0, 0},
    {"unknown field in the third record",
     "record { key: \"a\" }\nrecord { key: \"b\" }\nprune_record { x }\nrecord { key: \"c\" value { zero_point: 1 } }\n",
     UNKNOWN_KEY_ERROR, 2, 1},
    {"op_data_type line",
     "record {\n  key: \"a\"\n  value {\n    op_data_type: 'int8'\n    scale_d: 1\n  }\n}\n", UNKNOWN_KEY_ERROR, 0, 0},
    {"space inside a dst_type string", "record { value { dst_type: \"a b\" } }", UNKNOWN_KEY_ERROR, 0, 0},
    {"empty name before a colon", ": 5", UNKNOWN_KEY_ERROR, 0, 0},
    {"empty name before a brace", "{ }", UNKNOWN_KEY_ERROR, 0, 0},
    {"vertical tab is part of the name", "\vrecord {}", UNKNOWN_KEY_ERROR, 0, 0},
    {"record as a single value", "record: 5\n", UNKNOWN_KEY_ERROR, 0, 0},
    {"name, colon and nothing else", "record { key: }", INVALID_DATA_ERROR, 0, 0},
    {"name and colon at the end of the file", "record {}\nrecord:\n ", INVALID_DATA_ERROR, 1, 0},
    {"unknown name and colon at the end", "record {}\nextra:", UNKNOWN_KEY_ERROR, 1, 0},
    {"name without colon or value", "record { key \"a\" }", INVALID_DATA_ERROR, 0, 0},
    {"block without closing brace", "record {}\nrecord { key: \"a\"\n", INVALID_DATA_ERROR, 1, 0},
    {"prune block without closing brace", "prune_record { x {}", INVALID_DATA_ERROR, 0, 0},
    {"brace closed only inside quotes", "record { key: \"}\"", INVALID_DATA_ERROR, 0, 0},
    {"unknown block without closing brace", "junk { x", UNKNOWN_KEY_ERROR, 0, 0},
    {"name at the end of the text", "record {}\nrecord", INVALID_DATA_ERROR, 1, 0},
    {"name and whitespace at the end", "prune_record {}\nprune_record \n", INVALID_DATA_ERROR, 0, 1},
    {"unknown name at the end of the text", "record {}\nrecordx", UNKNOWN_KEY_ERROR, 1, 0},
    {"value where a block belongs", "record { value: 1 }", UNKNOWN_KEY_ERROR, 0, 0},
};

TEST(RecordGrammar, StatusAndWhatWasAppended) {
    for (const GrammarCase& c : kGrammarCases) {
        ParseResult r = ParseText(c.text);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.records, c.records) << c.what;
        EXPECT_EQ(r.prunes, c.prunes) << c.what;
        EXPECT_EQ(r.out, "") << c.what;  // the reader never logs
    }
}

TEST(RecordGrammar, ReadValuesFollowTheRules) {
    // Repeated fields accumulate, single fields keep the last, a second key or
    // value replaces the first, a value may stand lines after its name.
    ParseResult r = ParseText(
        "record {\n"
        "  key: \"first\"\n"
        "  value { scale_d: 1 offset_w: 4 }\n"
        "  key: \"second\"\n"
        "  value {\n"
        "    scale_w: 3 scale_w: 1 scale_w: 2\n"
        "    scale_d   \n\n  : \n\n 0.5\n"
        "    scale_d: 0.25\n"
        "    dst_type: \"x}{y\"\n"
        "  }\n"
        "}\n");
    ASSERT_EQ(r.status, SUCCESS);
    EXPECT_EQ(r.dump,
              "record {\n"
              "  key: \"second\"\n"
              "  value {\n"
              "    scale_d: 0.25\n"
              "    scale_w: 3\n"
              "    scale_w: 1\n"
              "    scale_w: 2\n"
              "    dst_type: \"x}{y\"\n"
              "  }\n"
              "}\n");
}

TEST(RecordGrammar, FailedBlockIsNotAppendedAndEarlierOnesStay) {
    TempDir dir;
    const std::string path = dir.File("record.txt");
    WriteFile(path, "record { key: \"a\" value { scale_d: 2 } }\nrecord { key: \"b\" value { bogus: 1 } }\n");
    InnerData data = NewModel();
    ASSERT_EQ(vexa_tf::ParseRecordFile(path, data), UNKNOWN_KEY_ERROR);
    EXPECT_EQ(data.Dump(), "record {\n  key: \"a\"\n  value {\n    scale_d: 2\n  }\n}\n");
}

TEST(RecordGrammar, ParseAppendsAndMissingFileLeavesModelAlone) {
    TempDir dir;
    InnerData data = NewModel();
    data.AddRecord()->SetKey("kept");
    EXPECT_EQ(vexa_tf::ParseRecordFile(dir.File("missing.txt"), data), RECORD_PATH_ERROR);
    EXPECT_EQ(vexa_tf::ParseRecordFile(dir.File("missing/dir/x.txt"), data), RECORD_PATH_ERROR);
    EXPECT_EQ(data.records.size(), 1U);
    EXPECT_FALSE(Exists(dir.File("missing.txt")));

    const std::string path = dir.File("record.txt");
    WriteFile(path, "record { key: \"read\" }\n");
    ASSERT_EQ(vexa_tf::ParseRecordFile(path, data), SUCCESS);
    EXPECT_EQ(data.Dump(), "record {\n  key: \"kept\"\n}\nrecord {\n  key: \"read\"\n  value {\n  }\n}\n");
}

TEST(RecordGrammar, DirectoryReadsAsEmpty) {
    TempDir dir;
    InnerData data = NewModel();
    EXPECT_EQ(vexa_tf::ParseRecordFile(dir.path(), data), SUCCESS);
    EXPECT_TRUE(data.records.empty());
}

TEST(RecordGrammar, SecondRecordWithoutKeyPrintsNoKey) {
    ParseResult r = ParseText("record { key: \"a\" }\nrecord { value { offset_d: 1 } }\n");
    ASSERT_EQ(r.status, SUCCESS);
    EXPECT_EQ(r.dump,
              "record {\n  key: \"a\"\n  value {\n  }\n}\n"
              "record {\n  value {\n    offset_d: 1\n  }\n}\n");
}

// ---- replacing the file --------------------------------------------------------

void AddLayer(InnerData& data, const char* key, float scale) {
    vexa_tf::RecordData* record = data.AddRecord();
    record->SetKey(key);
    record->Value()->SetScaleD(scale);
}

TEST(RecordWriteFile, EmptyModelTruncatesAndNewFileIsCreated) {
    TempDir dir;
    const std::string path = dir.File("record.txt");
    InnerData empty = NewModel();
    ASSERT_EQ(vexa_tf::WriteToRecordFile(empty, path), SUCCESS);
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(ReadFile(path), "");
    WriteFile(path, "old content\n");
    ASSERT_EQ(vexa_tf::WriteToRecordFile(empty, path), SUCCESS);
    EXPECT_EQ(ReadFile(path), "");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"record.txt"});
}

TEST(RecordWriteFile, MissingDirectoryIsOpenError) {
    TempDir dir;
    InnerData data = NewModel();
    AddLayer(data, "a", 1.0F);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vexa_tf::WriteToRecordFile(data, dir.File("no/such/record.txt")), RECORD_OPEN_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(dir.Entries().empty());
}

TEST(RecordWriteFile, KeepsPermissionBitsAndSymlinks) {
    TempDir dir;
    const std::string target = dir.File("real.txt");
    const std::string link = dir.File("link.txt");
    WriteFile(target, "old\n");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(::symlink("real.txt", link.c_str()), 0);

    InnerData data = NewModel();
    AddLayer(data, "a", 0.5F);
    ASSERT_EQ(vexa_tf::WriteToRecordFile(data, link), SUCCESS);
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(ReadFile(target), "record {\n  key: \"a\"\n  value {\n    scale_d: 0.5\n  }\n}\n");
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"link.txt", "real.txt"}));
}

// The write as an unprivileged user in a child process, since permission bits
// stop nothing for root. 100 when privileges cannot be dropped.
int WriteAsNobody(InnerData& data, const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(100);
        }
        ::_exit(vexa_tf::WriteToRecordFile(data, path));
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return 100;
    }
    return WEXITSTATUS(status);
}

TEST(RecordWriteFile, ReadOnlyFileIsNotReplaced) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // the directory allows the rename
    const std::string path = dir.File("record.txt");
    WriteFile(path, "old\n");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    InnerData data = NewModel();
    AddLayer(data, "a", 1.0F);
    const int writable = WriteAsNobody(data, path);
    if (writable == 100) {
        GTEST_SKIP() << "cannot write as another user";
    }
    ASSERT_EQ(writable, SUCCESS);  // the child can reach and replace the file
    const std::string written = "record {\n  key: \"a\"\n  value {\n    scale_d: 1\n  }\n}\n";
    EXPECT_EQ(ReadFile(path), written);

    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    AddLayer(data, "b", 2.0F);
    EXPECT_EQ(WriteAsNobody(data, path), RECORD_OPEN_ERROR);
    EXPECT_EQ(ReadFile(path), written);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"record.txt"});
}

TEST(RecordGrammar, LeafGivenABlockReadsItsText) {
    // A block where a number belongs: the leaf reads the text between the
    // braces as the extractors do, leading line feeds and spaces skipped.
    ParseResult r = ParseText("record { key: \"a\" value { scale_d {\n 0.5\n} offset_d { -3 } } }");
    ASSERT_EQ(r.status, SUCCESS);
    EXPECT_EQ(r.dump, "record {\n  key: \"a\"\n  value {\n    scale_d: 0.5\n    offset_d: -3\n  }\n}\n");
}

TEST(RecordWriteFile, BindMountedFileIsWrittenInPlace) {
    // A record file mounted over a path (a container volume) cannot be
    // renamed over; it is still rewritten, through the mount.
    TempDir dir;
    const std::string source = dir.File("host.txt");
    const std::string path = dir.File("record.txt");
    WriteFile(source, "host\n");
    WriteFile(path, "hidden\n");
    if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts not allowed";
    }
    InnerData data = NewModel();
    AddLayer(data, "a", 1.0F);
    const int status = vexa_tf::WriteToRecordFile(data, path);
    const std::vector<std::string> entries = dir.Entries();
    ::umount2(path.c_str(), MNT_DETACH);
    EXPECT_EQ(status, SUCCESS);
    EXPECT_EQ(ReadFile(source), "record {\n  key: \"a\"\n  value {\n    scale_d: 1\n  }\n}\n");
    EXPECT_EQ(ReadFile(path), "hidden\n");
    EXPECT_EQ(entries, (std::vector<std::string>{"host.txt", "record.txt"}));
}

// A real write failure even as root: the file-size limit makes the write of a
// file past it fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST(RecordWriteFile, FailedWriteLeavesOldFileAndNoTemporary) {
    TempDir dir;
    const std::string path = dir.File("record.txt");
    const std::string old = DataFile("canonical.txt");
    WriteFile(path, old);
    InnerData data = NewModel();
    ASSERT_EQ(vexa_tf::ParseRecordFile(path, data), SUCCESS);
    data.AddRecord()->SetKey(std::string(400, 'x'));  // longer than the old file
    {
        FileSizeLimit limit(old.size() + 10);
        EXPECT_EQ(vexa_tf::WriteToRecordFile(data, path), RECORD_OPEN_ERROR);
    }
    EXPECT_EQ(ReadFile(path), old);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"record.txt"});

    // A new file that cannot be written completely is removed again.
    {
        FileSizeLimit limit(10);
        EXPECT_EQ(vexa_tf::WriteToRecordFile(data, dir.File("new.txt")), RECORD_OPEN_ERROR);
    }
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"record.txt"});
}

TEST(RecordWriteFile, NoRoomForTemporaryFallsBackToInPlaceWrite) {
    // A name so long that the temporary name beside it exceeds NAME_MAX: the
    // temporary cannot be made, the writable file is rewritten in place.
    TempDir dir;
    const std::string name(250, 'r');
    const std::string path = dir.File(name);
    WriteFile(path, "old\n");
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    InnerData data = NewModel();
    AddLayer(data, "a", 2.0F);
    ASSERT_EQ(vexa_tf::WriteToRecordFile(data, path), SUCCESS);
    EXPECT_EQ(ReadFile(path), "record {\n  key: \"a\"\n  value {\n    scale_d: 2\n  }\n}\n");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{name});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604U);
    {
        FileSizeLimit limit(8);  // the in-place write is still checked
        EXPECT_EQ(vexa_tf::WriteToRecordFile(data, path), RECORD_OPEN_ERROR);
    }
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{name});
}

TEST(RecordWriteFile, DeviceFullIsOpenError) {
    if (!Exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    InnerData data = NewModel();
    AddLayer(data, "a", 1.0F);
    EXPECT_EQ(vexa_tf::WriteToRecordFile(data, "/dev/full"), RECORD_OPEN_ERROR);
    InnerData empty = NewModel();
    EXPECT_EQ(vexa_tf::WriteToRecordFile(empty, "/dev/full"), SUCCESS);  // nothing to write
}

}  // namespace
