// Record model: shape after Init, merges and copies, clearing, and how each
// node renders.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kalibro/common/status.h"
#include "kalibro/kalibro.h"

namespace {

using namespace vexa_tf;

// Builds record trees in memory, node by node, and compares their state and printed text with
// fixed expectations; no file is involved. A leaf holds its value and, apart from it, a hasValue
// mark, and much here turns on that split: a merge sets the mark, clearing drops it, and a leaf
// without it prints nothing. Nodes take a name, a kind and a depth, where depth sets the indent.
// Value and record nodes need Init, or a copy from an initialised node, before their children can
// be reached. The two tables here list the nine children of a value in the order Init creates
// them.
const char* const kFieldNames[] = {"scale_d",     "offset_d",  "scale_w",
                                   "offset_w",    "shift_bit", "cluster",
                                   "skip_fusion", "dst_type",  "tensor_balance_factor"};
// Paired with kFieldNames by index: entry 4 makes shift_bit a FIELD_UINT64_LIST, entry 8 makes
// tensor_balance_factor a FIELD_FLOAT_LIST. The order counts in both tables, because rendered text
// follows the order of the children.
const FieldType kFieldTypes[] = {FIELD_FLOAT,    FIELD_INT,  FIELD_FLOAT_LIST, FIELD_INT_LIST,  FIELD_UINT64_LIST,
                                 FIELD_INT_LIST, FIELD_BOOL, FIELD_STRING,     FIELD_FLOAT_LIST};

// Pins the numbers and the four-byte size, so an enumerator that is inserted or moved fails here
// although everything would still compile.
TEST(RecordModel, FieldTypeValues) {
    EXPECT_EQ(FIELD_MESSAGE, 1);
    EXPECT_EQ(FIELD_REPEATED_MESSAGE, 2);
    EXPECT_EQ(FIELD_STRING, 3);
    EXPECT_EQ(FIELD_FLOAT, 4);
    EXPECT_EQ(FIELD_FLOAT_LIST, 5);
    EXPECT_EQ(FIELD_INT, 6);
    EXPECT_EQ(FIELD_INT_LIST, 7);
    EXPECT_EQ(FIELD_UINT64_LIST, 8);
    EXPECT_EQ(FIELD_BOOL, 9);
    EXPECT_EQ(sizeof(FieldType), 4U);
}

TEST(RecordModel, ValueInitCreatesNineAbsentFields) {
    ValueData value("value", FIELD_MESSAGE, 1);
    ASSERT_EQ(value.Init(), SUCCESS);
    ASSERT_EQ(value.children.size(), 9U);
    for (size_t i = 0; i < 9; ++i) {
        const Data* child = value.children[i].second.get();
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(value.children[i].first, kFieldNames[i]);
        EXPECT_EQ(child->name, kFieldNames[i]);
        EXPECT_EQ(child->type, kFieldTypes[i]);
        EXPECT_EQ(child->depth, 2U);
        EXPECT_FALSE(child->hasValue);
    }
    // The kind alone does not settle the C++ class: a plain ListData<float> takes FIELD_FLOAT_LIST
    // too, but prints its numbers differently. The casts make sure Init created the derived list
    // classes.
    EXPECT_NE(dynamic_cast<FloatListData*>(value.children[2].second.get()), nullptr);
    EXPECT_NE(dynamic_cast<UnsignedIntListData*>(value.children[4].second.get()), nullptr);
    EXPECT_NE(dynamic_cast<FloatListData*>(value.children[8].second.get()), nullptr);
    EXPECT_FALSE(value.HasValue());
    EXPECT_EQ(value.Dump(), "");
}

TEST(RecordModel, RecordPresentThroughItsKey) {
    InnerData data("InnerScaleOffsetRecord", FIELD_MESSAGE, 0);
    RecordData* record = data.AddRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->name, "record");
    EXPECT_EQ(record->type, FIELD_REPEATED_MESSAGE);
    EXPECT_EQ(record->depth, 0U);
    ASSERT_EQ(record->children.size(), 2U);
    EXPECT_EQ(record->children[0].first, "key");
    EXPECT_EQ(record->children[1].first, "value");
    // The record shares depth 0 with its parent and only its children go one deeper, so "value" is
    // indented by two spaces and its fields by four.
    EXPECT_EQ(record->Value()->depth, 1U);
    EXPECT_FALSE(record->HasValue());
    EXPECT_EQ(data.Dump(), "");  // created but never filled: no trace
    EXPECT_EQ(data.records.size(), 1U);

