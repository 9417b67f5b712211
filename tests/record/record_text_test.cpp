// Record file text: canonical layout, round trips, the reader's grammar and
// its failures, number conversion, and the names the format can carry.

#include <gtest/gtest.h>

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

// ParseRecordFile appends to the model it is given and does not clear it, so a test that compares
// counts or dumps has to start from a new one.
InnerData NewModel() {
    return InnerData("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
}

// What one parse leaves behind, copied out so that it outlives both the model and the temporary
// file.
struct ParseResult {
    int status;
    std::string out;  // stdout during the parse
    size_t records;
    size_t prunes;
    std::string dump;
};

// Takes the text through a real file, because the reader is given a path. Counts and dump are
// collected whatever the status, so callers can also look at what a failed parse had already
// stored.
ParseResult ParseText(const std::string& text) {
    TempDir dir;
    const std::string path = dir.File("record.txt");
    WriteFile(path, text);
    InnerData data = NewModel();
    // Capturing covers the parse alone. GoogleTest allows one stdout capture at a time, so it has
    // to be collected before the next ParseText call starts another.
    testing::internal::CaptureStdout();
    int status = vexa_tf::ParseRecordFile(path, data);
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, data.records.size(), data.pruneRecords.size(), data.Dump()};
}

// Parse `text` and write it back through the writer.
std::string Rewrite(const std::string& text) {
    // Input and output share one path, so the returned text is what the writer put over the input.
    // The checks are EXPECT and not ASSERT because ASSERT can only be used in a function that
    // returns void.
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
    // 0.001 has no exact float. The nearest one, printed with nine significant digits, is
    // 0.00100000005, which is why the expected text does not show the literal.
    value->AddScaleW(0.001F);
    value->SetOffsetD(-3);
    // Adding the same number again must give a second offset_w line. Lists keep duplicates, and
    // although the calls alternate between fields, the dump groups the lines by field.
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
    // DataFile returns empty text for a file it cannot read, and empty text rewrites to itself, so
    // without this check a missing data file would let the test pass.
    ASSERT_FALSE(canonical.empty());
    EXPECT_EQ(Rewrite(canonical), canonical);
}

TEST(RecordText, HandWrittenVariantsComeBackCanonical) {
    // One-line record, fields out of order, values on later lines, a tab before
    // a colon and none after, a repeated single field, a prune block between
    // records, braces inside quotes, a record without key, one without value,
    // and no line feed at the end of the file.
    const std::string expected = DataFile("messy_expected.txt");
    // If both data files were unreadable, two empty texts would compare equal below.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Rewrite(DataFile("messy.txt")), expected);
    // Canonical text is a fixed point: reading and writing it once more must change nothing.
    EXPECT_EQ(Rewrite(expected), expected);
}

TEST(RecordText, KeyOnlyRecordGainsEmptyValueBlockOnceRead) {
    InnerData data = NewModel();
    data.AddRecord()->SetKey("only_key");
    // Value() was not called on this record, so its dump has no value block. The same record read
    // from a file prints an empty one, so the first pass through the reader changes the text.
    const std::string written = data.Dump();
    EXPECT_EQ(written, "record {\n  key: \"only_key\"\n}\n");
    EXPECT_EQ(Rewrite(written), "record {\n  key: \"only_key\"\n  value {\n  }\n}\n");
}