    record->SetKey("conv1");
    // SetKey marks the key child and leaves the record's own flag alone. HasValue also takes the
    // key into account, so the two answers differ here, and Dump follows HasValue.
    EXPECT_FALSE(record->hasValue);
    EXPECT_TRUE(record->HasValue());
    EXPECT_EQ(data.Dump(), "record {\n  key: \"conv1\"\n}\n");
}

TEST(RecordModel, MergesReplaceScalarsAndAppendLists) {
    FloatData f("scale_d", FIELD_FLOAT, 2);
    FloatData a("scale_d", FIELD_FLOAT, 2);
    FloatData b("scale_d", FIELD_FLOAT, 2);
    a.value = 1.5F;
    b.value = 2.5F;
    // Assigning value directly sets no mark on the source. The merge takes the value all the same
    // and marks the target.
    EXPECT_EQ(f.AddData("scale_d", &a), SUCCESS);
    EXPECT_EQ(f.AddData("scale_d", &b), SUCCESS);
    EXPECT_EQ(f.value, 2.5F);
    EXPECT_TRUE(f.hasValue);

    ListData<float> list("scale_w", FIELD_FLOAT_LIST, 2);
    float zero = 0.0F;
    // This zero must survive the merge below: 0 followed by 1 and 2 gives three elements, so a
    // list source appends where a scalar source replaces.
    list.AddData("scale_w", zero);
    FloatListData src("scale_w", FIELD_FLOAT_LIST, 2);
    src.values = {1.0F, 2.0F};
    EXPECT_EQ(list.AddData("scale_w", &src), SUCCESS);
    EXPECT_EQ(list.values, (std::vector<float>{0.0F, 1.0F, 2.0F}));
    EXPECT_EQ(list.GetSize(), 3U);
    EXPECT_EQ(list.GetData(1), 1.0F);
    // Index 5 lies past the three elements, and GetData answers 0 for it.
    EXPECT_EQ(list.GetData(5), 0.0F);

    // Wrong class or null: INVALID_DATA_ERROR and the target unchanged.
    IntData i("offset_d", FIELD_INT, 2);
    EXPECT_EQ(f.AddData("scale_d", &i), INVALID_DATA_ERROR);
    EXPECT_EQ(f.AddData("scale_d", nullptr), INVALID_DATA_ERROR);
    EXPECT_EQ(f.value, 2.5F);
    IntListData ints("offset_w", FIELD_INT_LIST, 2);
    EXPECT_EQ(list.AddData("scale_w", &ints), INVALID_DATA_ERROR);
    EXPECT_EQ(list.GetSize(), 3U);
    StringData s("key", FIELD_STRING, 1);
    BoolData flag("skip_fusion", FIELD_BOOL, 2);
    EXPECT_EQ(s.AddData("key", &flag), INVALID_DATA_ERROR);
    EXPECT_EQ(flag.AddData("skip_fusion", &s), INVALID_DATA_ERROR);
    EXPECT_EQ(i.AddData("offset_d", &f), INVALID_DATA_ERROR);
    // A refused merge must not leave a presence mark behind, or Dump would print a field that was
    // never set.
    EXPECT_FALSE(s.hasValue || flag.hasValue || i.hasValue);
}

TEST(RecordModel, ValueForwardsByName) {
    ValueData value("value", FIELD_MESSAGE, 1);
    ASSERT_EQ(value.Init(), SUCCESS);
    IntData src("offset_d", FIELD_INT, 2);
    src.value = -7;
    EXPECT_EQ(value.AddData("offset_d", &src), SUCCESS);
    // The forwarded merge marks the value block as well as the child it reached.
    EXPECT_TRUE(value.hasValue);
    EXPECT_EQ(static_cast<IntData*>(value.FindChild("offset_d"))->value, -7);
    // An unknown field name and a source of the wrong class give the same status, so a caller
    // cannot tell them apart by it.
    EXPECT_EQ(value.AddData("zero_point", &src), INVALID_DATA_ERROR);
    EXPECT_EQ(value.AddData("scale_d", &src), INVALID_DATA_ERROR);  // wrong class for the field
    EXPECT_EQ(value.AddData("offset_d", nullptr), INVALID_DATA_ERROR);
}

// A merge into a record swaps the whole child for a copy of the source and does not combine
// fields. The scale_d and scale_w set first are gone once a value holding only offset_d: 4 comes
// in.
TEST(RecordModel, RecordAddDataReplacesWholeChild) {
    RecordData record("record", FIELD_REPEATED_MESSAGE, 0);
    ASSERT_EQ(record.Init(), SUCCESS);
    record.Value()->SetScaleD(1.0F);
    record.Value()->AddScaleW(2.0F);

    ValueData source("value", FIELD_MESSAGE, 1);
    ASSERT_EQ(source.Init(), SUCCESS);
    source.SetOffsetD(4);
    ASSERT_EQ(record.AddData("value", &source), SUCCESS);
    EXPECT_TRUE(record.hasValue);
    EXPECT_EQ(record.Dump(), "record {\n  value {\n    offset_d: 4\n  }\n}\n");

    StringData key("key", FIELD_STRING, 1);
    key.value = "stale";  // stored but absent
    ASSERT_EQ(record.AddData("key", &key), SUCCESS);
    // The copied key takes over the absence as well as the text, unlike a scalar merge, which
    // marks its target whatever the source says.
    EXPECT_FALSE(record.FindChild("key")->HasValue());
    EXPECT_EQ(static_cast<StringData*>(record.FindChild("key"))->value, "stale");

    EXPECT_EQ(record.AddData("key", &source), INVALID_DATA_ERROR);
    EXPECT_EQ(record.AddData("value", &key), INVALID_DATA_ERROR);
    EXPECT_EQ(record.AddData("other", &key), INVALID_DATA_ERROR);
    EXPECT_EQ(record.AddData("key", nullptr), INVALID_DATA_ERROR);
    // A value without its nine fields cannot be copied; the old child stays.
    ValueData bare("value", FIELD_MESSAGE, 1);
    EXPECT_EQ(record.AddData("value", &bare), INVALID_DATA_ERROR);
    EXPECT_NE(record.Value()->FindChild("offset_d"), nullptr);
}

TEST(RecordModel, CopiedValueCountsAsPresent) {
    ValueData source("value", FIELD_MESSAGE, 1);
    ASSERT_EQ(source.Init(), SUCCESS);
    source.SetScaleD(3.0F);
    source.ClearData();  // scale_d keeps 3 but is absent
    ValueData copy("value", FIELD_MESSAGE, 1);
    ASSERT_EQ(copy.Copy(source), SUCCESS);
    ASSERT_EQ(copy.children.size(), 9U);
    // Copy marks the block itself as present although no field in it is, so Dump prints an empty
    // value block. The fields keep their own marks: scale_d brings its 3 along and stays absent.
    EXPECT_TRUE(copy.HasValue());
    auto* scale = dynamic_cast<FloatData*>(copy.FindChild("scale_d"));
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(scale->value, 3.0F);
    EXPECT_FALSE(scale->HasValue());
    EXPECT_EQ(copy.Dump(), "  value {\n  }\n");
}

// Clearing a string drops the mark but keeps the text, whereas clearing a list empties it.
TEST(RecordModel, ClearKeepsTextsButHidesThem) {
    StringData s("dst_type", FIELD_STRING, 2);
    std::string text = "INT8";
    s.AddData("dst_type", text);
    EXPECT_EQ(s.Dump(), "    dst_type: \"INT8\"\n");
    s.ClearData();
    EXPECT_EQ(s.value, "INT8");
    EXPECT_FALSE(s.hasValue);
    EXPECT_EQ(s.Dump(), "");
    std::string empty;
    s.AddData("dst_type", empty);
    EXPECT_TRUE(s.hasValue);
    // A string needs text as well as the mark to be printed. Numbers and booleans differ: a stored
    // 0 or false gets its line.
    EXPECT_EQ(s.Dump(), "");

    UnsignedIntListData list("shift_bit", FIELD_UINT64_LIST, 2);
    uint64_t v = 5;
    list.AddData("shift_bit", v);
    list.ClearData();
    EXPECT_EQ(list.GetSize(), 0U);
    EXPECT_FALSE(list.hasValue);
}