TEST(RecordText, FloatsReadBackBitExact) {
    // The fixed seed gives the same bit patterns in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> bits;
    InnerData data = NewModel();
    vexa_tf::RecordData* record = data.AddRecord();
    record->SetKey("floats");
    std::vector<float> expected;
    for (int i = 0; i < 4000; ++i) {
        uint32_t b = bits(rng);
        float f;
        // Copying raw bits reaches every exponent and the denormals about evenly, which drawing
        // floats from a numeric range would not. memcpy avoids reading an integer through a float
        // pointer.
        std::memcpy(&f, &b, sizeof(f));
        // Infinities and NaNs have all exponent bits set, 1 pattern in 256, so about 16 of the
        // 4000 draws are dropped. They cannot round trip, because the reader turns nan and inf
        // into 0.
        if (!std::isfinite(f)) {
            continue;
        }
        expected.push_back(f);
        // Repeated Value() calls reach the same block, so all the numbers gather in one scale_w
        // list, in the order of expected.
        record->Value()->AddScaleW(f);
    }
    // Random bits would hardly ever hit these edges: both zeros, the smallest denormal, the
    // smallest normal number and the two largest magnitudes.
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
    // The cast gives null both when the child is missing and when it has another type, so the next
    // check covers either case.
    auto* list = dynamic_cast<vexa_tf::FloatListData*>(back.records[0]->Value()->FindChild("scale_w"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->values.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // The comparison is on bytes because 0.0 == -0.0 holds, and a lost sign of zero would pass
        // unnoticed.
        ASSERT_EQ(std::memcmp(&list->values[i], &expected[i], sizeof(float)), 0) << i << " " << expected[i];
    }
}

// ---- number formatting against printf in the C locale -----------------------

std::string Printf(const char* fmt, double v) {
    // The longest result is %f of the most negative finite float: a sign, 39 digits, a point and 6
    // decimals, 47 characters and the terminator. The buffer cannot cut it short.
    char buf[512];
    std::snprintf(buf, sizeof(buf), fmt, v);
    return buf;
}

TEST(RecordText, FloatFormatsMatchPrintf) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<uint32_t> bits;
    std::vector<float> values = {0.1F,
                                 1.0F,
                                 0.00001F,
                                 123456.789F,
                                 -0.0F,
                                 1e-45F,
                                 3.4e38F,
                                 1e10F,
                                 1e-5F,
                                 100.0F,
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(),
                                 -std::numeric_limits<float>::quiet_NaN()};
    // Nothing is filtered out here, unlike in the round-trip test: infinities and NaNs cannot be
    // read back, but their printed form must still match printf.
    for (int i = 0; i < 20000; ++i) {
        uint32_t b = bits(rng);
        float f;
        std::memcpy(&f, &b, sizeof(f));
        values.push_back(f);
    }
    // The two types print differently. The single field uses nine significant digits, enough to
    // identify any float, while a plain ListData prints six decimals, so 1e-45F comes out as
    // 0.000000. The scale_w field avoids that loss by being a FloatListData, whose lines carry
    // nine digits.
    vexa_tf::FloatData single("scale_d", vexa_tf::FIELD_FLOAT, 0);
    vexa_tf::ListData<float> bare("v", vexa_tf::FIELD_FLOAT_LIST, 0);
    for (float f : values) {
        single.AddData("scale_d", f);
        ASSERT_EQ(single.Dump(), "scale_d: " + Printf("%.9g", static_cast<double>(f)) + "\n");
        // A list accumulates, so without clearing it the dump would hold one line for each earlier
        // number. The single field needs no clearing, since a new number replaces the old one.
        bare.ClearData();
        bare.AddData("v", f);
        ASSERT_EQ(bare.Dump(), "v: " + Printf("%f", static_cast<double>(f)) + "\n");
    }
    // The examples of the format description.
    const std::pair<float, const char*> examples[] = {
        {0.1F, "0.100000001"}, {1.0F, "1"}, {0.00001F, "9.99999975e-06"}, {123456.789F, "123456.789"}};
    // Literal texts check the format without relying on printf. 0.00001F shows the switch to
    // exponent form, which %g makes for exponents below -4, and 1.0F shows that trailing zeros and
    // the point are dropped.
    for (const auto& ex : examples) {
        float f = ex.first;
        single.AddData("scale_d", f);
        EXPECT_EQ(single.Dump(), std::string("scale_d: ") + ex.second + "\n");
    }
}

// ---- token conversion against the stream extractors --------------------------