TEST(RecordModel, LeafRendering) {
    BoolData b("skip_fusion", FIELD_BOOL, 2);
    EXPECT_EQ(b.Dump(), "");
    bool f = false;
    b.AddData("skip_fusion", f);
    EXPECT_EQ(b.Dump(), "    skip_fusion: false\n");

    IntData i("offset_d", FIELD_INT, 2);
    int zero = 0;
    i.AddData("offset_d", zero);
    EXPECT_EQ(i.Dump(), "    offset_d: 0\n");

    UnsignedIntListData u("shift_bit", FIELD_UINT64_LIST, 2);
    EXPECT_EQ(u.Dump(), "");
    // The largest 64-bit value shows that the list prints as unsigned; a signed conversion on the
    // way would give -1.
    uint64_t big = UINT64_MAX;
    uint64_t small = 3;
    u.AddData("shift_bit", big);
    u.AddData("shift_bit", small);
    EXPECT_EQ(u.Dump(), "    shift_bit: 18446744073709551615\n    shift_bit: 3\n");

    IntListData ints("cluster", FIELD_INT_LIST, 2);
    // Written as a subtraction because 2147483648 does not fit in a 32-bit int, so its negated
    // literal would have a wider type.
    int m = -2147483647 - 1;
    ints.AddData("cluster", m);
    EXPECT_EQ(ints.Dump(), "    cluster: -2147483648\n");

    FloatListData floats("tensor_balance_factor", FIELD_FLOAT_LIST, 2);
    float half = 0.5F;
    // 0.1 has no exact float form. Nine significant digits give 0.100000001, which reads back as
    // the same float, while 0.5 is exact and stays short.
    float tenth = 0.1F;
    floats.AddData("tensor_balance_factor", half);
    floats.AddData("tensor_balance_factor", tenth);
    EXPECT_EQ(floats.Dump(), "    tensor_balance_factor: 0.5\n    tensor_balance_factor: 0.100000001\n");

    // The base list prints six decimals, so the class and not the FIELD_FLOAT_LIST kind decides
    // the number format.
    ListData<float> bare("v", FIELD_FLOAT_LIST, 0);
    bare.AddData("v", tenth);
    EXPECT_EQ(bare.Dump(), "v: 0.100000\n");

    // A present list that was emptied by a merge of nothing prints nothing.
    FloatListData none("scale_w", FIELD_FLOAT_LIST, 2);
    FloatListData emptySrc("scale_w", FIELD_FLOAT_LIST, 2);
    ASSERT_EQ(none.AddData("scale_w", &emptySrc), SUCCESS);
    EXPECT_TRUE(none.hasValue);
    EXPECT_EQ(none.Dump(), "");

    // Kinds above FIELD_REPEATED_MESSAGE never render as blocks.
    Data odd("odd", FIELD_STRING, 0);
    odd.hasValue = true;
    EXPECT_EQ(odd.Dump(), "");
}

TEST(RecordModel, PruneRecords) {
    RecordDataPrune prune("prune_record", FIELD_REPEATED_MESSAGE, 0);
    ASSERT_EQ(prune.Init(), SUCCESS);
    EXPECT_EQ(prune.Dump(), "prune_record {}\n");
    // The text is what stands between the braces, taken as it is. Its first and last line feeds
    // are what put the content and the closing brace on lines of their own.
    std::string text = "\n  a: 1\n";
    prune.AddData("prune_record", text);
    EXPECT_FALSE(prune.hasValue);
    EXPECT_EQ(prune.Dump(), "prune_record {\n  a: 1\n}\n");

    InnerData data("InnerScaleOffsetRecord", FIELD_MESSAGE, 0);
    ASSERT_EQ(data.AddData("prune_record", &prune), SUCCESS);
    // The prune block was added before this record, yet Dump prints the record first: the two
    // kinds sit in separate vectors, and their mixed order is not kept.
    data.AddRecord()->SetKey("k");
    ASSERT_EQ(data.pruneRecords.size(), 1U);
    // The source block was unmarked; adding it to the tree marks the stored one.
    EXPECT_TRUE(data.pruneRecords[0]->hasValue);
    EXPECT_EQ(data.Dump(), "record {\n  key: \"k\"\n}\nprune_record {\n  a: 1\n}\n");

    RecordDataPrune copy("prune_record", FIELD_REPEATED_MESSAGE, 0);
    EXPECT_EQ(copy.Copy(prune), SUCCESS);
    EXPECT_EQ(copy.text, text);
    FloatData wrong("x", FIELD_FLOAT, 0);
    EXPECT_EQ(copy.Copy(wrong), INVALID_DATA_ERROR);

    data.ClearData();
    EXPECT_TRUE(data.records.empty());
    EXPECT_TRUE(data.pruneRecords.empty());
    EXPECT_FALSE(data.HasValue());
    EXPECT_EQ(data.Dump(), "");
}

TEST(RecordModel, InnerAddDataNames) {
    InnerData data("InnerScaleOffsetRecord", FIELD_MESSAGE, 0);
    RecordData record("record", FIELD_REPEATED_MESSAGE, 0);
    ASSERT_EQ(record.Init(), SUCCESS);
    record.SetKey("a");

    testing::internal::CaptureStdout();
    EXPECT_EQ(data.AddData("records", &record), UNKNOWN_KEY_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error raised from proto_simulator\n");

    // A null source is turned down before the name is looked at, so even the unknown "records"
    // gives INVALID_DATA_ERROR here and prints no line.
    testing::internal::CaptureStdout();
    EXPECT_EQ(data.AddData("records", nullptr), INVALID_DATA_ERROR);
    EXPECT_EQ(data.AddData("record", nullptr), INVALID_DATA_ERROR);
    EXPECT_EQ(data.AddData("prune_record", &record), INVALID_DATA_ERROR);
    FloatData wrong("record", FIELD_FLOAT, 0);
    EXPECT_EQ(data.AddData("record", &wrong), INVALID_DATA_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(data.records.empty());
    EXPECT_FALSE(data.hasValue);

    // The appended record is a deep copy: later changes to the source stay out.
    ASSERT_EQ(data.AddData("record", &record), SUCCESS);
    record.SetKey("changed");
    record.Value()->SetScaleD(1.0F);
    EXPECT_TRUE(data.hasValue);
    // The empty value block comes from the copying, which marks a value as present even when no
    // field in it was set.
    EXPECT_EQ(data.Dump(), "record {\n  key: \"a\"\n  value {\n  }\n}\n");
}

// The typed stores and the merge take the field name by value: a caller
// compiled against those declarations links to these exact symbols. Each
// assignment compiles only when an overload has exactly that signature.
TEST(RecordModel, AddDataTakesTheNameByValue) {
    void (Data::*storeFloat)(std::string, float&) = &Data::AddData;
    void (Data::*storeInt)(std::string, int&) = &Data::AddData;
    void (Data::*storeUint)(std::string, uint64_t&) = &Data::AddData;
    void (Data::*storeString)(std::string, std::string&) = &Data::AddData;
    void (Data::*storeBool)(std::string, bool&) = &Data::AddData;
    int (Data::*merge)(std::string, Data*) = &Data::AddData;

    ValueData value("value", FIELD_MESSAGE, 0);
    ASSERT_EQ(value.Init(), SUCCESS);
    // The children are held as plain Data, so the calls through the member pointers must still end
    // up in the leaf classes for the values to be stored.
    Data& scaleD = *value.FindChild("scale_d");
    Data& offsetD = *value.FindChild("offset_d");
    Data& shift = *value.FindChild("shift_bit");
    Data& dst = *value.FindChild("dst_type");
    Data& skip = *value.FindChild("skip_fusion");
    float f = 0.5F;
    int i = -2;
    uint64_t u = 7;
    std::string s = "INT8";
    bool b = true;
    (scaleD.*storeFloat)("scale_d", f);
    (offsetD.*storeInt)("offset_d", i);
    (shift.*storeUint)("shift_bit", u);
    (dst.*storeString)("dst_type", s);
    (skip.*storeBool)("skip_fusion", b);
    FloatData source("scale_d", FIELD_FLOAT, 1);
    float g = 4.0F;
    source.AddData("scale_d", g);
    // The merge replaces the stored 0.5 with 4. Lines come out in child order and not in call
    // order: dst_type was stored before skip_fusion but prints after it.
    ASSERT_EQ((value.*merge)("scale_d", &source), SUCCESS);
    EXPECT_EQ(value.Dump(),
              "value {\n  scale_d: 4\n  offset_d: -2\n  shift_bit: 7\n  skip_fusion: true\n  dst_type: \"INT8\"\n}\n");
}

}  // namespace