template <typename T>
T StreamRead(const std::string& token) {
    // The reference for the leaf readers. The stream's fail state is deliberately not looked at:
    // on overflow the extractor fails but still stores the nearest limit, so 1e39 yields the
    // largest float, and that stored number is what the leaf has to match.
    std::istringstream in(token);
    // A new stream takes the global locale, which could use another decimal point or group digits.
    in.imbue(std::locale::classic());
    // An empty or all-blank token fails before any number is extracted and leaves the variable
    // untouched, so it must start at zero for the result to be defined.
    T v{};
    in >> v;
    return v;
}

// Calls the leaf reader without the grammar around it, so even an empty token can be tried. Text
// that is no number is not an error here: abc must give SUCCESS, the number 0 and hasValue set.
float LeafFloat(std::string token) {
    vexa_tf::FloatProto proto("scale_d", 2);
    vexa_tf::FloatData target("scale_d", vexa_tf::FIELD_FLOAT, 2);
    EXPECT_EQ(proto.Parse(token, target), SUCCESS);
    EXPECT_TRUE(target.hasValue);
    return target.value;
}

// As with floats, success is expected for each token. Bad text shows up as 0 and overflow as the
// nearest int limit.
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
    // shift_bit is a repeated field, so the one parsed number is the first element of a list.
    return target.GetData(0);
}

using kalibro_test::Bits;

TEST(RecordText, LeafNumbersMatchStreamExtraction) {
    // The tokens probe where extraction stops and where it saturates: signs and points without
    // digits, exponents cut short, a second point or exponent, hexadecimal and named values, and
    // integers on both sides of the int, signed 64-bit and unsigned 64-bit limits.
    const std::vector<std::string> tokens = {
        "0", "-0", "+0", "1", "-1", "+5", "007", "0.1", ".5", "5.", ".", "-.", "+", "-", "", "1e5", "1E-5", "1e", "1e+",
        "1e-", "1.5e3x", "1.5.3", "1e5e3", "1e5.3", "e5", ".e5", "1.e5", "nan", "inf", "-inf", "NaN", "0x10", "0x1p3",
        "12abc", "abc", "3,5", "1e39", "-1e39", "1e-40", "1e-46", "-1e-50", "1e400",
        "340282356779733661637539395458142568448", "3.4028235e38", "3.40282357e38", "2147483647", "2147483648",
        "-2147483648", "-2147483649", "99999999999999999999", "-99999999999999999999", "9223372036854775807",
        "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
        "18446744073709551616", "-18446744073709551615", "-18446744073709551616", "+-1", "--1", "1-2", "\"5\"",
        "1.17549435e-38", "0.000000000000000000000000000000000000000000001", "123456789012345678901234567890e-20",
        // Leading whitespace of the C locale, as a leaf meets it in a block or
        // after a vertical tab or form feed that the grammar keeps in a token.
        "\v5", "\f-2.5", "\v", " 5 ", "\n\t-7e1\r", "\v\f7e1", "\v-1", " +3"};
    for (const std::string& t : tokens) {
        EXPECT_EQ(Bits(LeafFloat(t)), Bits(StreamRead<float>(t))) << "float token '" << t << "'";
        EXPECT_EQ(LeafInt(t), StreamRead<int>(t)) << "int token '" << t << "'";
        // unsigned long has 64 bits on 64-bit Linux, so both sides saturate at the same limit.
        // With a 32-bit long, tokens above 4294967295 would differ.
        EXPECT_EQ(LeafUint(t), StreamRead<unsigned long>(t)) << "uint64 token '" << t << "'";
    }
    // The documented outcomes, independently of the stream.
    EXPECT_EQ(LeafFloat("nan"), 0.0F);
    // Overflow gives the largest finite float, not infinity, so what is read can be printed and
    // read again.
    EXPECT_EQ(LeafFloat("1e39"), std::numeric_limits<float>::max());
    EXPECT_EQ(LeafInt("2147483648"), INT_MAX);
    EXPECT_EQ(LeafInt("-99999999999999999999"), INT_MIN);
    // A minus sign negates modulo 2^64, so -1 becomes 18446744073709551615.
    EXPECT_EQ(LeafUint("-1"), std::numeric_limits<uint64_t>::max());
    // The same number for another reason: the magnitude itself exceeds 64 bits, so the result
    // saturates and does not wrap.
    EXPECT_EQ(LeafUint("-99999999999999999999"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(LeafFloat("\v5"), 5.0F);
    EXPECT_EQ(LeafFloat(" 0.5\n"), 0.5F);
    EXPECT_EQ(LeafInt("\f-2"), -2);
    EXPECT_EQ(LeafUint("\v-1"), std::numeric_limits<uint64_t>::max());
}

TEST(RecordText, RandomTokensMatchStreamExtraction) {
    std::mt19937 rng(3);
    const char alphabet[] = "0123456789+-.eE";
    // Twelve characters can overflow an int, whose limit has 10 digits, and a float through its
    // exponent, as 9e99 does. They cannot overflow a uint64, which takes 20 digits, so that limit
    // is covered only by the fixed tokens above.
    std::uniform_int_distribution<int> len(1, 12);
    // The alphabet has 15 characters and sizeof counts the terminator too, giving 16. The upper
    // bound is inclusive, so the last valid index is 14, and a bound one higher would put zero
    // bytes into tokens.
    std::uniform_int_distribution<int> pick(0, sizeof(alphabet) - 2);
    for (int i = 0; i < 30000; ++i) {
        std::string t;
        // The length is drawn once, when the loop starts, and n counts down from it.
        for (int n = len(rng); n > 0; --n) {
            t += alphabet[pick(rng)];
        }
        ASSERT_EQ(Bits(LeafFloat(t)), Bits(StreamRead<float>(t))) << "float token '" << t << "'";
        ASSERT_EQ(LeafInt(t), StreamRead<int>(t)) << "int token '" << t << "'";
        ASSERT_EQ(LeafUint(t), StreamRead<unsigned long>(t)) << "uint64 token '" << t << "'";
    }
}

TEST(RecordText, StringAndBoolTokens) {
    // A token without quotes is taken whole. With quotes, the text lies between the outermost
    // pair: a"b"c gives b, while "a"b" would give a"b, which still holds a quote and is refused.
    struct Case {
        const char* token;
        const char* text;  // null: rejected, nothing stored
    } cases[] = {
        {"plain", "plain"},
        {"a\"b\"c", "b"},
        {"\"conv1\"", "conv1"},
        {"\"\"", ""},
        {"\"{}\"", "{}"},
        {"\"a:b/c.d-e_f\"", "a:b/c.d-e_f"},
        // Texts the writer could not give back: a lone quote, and a quote,
        // backslash or white space inside the text.
        {"x\"tail", nullptr},
        {"\"open", nullptr},
        {"\"a\"b\"", nullptr},
        {"\"\"a\"b\"\"", nullptr},
        {"\"a\\b\"", nullptr},
        {" a b ", nullptr},
        {"\"a b\"", nullptr},
        {"\"a\vb\"", nullptr},
        {"\"a\fb\"", nullptr},
        {"\"a\tb\"", nullptr},
    };
    for (const Case& c : cases) {
        vexa_tf::StringProto proto("key", 1);
        vexa_tf::StringData target("key", vexa_tf::FIELD_STRING, 1);
        // A marker different from each accepted text, so a refused token that stored something,
        // even an empty string, is noticed.
        target.value = "before";
        std::string token = c.token;
        EXPECT_EQ(proto.Parse(token, target), c.text != nullptr ? SUCCESS : INVALID_DATA_ERROR) << c.token;
        EXPECT_EQ(target.value, c.text != nullptr ? c.text : "before") << c.token;
        EXPECT_EQ(target.hasValue, c.text != nullptr) << c.token;
    }
    // Only the exact word true reads as true. Other spellings, also 1 and True, read as false with
    // SUCCESS, not as an error.
    for (const char* token : {"true", "True", "1", "true,", "false", "yes"}) {
        vexa_tf::BoolProto proto("skip_fusion", 2);
        vexa_tf::BoolData target("skip_fusion", vexa_tf::FIELD_BOOL, 2);
        // Starts as true so that a false result must really have been stored.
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
    // Blocks complete before the reader stopped. The block in which it failed is not counted.
    size_t records;
    size_t prunes;
};

// A name the reader does not know gives UNKNOWN_KEY_ERROR, even where the text is also cut short,
// as in junk { x. A known name that lacks its colon, value or closing brace gives
// INVALID_DATA_ERROR. A single value after record or value counts as unknown too. In the
// third-record case a and b and one prune block are stored before zero_point stops the reader,
// hence 2 and 1.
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
     "record { key: \"a\" }\nrecord { key: \"b\" }\nprune_record { x }\nrecord { key: \"c\" value { zero_point: 1 } "
     "}\n",
     UNKNOWN_KEY_ERROR, 2, 1},
    {"op_data_type line", "record {\n  key: \"a\"\n  value {\n    op_data_type: 'int8'\n    scale_d: 1\n  }\n}\n",
     UNKNOWN_KEY_ERROR, 0, 0},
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
    // The second value block replaces the first, so offset_w: 4 is gone. Inside it scale_d goes
    // from 0.5 to 0.25 and the last one stays, scale_w keeps its reading order 3, 1, 2 unsorted,
    // and the quoted braces in dst_type do not end the block.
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
    // The fault sits deep in the second record, after its key was read. The whole record must be
    // dropped, so that no half-filled b remains in the model.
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
    // A missing directory gives the same status as a missing file.
    EXPECT_EQ(vexa_tf::ParseRecordFile(dir.File("missing/dir/x.txt"), data), RECORD_PATH_ERROR);
    EXPECT_EQ(data.records.size(), 1U);
    // Trying to read must not create the file.
    EXPECT_FALSE(Exists(dir.File("missing.txt")));

    const std::string path = dir.File("record.txt");
    WriteFile(path, "record { key: \"read\" }\n");
    ASSERT_EQ(vexa_tf::ParseRecordFile(path, data), SUCCESS);
    // The record that was there stays first and keeps its form without a value block; reading adds
    // that block only to the new record.
    EXPECT_EQ(data.Dump(), "record {\n  key: \"kept\"\n}\nrecord {\n  key: \"read\"\n  value {\n  }\n}\n");
}

TEST(RecordGrammar, DirectoryReadsAsEmpty) {
    TempDir dir;
    InnerData data = NewModel();
    // A directory can be opened for reading on Linux, though reading bytes from it fails. The
    // expected outcome is that of an empty file: success and nothing appended.
    EXPECT_EQ(vexa_tf::ParseRecordFile(dir.path(), data), SUCCESS);
    EXPECT_TRUE(data.records.empty());
}

TEST(RecordGrammar, SecondRecordWithoutKeyPrintsNoKey) {
    // The key of the first record must not carry over into the second, which prints without a key
    // line.
    ParseResult r = ParseText("record { key: \"a\" }\nrecord { value { offset_d: 1 } }\n");
    ASSERT_EQ(r.status, SUCCESS);
    EXPECT_EQ(r.dump,
              "record {\n  key: \"a\"\n  value {\n  }\n}\n"
              "record {\n  value {\n    offset_d: 1\n  }\n}\n");
}

// Whatever the reader accepts, the writer prints as text that reads back to
// the same model; what it could not print that way is rejected on reading.
struct RoundTripCase {
    const char* what;
    const char* text;
    const char* canonical;  // null: rejected with INVALID_DATA_ERROR
};

// Prune text is printed unchanged between braces, so its own braces must balance in order and its
// quotes must close. }{ has equal counts but closes first, which would end the printed block
// early. Quoted braces do not count, so "}" passes, while a"}"b" leaves a quote open. In the
// limits case 1e-45 becomes the smallest denormal, 99999999999 becomes 2147483647, -0 keeps its
// sign and -1 wraps to the largest uint64.
const RoundTripCase kRoundTripCases[] = {
    {"prune block given as a single value", "prune_record: abc", "prune_record {abc}\n"},
    {"single-value prune block holding balanced braces", "prune_record: {x}", "prune_record {{x}}\n"},
    {"single-value prune block with a brace inside quotes", "prune_record: \"}\"", "prune_record {\"}\"}\n"},
    {"prune block text with nested braces and quotes", "prune_record {a{\"}\"}b}", "prune_record {a{\"}\"}b}\n"},
    {"single-value prune block with a closing brace", "prune_record: }", nullptr},
    {"single-value prune block with an opening brace", "prune_record: {", nullptr},
    {"single-value prune block closing before it opens", "prune_record: }{", nullptr},
    {"single-value prune block with an open quote", "prune_record: \"x", nullptr},
    {"single-value prune block ending inside quotes", "prune_record: a\"}\"b\"", nullptr},
    {"key between two quotes inside the token", "record { key: a\"b\"c }",
     "record {\n  key: \"b\"\n  value {\n  }\n}\n"},
    {"key given as a block", "record { key { \"ab\" } }", "record {\n  key: \"ab\"\n  value {\n  }\n}\n"},
    {"key with braces", "record { key: \"a{b\" }", "record {\n  key: \"a{b\"\n  value {\n  }\n}\n"},
    {"empty key prints no key line", "record { key: \"\" }", "record {\n  value {\n  }\n}\n"},
    {"key with a lone quote", "record { key: a\"b }", nullptr},
    {"key block with inner white space", "record { key { a b } }", nullptr},
    {"key block with white space between quotes", "record { key { \"a b\" } }", nullptr},
    {"key holding a quote between outer quotes", "record { key: \"\"a\"b\"\" }", nullptr},
    {"key with a backslash", "record { key: \"a\\\\b\" }", nullptr},
    {"key with a vertical tab", "record { key: \"a\vb\" }", nullptr},
    {"dst_type with a lone quote", "record { value { dst_type: x\"y } }", nullptr},
    {"dst_type block with a tab", "record { value { dst_type { \"a\tb\" } } }", nullptr},
    {"numbers at their limits",
     "record { value { scale_d: 1e-45 offset_d: 99999999999 scale_w: 1e39 scale_w: -0 shift_bit: -1 "
     "skip_fusion: True tensor_balance_factor: nan } }",
     "record {\n  value {\n    scale_d: 1.40129846e-45\n    offset_d: 2147483647\n    scale_w: 3.40282347e+38\n"
     "    scale_w: -0\n    shift_bit: 18446744073709551615\n    skip_fusion: false\n"
     "    tensor_balance_factor: 0\n  }\n}\n"},
    {"numbers given as blocks", "record { value { scale_d { 2 } offset_w { -1x } } }",
     "record {\n  value {\n    scale_d: 2\n    offset_w: -1\n  }\n}\n"},
};

TEST(RecordGrammar, AcceptedTextPrintsToTextThatReadsTheSame) {
    for (const RoundTripCase& c : kRoundTripCases) {
        ParseResult first = ParseText(c.text);
        if (c.canonical == nullptr) {
            EXPECT_EQ(first.status, INVALID_DATA_ERROR) << c.what;
            EXPECT_EQ(first.out, "") << c.what;
            continue;
        }
        // ASSERT ends the whole test and not just this case, because after an unexpected refusal
        // the dump is not worth comparing.
        ASSERT_EQ(first.status, SUCCESS) << c.what;
        EXPECT_EQ(first.dump, c.canonical) << c.what;
        // The printed text becomes the input of a second read. Text that was accepted but printed
        // in a form the reader refuses, or understands differently, is caught here.
        ParseResult second = ParseText(first.dump);
        EXPECT_EQ(second.status, SUCCESS) << c.what;
        EXPECT_EQ(second.dump, first.dump) << c.what;
    }
}

// ---- names the format cannot carry -----------------------------------------------

TEST(RecordWriteFile, NamesTheFormatCannotCarryAreRejected) {
    struct Case {
        const char* what;
        // Damages a fresh model that holds two records, conv1 and fc, so indexes 0 and 1 are both
        // valid. The lambdas capture nothing, which is what lets them convert to a plain function
        // pointer.
        void (*spoil)(InnerData& data);
        // Messages count records from 1 and offsets from 0: records[1] is record 2, and the quote
        // in IN"T8 is at offset 2.
        const char* line;
    } cases[] = {
        {"space in a key", [](InnerData& d) { d.records[0]->SetKey("conv 1"); },
         "[ERROR][WriteToRecordFile][N] key of record 1 has a space at offset 4; the record file cannot carry it\n"},
        {"line feed in the second key", [](InnerData& d) { d.records[1]->SetKey("fc\n"); },
         "[ERROR][WriteToRecordFile][N] key of record 2 has a line feed at offset 2; the record file cannot "
         "carry it\n"},
        {"double quote in a dst_type",
         [](InnerData& d) {
             std::string t = "IN\"T8";
             d.records[1]->Value()->FindChild("dst_type")->AddData("dst_type", t);
         },
         "[ERROR][WriteToRecordFile][N] dst_type of record 2 has a double quote at offset 2; the record file "
         "cannot carry it\n"},
        {"backslash in a key", [](InnerData& d) { d.records[0]->SetKey("a\\b"); },
         "[ERROR][WriteToRecordFile][N] key of record 1 has a backslash at offset 1; the record file cannot "
         "carry it\n"},
        {"unbalanced prune block",
         [](InnerData& d) {
             // The block is built by hand because the reader refuses a lone closing brace as prune
             // text. Printed, it would be prune_record { } }, a finished block followed by a stray
             // brace.
             vexa_tf::RecordDataPrune prune("prune_record", vexa_tf::FIELD_REPEATED_MESSAGE, 0);
             std::string text = " } ";
             prune.AddData("prune_record", text);
             d.AddData("prune_record", &prune);
         },
         "[ERROR][WriteToRecordFile][N] prune_record 1 has an unbalanced brace or quote; the record file cannot "
         "carry it\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.File("record.txt");
        // Old content in place shows whether a refused write touches the file.
        WriteFile(path, "old\n");
        InnerData data = NewModel();
        data.AddRecord()->SetKey("conv1");
        data.AddRecord()->SetKey("fc");
        c.spoil(data);
        // Starts after the model is spoiled, so the captured text is the writer's alone, and the
        // comparison below demands exactly that one line.
        kalibro_test::OutputCapture capture;
        EXPECT_EQ(vexa_tf::WriteToRecordFile(data, path), BAD_PARAMETERS_ERROR) << c.what;
        EXPECT_EQ(capture.Lines(), c.line) << c.what;
        EXPECT_EQ(ReadFile(path), "old\n") << c.what;
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"record.txt"}) << c.what;
    }
    // A hidden (cleared) key is not written, so it is not checked either.
    TempDir dir;
    InnerData data = NewModel();
    data.AddRecord()->SetKey("a b");
    // With the key still set, the space at offset 1 of "a b" would give BAD_PARAMETERS_ERROR, as
    // in the first case above.
    data.records[0]->FindChild("key")->ClearData();
    data.records[0]->Value()->SetScaleD(1.0F);
    EXPECT_EQ(vexa_tf::WriteToRecordFile(data, dir.File("record.txt")), SUCCESS);
}

TEST(RecordGrammar, LeafGivenABlockReadsItsText) {
    // A block where a number belongs: the leaf reads the text between the
    // braces as the extractors do, leading line feeds and spaces skipped.
    ParseResult r = ParseText("record { key: \"a\" value { scale_d {\n 0.5\n} offset_d { -3 } } }");
    ASSERT_EQ(r.status, SUCCESS);
    // Only the numbers survive: the braces and line feeds around 0.5 are not kept, and both fields
    // print in the usual one-line form.
    EXPECT_EQ(r.dump, "record {\n  key: \"a\"\n  value {\n    scale_d: 0.5\n    offset_d: -3\n  }\n}\n");
}

}  // namespace
