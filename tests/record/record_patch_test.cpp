// Patching one record in place: exact bytes of patched files, replacement of
// the fields a patch writes, every failure's status and lines, the file left
// unchanged by failed patches, and files that the parser and the
// operator-side writers still read after a patch.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kalibro/kalibro.h"
#include "record/record_test_util.h"
#include "support/test_support.h"

namespace {

using kalibro_test::OutputCapture;
using record_test::FileSizeLimit;
using record_test::ReadFile;
using record_test::TempDir;
using record_test::WriteFile;

// This ends just after the line that opens the value block, which is where patched lines land.
// They go ahead of the fields already in the block, so the lines of a later patch stand above
// those of an earlier one.
const std::string kConv1 =
    "record {\n"
    "  key: \"conv1\"\n"
    "  value {\n";
// A neighbour that holds the same field names the patches of conv1 write. An edit that strays past
// conv1's closing braces would change this record and show up in the whole-file comparisons.
const std::string kFc =
    "record {\n"
    "  key: \"fc\"\n"
    "  value {\n"
    "    scale_d: 0.5\n"
    "    offset_d: 1\n"
    "    tensor_balance_factor: 4\n"
    "  }\n"
    "}\n";
// Starts with a field that no patch here writes, so it has to come through byte for byte, followed
// by the braces that close conv1.
const std::string kConv1Tail = "    dst_type: \"INT8\"\n  }\n}\n" + kFc;
// conv1 before any patch; a patch of conv1 inserts between the two halves.
const std::string kBase = kConv1 + kConv1Tail;

// Both views have two elements, but the expected texts contain element 0 alone; the 9s are there
// to show up in the file if a second element were written. The arrays are locals, which is enough
// because the views are used within this call.
int PatchScaleOffset(const std::string& path, const std::string& layer, float scale, int offset, int dataType) {
    float s[] = {scale, 9.0F};
    int o[] = {offset, 9};
    const util::FloatData sv{2, s};
    const util::IntData ov{2, o};
    return RecordScaleOffset(path, layer, sv, ov, dataType);
}

// Works like PatchScaleOffset, with 9 as the marker in element 1, but produces scale_w and
// offset_w. There is no data type argument, so these patches add no op_data_type line.
int PatchWeight(const std::string& path, const std::string& layer, float scale, int offset) {
    float s[] = {scale, 9.0F};
    int o[] = {offset, 9};
    const util::FloatData sv{2, s};
    const util::IntData ov{2, o};
    return RecordScaleOffsetWeight(path, layer, sv, ov);
}

// One line is written for each element, in vector order. The status is returned unchanged so that
// a caller can compare it with the exact error code.
int PatchBalance(const std::string& path, const std::string& layer, const std::vector<float>& values) {
    return util::RecordRepeatData<float>(path, layer, values, "tensor_balance_factor");
}

// The file as the record parser reads it, written back canonically, or the
// parser's status when it fails.
std::string ReadBack(const std::string& path) {
    // Dump writes fields in the parser's own order, not the order of the file: scale_d, offset_d,
    // scale_w, offset_w, dst_type and then tensor_balance_factor, with prune_record blocks after
    // the records. A patched file and its read-back text can therefore differ in line order and
    // padding while holding the same values.
    vexa_tf::InnerData data("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
    const int status = vexa_tf::ParseRecordFile(path, data);
    return status == SUCCESS ? data.Dump() : "status " + std::to_string(status);
}

// Replaces all occurrences. `from` must not be empty, because an empty string is found at every
// position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a `to` that itself contains `from` is not
    // replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Weight patches print this same line, with scale_d and offset_d in it, although they write
// scale_w and offset_w. Tests of either kind compare against it.
const std::string kDataOk = "[INFO][RecordScaleOffsetKernel][N] Write scale_d and offset_d to \"conv1\" success.\n";
const std::string kBalanceOk = "[INFO][RecordRepeatData][N] Write tensor_balance_factor to \"conv1\" success.\n";

// A small file system at a new directory `mnt` (root only; false where
// mounting is not allowed).
bool MountTmpfs(const std::string& mnt, const char* options) {
    // The mount outlives this function, so a caller that gets true has to unmount it. When mount
    // fails after mkdir succeeded, an empty directory stays behind and the callers skip their
    // test.
    return ::mkdir(mnt.c_str(), 0755) == 0 && ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, options) == 0;
}

// googletest builds a new fixture object for each test, so no test sees a record file left by
// another.
class RecordPatch : public testing::Test {
protected:
    // Must stay declared before path_: members are initialised in declaration order, and the
    // initialiser of path_ calls dir_.File.
    TempDir dir_;
    std::string path_ = dir_.File("record.txt");
};

// One row of the table in WorkedExamples. `patch` receives the path instead of capturing it, so a
// row can also alter it (a missing file) or ignore it (an overlong path). For rows that fail,
// `after` equals `before`.
struct PatchCase {
    const char* what;
    std::string before;
    std::function<int(const std::string& path)> patch;
    int status;
    std::string after;  // the whole file afterwards
    std::string lines;  // standard output; PATH stands for the record file's path
};

// Runs a table of single patches, each on a freshly written file, and compares status, printed
// lines, file bytes and directory content. Failures are held to the same four checks as successes,
// so a row that fails must also leave the file as it was.
TEST_F(RecordPatch, WorkedExamples) {
    // A failed patch prints two lines: the inner function gives the cause and the outer one names
    // the fields and the layer.
    const std::string cannotFind9 =
        "[ERROR][RecordScaleOffsetData][N] Cannot find \"conv9\" in record file.\n"
        "[ERROR][RecordScaleOffsetKernel][N] Write scale_d and offset_d to \"conv9\" failed.\n";
    // The key matches but there is no value block to insert into, and the result is the same
    // "Cannot find" error as for an absent layer.
    const std::string keyOnly = "record {\n  key: \"conv1\"\n}\n";
    // The explicit length 2 keeps the zero byte; built from the bare literal, the string would
    // stop at "x". The conv1 head then lies behind a zero byte, where the head search does not
    // reach.
    const std::string hidden = std::string("x\0", 2) + kBase;
    // Each value fills 16 columns after the colon and one blank: 0.5 gets 13 blanks in front and 2
    // gets 15. Every such line is 44 bytes long as long as the number fits its column.
    const std::string padded =
        "    tensor_balance_factor:              0.5\n"
        "    tensor_balance_factor:                2\n";
    // The scale is printed with ten significant digits, so 0.1F, whose nearest float is about
    // 0.10000000149, appears as 0.1000000015. Data type 0 adds no type line, 10 gives FLOAT16 and
    // 1 gives FLOAT32. A zero-byte file is OPEN_FILE_ERROR for scale and offset but
    // RECORD_FILE_ERROR for repeated values, where it counts as a layer that cannot be found.
    const PatchCase cases[] = {
        {"scale 0.1 and offset 3 go before dst_type", kBase,
         [](const std::string& p) { return PatchScaleOffset(p, "conv1", 0.1F, 3, 0); }, SUCCESS,
         kConv1 + "    scale_d: 0.1000000015\n    offset_d: 3\n" + kConv1Tail, kDataOk},
        {"data type 10 adds the op_data_type line", kBase,
         [](const std::string& p) { return PatchScaleOffset(p, "conv1", 0.5F, -7, 10); }, SUCCESS,
         kConv1 + "    scale_d: 0.5\n    offset_d: -7\n    op_data_type: 'FLOAT16'\n" + kConv1Tail, kDataOk},
        {"other data types are FLOAT32", kBase,
         [](const std::string& p) { return PatchScaleOffset(p, "conv1", 0.5F, 0, 1); }, SUCCESS,
         kConv1 + "    scale_d: 0.5\n    offset_d: 0\n    op_data_type: 'FLOAT32'\n" + kConv1Tail, kDataOk},
        {"weight writes element 0 as scale_w and offset_w", kBase,
         [](const std::string& p) { return PatchWeight(p, "conv1", 0.00100000005F, -2); }, SUCCESS,
         kConv1 + "    scale_w: 0.001000000047\n    offset_w: -2\n" + kConv1Tail, kDataOk},
        {"balance factors right-aligned in 16", kBase,
         [](const std::string& p) {
             // Order matters here: 0.5 must come out on the line above 2, since repeated fields
             // are read back as a sequence.
             return PatchBalance(p, "conv1", {0.5F, 2.0F});
         },
         SUCCESS, kConv1 + padded + kConv1Tail, kBalanceOk},
        {"int repeated values in decimal", kBase,
         [](const std::string& p) {
             // Integers follow the colon after a single blank, without the 16-column padding that
             // float values get.
             return util::RecordRepeatData<int>(p, "conv1", {4, -1}, "shift_bit");
         },
         SUCCESS, kConv1 + "    shift_bit: 4\n    shift_bit: -1\n" + kConv1Tail,
         "[INFO][RecordRepeatData][N] Write shift_bit to \"conv1\" success.\n"},
        {"other repeated fields are inserted, not replaced", kConv1 + "    shift_bit: 4\n" + kConv1Tail,
         [](const std::string& p) { return util::RecordRepeatData<int>(p, "conv1", {5}, "shift_bit"); }, SUCCESS,
         kConv1 + "    shift_bit: 5\n    shift_bit: 4\n" + kConv1Tail,
         "[INFO][RecordRepeatData][N] Write shift_bit to \"conv1\" success.\n"},
        {"missing layer", kBase, [](const std::string& p) { return PatchScaleOffset(p, "conv9", 1.0F, 0, 0); },
         RECORD_FILE_ERROR, kBase, cannotFind9},
        {"a key that is only a prefix", kBase,
         [](const std::string& p) { return PatchScaleOffset(p, "conv", 1.0F, 0, 0); }, RECORD_FILE_ERROR, kBase,
         "[ERROR][RecordScaleOffsetData][N] Cannot find \"conv\" in record file.\n"
         "[ERROR][RecordScaleOffsetKernel][N] Write scale_d and offset_d to \"conv\" failed.\n"},
        {"record without value block", keyOnly, [](const std::string& p) { return PatchBalance(p, "conv1", {1.0F}); },
         RECORD_FILE_ERROR, keyOnly,
         "[ERROR][RecordRepeatDataKernel][N] Cannot find \"conv1\" in record file.\n"
         "[ERROR][RecordRepeatData][N] Write tensor_balance_factor to \"conv1\" failed.\n"},
        {"head after a zero byte", hidden,
         [](const std::string& p) { return PatchScaleOffset(p, "conv1", 1.0F, 0, 0); }, RECORD_FILE_ERROR, hidden,
         "[ERROR][RecordScaleOffsetData][N] Cannot find \"conv1\" in record file.\n"
         "[ERROR][RecordScaleOffsetKernel][N] Write scale_d and offset_d to \"conv1\" failed.\n"},
        {"zero-byte file, scale and offset", "",
         [](const std::string& p) { return PatchScaleOffset(p, "conv1", 1.0F, 0, 0); }, OPEN_FILE_ERROR, "",
         "[ERROR][RecordScaleOffsetKernel][N] file(PATH) size is zero.\n"},
        {"zero-byte file, repeated values", "", [](const std::string& p) { return PatchBalance(p, "conv1", {1.0F}); },
         RECORD_FILE_ERROR, "",
         "[ERROR][RecordRepeatDataKernel][N] Cannot find \"conv1\" in record file.\n"
         "[ERROR][RecordRepeatData][N] Write tensor_balance_factor to \"conv1\" failed.\n"},
        {"path of 4097 bytes, scale and offset", kBase,
         [](const std::string&) { return PatchScaleOffset(std::string(4097, '/'), "conv1", 1.0F, 0, 0); },
         OPEN_FILE_ERROR, kBase, "[ERROR][RecordScaleOffsetKernel][N] Invalid record file path.\n"},
        {"path of 4097 bytes, repeated values", kBase,
         [](const std::string&) { return PatchBalance(std::string(4097, '/'), "conv1", {1.0F}); }, OPEN_FILE_ERROR,
         kBase, "[ERROR][RecordRepeatData][N] Invalid record file path.\n"},
        {"missing file", kBase,
         [](const std::string& p) { return PatchScaleOffset(p + ".missing", "conv1", 1.0F, 0, 0); }, OPEN_FILE_ERROR,
         kBase, "[ERROR][RecordScaleOffsetKernel][N] Invalid record file path.\n"},
        {"empty scale view, before any file access", kBase,
         [](const std::string& p) {
             // The offset view is valid, so the zero length of the scale view is the sole reason
             // for the refusal.
             int o = 1;
             return RecordScaleOffset(p, "conv1", util::FloatData{0, nullptr}, util::IntData{1, &o}, 0);
         },
         BAD_PARAMETERS_ERROR, kBase, "[ERROR][RecordScaleOffset][N] Empty scale or offset view.\n"},
        {"offset view without data", kBase,
         [](const std::string& p) {
             // The length is 1 but the pointer is null. The path does not exist either, so getting
             // BAD_PARAMETERS_ERROR instead of OPEN_FILE_ERROR shows that the views are checked
             // before the path.
             float s = 1.0F;
             return RecordScaleOffsetWeight(p + ".missing", "conv1", util::FloatData{1, &s}, util::IntData{1, nullptr});
         },
         BAD_PARAMETERS_ERROR, kBase, "[ERROR][RecordScaleOffsetWeight][N] Empty scale or offset view.\n"},
    };
    // Every row rewrites the file first, so the rows do not depend on one another or on their
    // order.
    for (const PatchCase& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path_, c.before);
        // Created inside the loop so that the captured text belongs to this row alone.
        OutputCapture out;
        EXPECT_EQ(c.patch(path_), c.status);
        // The temporary path is known only at run time, hence the PATH placeholder in the expected
        // lines. Rows without it pass through Replace unchanged.
        EXPECT_EQ(out.Lines(), Replace(c.lines, "PATH", path_));
        EXPECT_EQ(ReadFile(path_), c.after);
        // A temporary file left beside the record file, after success or failure, would appear as
        // a second entry.
        EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"record.txt"});
    }
}

// Checks the same patch as the first worked example by position: what stands before and after the
// insertion must be the old bytes. The inserted text is 26 + 16 = 42 bytes long.
TEST_F(RecordPatch, InsertionGrowsTheFileByItsLengthAndKeepsTheRest) {
    const std::string insertion = "    scale_d: 0.1000000015\n    offset_d: 3\n";
    WriteFile(path_, kBase);
    OutputCapture out;
    ASSERT_EQ(PatchScaleOffset(path_, "conv1", 0.1F, 3, 0), SUCCESS);
    out.Lines();
    const std::string after = ReadFile(path_);
    // This has to be an ASSERT: substr throws when its start lies beyond the end of the string,
    // which could happen below if the file came out too short.
    ASSERT_EQ(after.size(), kBase.size() + insertion.size());
    EXPECT_EQ(after.substr(0, kConv1.size()), kConv1);
    EXPECT_EQ(after.substr(kConv1.size() + insertion.size()), kConv1Tail);
}

// The patcher writes op_data_type, but the record parser does not know that key and fails for the
// whole file. The patcher itself still accepts the file, as the second patch shows.
TEST_F(RecordPatch, OpDataTypeMakesTheParserRejectTheFile) {
    WriteFile(path_, kBase);
    OutputCapture out;
    ASSERT_EQ(PatchScaleOffset(path_, "conv1", 0.5F, 0, 10), SUCCESS);
    out.Lines();
    EXPECT_EQ(ReadBack(path_), "status " + std::to_string(UNKNOWN_KEY_ERROR));
    // A second data patch with a type replaces the line rather than adding one.
    OutputCapture again;
    // Type 7 differs from the first patch's type 10, so the old 'FLOAT16' line has to be gone and
    // 'FLOAT32' must stand in its place.
    ASSERT_EQ(PatchScaleOffset(path_, "conv1", 0.25F, 1, 7), SUCCESS);
    again.Lines();
    EXPECT_EQ(ReadFile(path_),
              kConv1 + "    scale_d: 0.25\n    offset_d: 1\n    op_data_type: 'FLOAT32'\n" + kConv1Tail);
}

// Patches the data pair twice and then the weight pair twice. Each pair replaces its own earlier
// lines and leaves the other pair alone.
TEST_F(RecordPatch, SecondPatchReplacesTheFirst) {
    WriteFile(path_, kBase);
    OutputCapture out;
    ASSERT_EQ(PatchScaleOffset(path_, "conv1", 0.1F, 3, 0), SUCCESS);
    ASSERT_EQ(PatchScaleOffset(path_, "conv1", 0.25F, -4, 0), SUCCESS);
    ASSERT_EQ(PatchWeight(path_, "conv1", 2.0F, 5), SUCCESS);
    ASSERT_EQ(PatchWeight(path_, "conv1", 3.0F, 6), SUCCESS);
    EXPECT_EQ(out.Lines(), kDataOk + kDataOk + kDataOk + kDataOk);
    // The weight lines come first because they were inserted last, at the start of the block. The
    // read-back below puts scale_d first again, since Dump uses the parser's order.
    EXPECT_EQ(ReadFile(path_),
              kConv1 + "    scale_w: 3\n    offset_w: 6\n    scale_d: 0.25\n    offset_d: -4\n" + kConv1Tail);
    EXPECT_EQ(ReadBack(path_),
              "record {\n  key: \"conv1\"\n  value {\n    scale_d: 0.25\n    offset_d: -4\n    scale_w: 3\n"
              "    offset_w: 6\n    dst_type: \"INT8\"\n  }\n}\n"
              "record {\n  key: \"fc\"\n  value {\n    scale_d: 0.5\n    offset_d: 1\n"
              "    tensor_balance_factor: 4\n  }\n}\n");
}

// Replaces balance factors by the same number of lines, by more and by fewer, over both padded and
// unpadded old lines. What is cut must follow the old text in the file, not the size of the new
// text.
TEST_F(RecordPatch, BalanceFactorsAreReplacedWhateverTheirCountOrWidth) {
    const std::string tail = "  }\n}\n";
    const std::string head = "record {\n  key: \"conv1\"\n  value {\n";
    // Same count over the patcher's own lines: the same size, new values.
    WriteFile(path_, kBase);
    OutputCapture out;
    ASSERT_EQ(PatchBalance(path_, "conv1", {0.5F, 2.0F}), SUCCESS);
    // Both old and new values take two 44-byte lines, so the file size does not change and the
    // content alone can tell whether the patch took effect.
    ASSERT_EQ(PatchBalance(path_, "conv1", {-1.5F, 1e-10F}), SUCCESS);
    const std::string two =
        "    tensor_balance_factor:             -1.5\n"
        "    tensor_balance_factor:            1e-10\n";
    EXPECT_EQ(ReadFile(path_), kConv1 + two + kConv1Tail);

    // Another count.
    ASSERT_EQ(PatchBalance(path_, "conv1", {7.0F, 8.0F, 9.0F}), SUCCESS);
    EXPECT_EQ(ReadFile(path_), kConv1 +
                                   "    tensor_balance_factor:                7\n"
                                   "    tensor_balance_factor:                8\n"
                                   "    tensor_balance_factor:                9\n" +
                                   kConv1Tail);
    // The factors now follow dst_type, although they stand above it in the file, because this is
    // the parser's field order.
    EXPECT_EQ(ReadBack(path_), head +
                                   "    dst_type: \"INT8\"\n    tensor_balance_factor: 7\n"
                                   "    tensor_balance_factor: 8\n    tensor_balance_factor: 9\n" +
                                   tail + kFc);

    // Over lines in the record writer's format, which stand last in the block.
    const std::string written = head +
                                "    scale_d: 0.100000001\n    tensor_balance_factor: 0.100000001\n"
                                "    tensor_balance_factor: 123456.789\n"
                                "    tensor_balance_factor: 9.99999975e-06\n" +
                                tail;
    WriteFile(path_, written);
    // The three old lines have different lengths and stand at the end of the block, while the two
    // new ones go to its start. The cut and the insertion are thus apart, with scale_d between
    // them, and scale_d must keep its original digits.
    ASSERT_EQ(PatchBalance(path_, "conv1", {0.5F, 2.0F}), SUCCESS);
    EXPECT_EQ(ReadFile(path_), head +
                                   "    tensor_balance_factor:              0.5\n"
                                   "    tensor_balance_factor:                2\n"
                                   "    scale_d: 0.100000001\n" +
                                   tail);
    EXPECT_EQ(ReadBack(path_), head +
                                   "    scale_d: 0.100000001\n    tensor_balance_factor: 0.5\n"
                                   "    tensor_balance_factor: 2\n" +
                                   tail);
    out.Lines();
}

// Covers how far a patch reaches: which record it edits, which layouts it recognises as fields,
// and when it has to refuse because a cut would upset the braces or quotes around it.
TEST_F(RecordPatch, OnlyTheFoundRecordChanges) {
    // The first conv1 record is patched; its namesake, the fields of other
    // records and text outside the writer's line layout stay as they are.
    const std::string second =
        "record {\n  key: \"conv1\"\n  value {\n    scale_d: 7\n"
        "    tensor_balance_factor:                1\n  }\n}\n";
    // Two records share the key conv1. The one nearer the start of the file is patched, and the
    // scale_d: 7 and the factor 1 of the other must survive.
    const std::string before = kBase + second;
    WriteFile(path_, before);
    OutputCapture out;
    ASSERT_EQ(PatchScaleOffset(path_, "conv1", 0.5F, 2, 0), SUCCESS);
    ASSERT_EQ(PatchBalance(path_, "conv1", {3.0F}), SUCCESS);
    out.Lines();
    EXPECT_EQ(ReadFile(path_), kConv1 +
                                   "    tensor_balance_factor:                3\n"
                                   "    scale_d: 0.5\n    offset_d: 2\n" +
                                   kConv1Tail + second);
    // Fields the reader accepts in other layouts are found as well: a value on
    // the next line, several fields on one line.
    const std::string odd = kConv1 + "    scale_d:\n      0.75\n    offset_d: 1 dst_type: \"A\"\n  }\n}\n";
    WriteFile(path_, odd);
    OutputCapture again;
    ASSERT_EQ(PatchScaleOffset(path_, "conv1", 0.5F, 2, 0), SUCCESS);
    again.Lines();
    // The old scale_d goes together with its continuation line. Of the line that offset_d shares
    // with dst_type, only "offset_d: 1" is cut: its four blanks of indent and the separating blank
    // remain, which makes the five blanks before dst_type.
    EXPECT_EQ(ReadFile(path_), kConv1 + "    scale_d: 0.5\n    offset_d: 2\n     dst_type: \"A\"\n  }\n}\n");
    EXPECT_EQ(ReadBack(path_), kConv1 + "    scale_d: 0.5\n    offset_d: 2\n    dst_type: \"A\"\n  }\n}\n");

    // A value that runs into the block's closing brace leaves the brace; a
    // brace inside quotes closes nothing. A field to replace holding a lone
    // brace, or an odd number of quotes, takes part in the reader's brace
    // matching beyond itself: it cannot be cut, and the patch fails.
    const std::string stuck =
        "[ERROR][RecordScaleOffsetData][N] Cannot replace the scale_d field of \"conv1\": "
        "cutting it would change how the rest reads.\n"
        "[ERROR][RecordScaleOffsetKernel][N] Write scale_d and offset_d to \"conv1\" failed.\n";
    // In the first row the value ends at the brace, so "1" is cut and "    }" stays to close the
    // block. The last two rows are valid input, because the reader pairs the brace or quote in one
    // field with the one in the next; removing scale_d would break that pair. readBack is compared
    // for these refused rows too, since the untouched file still parses.
    const struct {
        std::string before;
        int status;
        std::string after;
        std::string readBack;
        std::string lines;
    } braces[] = {
        {kConv1 + "    scale_d: 1}\n}\n", SUCCESS, kConv1 + "    scale_d: 0.5\n    offset_d: 2\n    }\n}\n",
         kConv1 + "    scale_d: 0.5\n    offset_d: 2\n  }\n}\n", kDataOk},
        {kConv1 + "    dst_type: \"a}b\"\n    scale_d: 1\n  }\n}\n", SUCCESS,
         kConv1 + "    scale_d: 0.5\n    offset_d: 2\n    dst_type: \"a}b\"\n  }\n}\n",
         kConv1 + "    scale_d: 0.5\n    offset_d: 2\n    dst_type: \"a}b\"\n  }\n}\n", kDataOk},
        {kConv1 + "    scale_d: a{b\n    scale_d: 1}\n  }\n}\n", RECORD_FILE_ERROR,
         kConv1 + "    scale_d: a{b\n    scale_d: 1}\n  }\n}\n", kConv1 + "    scale_d: 1\n  }\n}\n", stuck},
        {kConv1 + "    scale_d: a\"b\n    scale_w: 1\"\n  }\n}\n", RECORD_FILE_ERROR,
         kConv1 + "    scale_d: a\"b\n    scale_w: 1\"\n  }\n}\n", kConv1 + "    scale_d: 0\n    scale_w: 1\n  }\n}\n",
         stuck},
    };
    for (const auto& c : braces) {
        SCOPED_TRACE(c.before);
        WriteFile(path_, c.before);
        // With start position 0, rfind can match at the very beginning only, so npos means the
        // parser read the file without an error status. This makes sure the input was readable
        // before the patch.
        ASSERT_EQ(ReadBack(path_).rfind("status ", 0), std::string::npos);
        OutputCapture capture;
        EXPECT_EQ(PatchScaleOffset(path_, "conv1", 0.5F, 2, 0), c.status);
        EXPECT_EQ(capture.Lines(), c.lines);
        EXPECT_EQ(ReadFile(path_), c.after);
        EXPECT_EQ(ReadBack(path_), c.readBack);
    }
}

// Checks agreement between the patcher's text search and the parser. Finding a head with the right
// key is not enough: the patch succeeds only where the parser would take its values for that
// layer.
TEST_F(RecordPatch, SuccessMeansTheReaderReadsThePatch) {
    // Texts the writer never produces but an editor can: a patch lands in the
    // value block the reader reads for the layer and leaves no old line of
    // its fields there, or it fails and the file stays as it was.
    const std::string tail = "  }\n}\n";
    // The lines that the shared patch below inserts. The values differ from the old ones in the
    // table, so a leftover line would be noticed.
    const std::string dataLines = "    scale_d: 0.5\n    offset_d: 2\n";
    const std::string failed = "[ERROR][RecordScaleOffsetKernel][N] Write scale_d and offset_d to \"conv1\" failed.\n";
    const std::string skipped =
        "[ERROR][RecordScaleOffsetData][N] The record head of \"conv1\" stands where the record reader skips it.\n" +
        failed;
    // Contains the same key and value lines as a real record but under prune_record, so a plain
    // text search for the head would stop here.
    const std::string prune = "prune_record {\n  key: \"conv1\"\n  value {\n  }\n}\n";
    // The patch would go into the first value block while the parser keeps the second, so its
    // values would be lost without a message. It is refused instead.
    const std::string twoValues = kConv1 + "    scale_d: 1\n  }\n  value {\n    scale_d: 2\n" + tail;
    // The first key says conv1, but the later key wins in the parser, which then has no conv1
    // record at all. This gives the same message as a head inside prune_record.
    const std::string renamed = kConv1 + "    scale_d: 1\n  }\n  key: \"fc\"\n}\n";
    const auto data = [](const std::string& p) { return PatchScaleOffset(p, "conv1", 0.5F, 2, 0); };
    // When a skipped head is followed by a real one, the patcher goes on to the real one, and Dump
    // then lists the record before the prune block. A field written with braces is cut up to its
    // closing brace. The last row contrasts with shift_bit in WorkedExamples: a repeated-value
    // patch of scale_d replaces the old line, and 0.75 is padded to 16 columns.
    const struct {
        const char* what;
        std::string before;
        std::function<int(const std::string& path)> patch;
        int status;
        std::string after;     // the whole file afterwards
        std::string readBack;  // as the parser reads it, when the patch succeeds
        std::string lines;
    } cases[] = {
        {"head only inside a prune_record block", prune + kFc, data, RECORD_FILE_ERROR, prune + kFc, "", skipped},
        {"head inside a prune_record block, then in the record", prune + kBase, data, SUCCESS,
         prune + kConv1 + dataLines + kConv1Tail, kConv1 + dataLines + kConv1Tail + prune, kDataOk},
        {"the reader keeps the record's second value block", twoValues, data, RECORD_FILE_ERROR, twoValues, "",
         "[ERROR][RecordScaleOffsetData][N] The record reader reads \"conv1\" from another value block.\n" + failed},
        {"a later key renames the record", renamed, data, RECORD_FILE_ERROR, renamed, "", skipped},
        {"a field written as a block hides no later line", kConv1 + "    scale_w { 1 }\n    scale_d: 0.25\n" + tail,
         data, SUCCESS, kConv1 + dataLines + "    scale_w { 1 }\n" + tail,
         kConv1 + dataLines + "    scale_w: 1\n" + tail, kDataOk},
        {"a field to replace written as a block is cut whole",
         kConv1 + "    scale_d {\n      0.25\n    }\n    dst_type: \"A\"\n" + tail, data, SUCCESS,
         kConv1 + dataLines + "    dst_type: \"A\"\n" + tail, kConv1 + dataLines + "    dst_type: \"A\"\n" + tail,
         kDataOk},
        {"a repeated-value patch of a single field replaces it", kConv1 + "    scale_d: 0.25\n" + tail,
         [](const std::string& p) { return util::RecordRepeatData<float>(p, "conv1", {0.75F}, "scale_d"); }, SUCCESS,
         kConv1 + "    scale_d:             0.75\n" + tail, kConv1 + "    scale_d: 0.75\n" + tail,
         "[INFO][RecordRepeatData][N] Write scale_d to \"conv1\" success.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path_, c.before);
        ASSERT_EQ(ReadBack(path_).rfind("status ", 0), std::string::npos);
        OutputCapture out;
        EXPECT_EQ(c.patch(path_), c.status);
        EXPECT_EQ(out.Lines(), c.lines);
        EXPECT_EQ(ReadFile(path_), c.after);
        // The refused rows have an empty readBack. For them the comparison with `after` already
        // shows that the file did not change.
        if (c.status == SUCCESS) {
            EXPECT_EQ(ReadBack(path_), c.readBack);
        }
    }
}

// Tries names that would break the record syntax and expects BAD_PARAMETERS_ERROR, with a message
// that gives the first offending position.
TEST_F(RecordPatch, RepeatedValuesNeedAPlainFieldName) {
    // The name is written verbatim; a line feed in it could, for one, end the
    // record and open another one for a different layer.
    const struct {
        // Offsets count bytes from 0: "scale_d:" fails at 7, behind its seven valid characters.
        // The last name holds a two-byte UTF-8 letter and is reported by its first byte, 0xc3, at
        // offset 1. The third name is the record-closing example described above.
        std::string name;
        std::string reason;
    } cases[] = {
        {"", "field name is empty"},
        {"1x", "field name starts with a digit"},
        {"x\n  }\n}\nrecord {\n  key: \"M\"\n  value {\n    y", "field name has a line feed at offset 1"},
        {"a{b", "field name has '{' at offset 1"},
        {"ab\"", "field name has a double quote at offset 2"},
        {"scale_d:", "field name has ':' at offset 7"},
        {"f\xc3\xa9", "field name has byte 0xc3 at offset 1"},
    };
    // The same ending follows every reason, from both the path-based function and the descriptor
    // kernel, so the expected lines are put together from the two parts.
    const std::string rule = "; a field name is letters, digits and underscores, not starting with a digit\n";
    WriteFile(path_, kBase);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        OutputCapture out;
        // Refused before the path is looked at: a missing file is not reported.
        EXPECT_EQ(util::RecordRepeatData<float>(path_ + ".missing", "conv1", {1.0F}, c.name), BAD_PARAMETERS_ERROR);
        EXPECT_EQ(out.Lines(), "[ERROR][RecordRepeatData][N] " + c.reason + rule);
    }
    // The descriptor kernel refuses it the same way, before touching the file.
    util::QuantizeFactor<int> factor{0.0F, 0, {1}, "a b", 0};
    OutputCapture out;
    // Descriptor -1 cannot be written to, so getting BAD_PARAMETERS_ERROR instead of
    // RECORD_FILE_ERROR shows that the name is checked first.
    EXPECT_EQ(util::RecordRepeatDataKernel<int>(-1, reinterpret_cast<const unsigned char*>(kBase.data()), kBase.size(),
                                                "conv1", factor),
              BAD_PARAMETERS_ERROR);
    EXPECT_EQ(out.Lines(), "[ERROR][RecordRepeatDataKernel][N] field name has a space at offset 1" + rule);
    EXPECT_EQ(ReadFile(path_), kBase);
}

TEST_F(RecordPatch, ZeroByteInsideTheValueBlock) {
    // The head is searched only up to the first zero byte, but the reader
    // takes a zero byte as an ordinary character of a token: a field whose
    // value holds one is cut out whole, and one after it is still replaced.
    using namespace std::string_literals;
    const std::string tail = "  }\n}\n";
    const std::string dataLines = "    scale_d: 0.5\n    offset_d: 2\n";
    // The s suffix keeps the full length of a literal; without it the text would end at the zero
    // byte. In "\0" the character that follows matters too: an octal digit there would become part
    // of the escape. Expected texts carry the suffix where a zero byte survives, as in the
    // dst_type row.
    const struct {
        const char* what;
        std::string before;
        std::function<int(const std::string& path)> patch;
        std::string after;
        std::string readBack;
    } cases[] = {
        {"offset_d value ending in a zero byte", kConv1 + "    scale_d: 0.25\n    offset_d: 1\0\n"s + tail,
         [](const std::string& p) { return PatchScaleOffset(p, "conv1", 0.5F, 2, 0); }, kConv1 + dataLines + tail,
         kConv1 + dataLines + tail},
        {"control bytes around a zero byte after scale_d",
         kConv1 + "    scale_d: \x01\x02\0\x03\n    dst_type: \"INT8\"\n"s + tail,
         [](const std::string& p) { return PatchScaleOffset(p, "conv1", 0.5F, 2, 0); },
         kConv1 + dataLines + "    dst_type: \"INT8\"\n" + tail,
         kConv1 + dataLines + "    dst_type: \"INT8\"\n" + tail},
        {"field after a zero byte", kConv1 + "    dst_type: \"a\0b\"\n    scale_d: 1\n"s + tail,
         [](const std::string& p) { return PatchScaleOffset(p, "conv1", 0.5F, 2, 0); },
         kConv1 + dataLines + "    dst_type: \"a\0b\"\n"s + tail,
         kConv1 + dataLines + "    dst_type: \"a\0b\"\n"s + tail},
        {"balance factor ending in a zero byte",
         kConv1 + "    tensor_balance_factor: 4\0\n    shift_bit: 1\n"s + tail,
         [](const std::string& p) { return PatchBalance(p, "conv1", {0.5F}); },
         kConv1 + "    tensor_balance_factor:              0.5\n    shift_bit: 1\n" + tail,
         kConv1 + "    shift_bit: 1\n    tensor_balance_factor: 0.5\n" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path_, c.before);
        ASSERT_EQ(ReadBack(path_).rfind("status ", 0), std::string::npos);
        OutputCapture out;
        // All rows succeed, unlike the "head after a zero byte" example: here the zero byte comes
        // after the head, so the head is still found.
        EXPECT_EQ(c.patch(path_), SUCCESS);
        out.Lines();
        EXPECT_EQ(ReadFile(path_), c.after);
        EXPECT_EQ(ReadBack(path_), c.readBack);
    }
}

// Compares the patcher's number texts with printf formats for values at the edges: negative zero,
// the largest, smallest normal and smallest subnormal float, and values around the switch to
// exponent notation.
TEST_F(RecordPatch, NumberTextsMatchPrintf) {
    // 0.0001F shows why both formats need a check: the float is slightly below 0.0001, so ten
    // digits give 9.999999747e-05, while the six digits of %16g round up to 0.0001. Similarly,
    // 1234567 is printed in full as a scale but as 1.23457e+06 as a factor.
    const float values[] = {0.1F,     0.5F,     -0.0F,      1e-10F,    123456789.0F, 3.40282347e38F, 1.17549435e-38F,
                            1.4e-45F, -2.5e-5F, 1234567.0F, 100000.0F, 0.0001F};
    for (float v : values) {
        WriteFile(path_, kBase);
        OutputCapture out;
        // The smallest int is written as a subtraction because 2147483648 does not fit an int, so
        // its negated literal would have a wider type.
        ASSERT_EQ(PatchScaleOffset(path_, "conv1", v, -2147483647 - 1, 0), SUCCESS);
        ASSERT_EQ(PatchBalance(path_, "conv1", {v}), SUCCESS);
        out.Lines();
        char scale[64];
        char balance[64];
        std::snprintf(scale, sizeof(scale), "%.10g", static_cast<double>(v));
        // 16 is a minimum width and pads on the left; %g without a precision keeps six significant
        // digits.
        std::snprintf(balance, sizeof(balance), "%16g", static_cast<double>(v));
        EXPECT_EQ(ReadFile(path_), kConv1 + "    tensor_balance_factor: " + balance + "\n    scale_d: " + scale +
                                       "\n    offset_d: -2147483648\n" + kConv1Tail)
            << v;
    }
}

// Limits the file size so that a patch which needs to grow the file cannot finish, then checks
// that neither function left a partial result or a stray file.
TEST_F(RecordPatch, FailedReplacementLeavesTheFileUnchanged) {
    // Large enough that the limit does not also cut the captured output.
    const std::string before = kBase + "prune_record {\n" + std::string(1000, ' ') + "\n}\n";
    WriteFile(path_, before);
    std::string lines;
    {
        FileSizeLimit limit(before.size() + 8);
        OutputCapture out;
        EXPECT_EQ(PatchScaleOffset(path_, "conv1", 0.1F, 3, 0), RECORD_FILE_ERROR);
        EXPECT_EQ(PatchBalance(path_, "conv1", {0.5F}), RECORD_FILE_ERROR);
        lines = out.Lines();
    }
    // The write messages carry no line feed.
    EXPECT_EQ(lines,
              "[ERROR][RecordScaleOffsetData][N] Failed to write file."
              "[ERROR][RecordScaleOffsetKernel][N] Write scale_d and offset_d to \"conv1\" failed.\n"
              "[ERROR][RecordRepeatDataKernel][N] Failed to write file."
              "[ERROR][RecordRepeatData][N] Write tensor_balance_factor to \"conv1\" failed.\n");
    EXPECT_EQ(ReadFile(path_), before);
    EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"record.txt"});
}

// Uses a real full file system instead of a size limit, so the write fails for lack of space. It
// needs the right to mount and is skipped otherwise.
TEST_F(RecordPatch, FullFileSystemLeavesTheFileUnchanged) {
    const std::string mnt = dir_.File("mnt");
    if (!MountTmpfs(mnt, "size=16k")) {
        GTEST_SKIP() << "tmpfs mounts not allowed";
    }
    const std::string path = mnt + "/record.txt";
    // Pads the file with line feeds to a multiple of 4096 bytes. With pages of that size no spare
    // room is left behind the end of the file, so the 42 added bytes would need a new page.
    const std::string before = kBase + std::string(4096 - kBase.size() % 4096, '\n');
    WriteFile(path, before);
    {
        // Fill the rest of the file system.
        const int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'f');
        // Writes until an error or a zero return shows that the file system is full. If open
        // failed, fd is negative and the loop does not run.
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    OutputCapture out;
    const int status = PatchScaleOffset(path, "conv1", 0.1F, 3, 0);
    const std::string lines = out.Lines();
    // Everything that lies on the mount is collected before it is detached, since the files are
    // out of reach afterwards. The checks come after the unmount for the same reason, so that a
    // failed one does not leave the mount behind.
    const std::string after = ReadFile(path);
    std::vector<std::string> entries;
    if (DIR* d = ::opendir(mnt.c_str())) {
        while (dirent* e = ::readdir(d)) {
            // Skips "." and "..", but lets names such as ".tmp" through, so a hidden temporary
            // file would also be reported.
            if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.')) {
                entries.push_back(e->d_name);
            }
        }
        ::closedir(d);
    }
    ::umount2(mnt.c_str(), MNT_DETACH);
    EXPECT_EQ(status, RECORD_FILE_ERROR);
    EXPECT_EQ(lines,
              "[ERROR][RecordScaleOffsetData][N] Failed to write file."
              "[ERROR][RecordScaleOffsetKernel][N] Write scale_d and offset_d to \"conv1\" failed.\n");
    EXPECT_EQ(after, before);
    // readdir gives no particular order, so the names are sorted before they are compared.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"filler", "record.txt"}));
}

// Patches through a symbolic link. The link must remain a link and the new content must reach its
// target, with the target's mode kept.
TEST_F(RecordPatch, SymlinkAndPermissionBitsSurvive) {
    const std::string target = dir_.File("real.txt");
    WriteFile(target, kBase);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // The link text is relative and is resolved from the directory that holds the link, which is
    // the one that holds real.txt.
    ASSERT_EQ(::symlink("real.txt", path_.c_str()), 0);
    OutputCapture out;
    ASSERT_EQ(PatchBalance(path_, "conv1", {2.0F}), SUCCESS);
    out.Lines();
    struct stat st {};
    // lstat looks at the link itself. If the patch had replaced the name with a regular file,
    // S_ISLNK would be false here.
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask removes the file type bits and keeps the permission bits together with setuid,
    // setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(ReadFile(target), kConv1 + "    tensor_balance_factor:                2\n" + kConv1Tail);
    EXPECT_EQ(dir_.Entries(), (std::vector<std::string>{"real.txt", "record.txt"}));
}

TEST_F(RecordPatch, HardLinkedFileIsPatchedInPlace) {
    // A rename would give the patched name a new file and leave the other
    // name with the old content.
    const std::string other = dir_.File("other.txt");
    WriteFile(path_, kBase);
    ASSERT_EQ(::link(path_.c_str(), other.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    OutputCapture out;
    ASSERT_EQ(PatchScaleOffset(path_, "conv1", 0.1F, 3, 0), SUCCESS);
    // The second patch goes through the other name and finds the scale and offset lines of the
    // first one, so both names have to lead to the same file between the patches as well.
    ASSERT_EQ(PatchBalance(other, "conv1", {0.5F}), SUCCESS);
    EXPECT_EQ(out.Lines(), kDataOk + kBalanceOk);
    const std::string expected = kConv1 +
                                 "    tensor_balance_factor:              0.5\n"
                                 "    scale_d: 0.1000000015\n    offset_d: 3\n" +
                                 kConv1Tail;
    EXPECT_EQ(ReadFile(path_), expected);
    EXPECT_EQ(ReadFile(other), expected);
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    // The same inode and a link count of 2 show that the data was written into the existing file
    // and that neither name was given a new one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2U);
    EXPECT_EQ(dir_.Entries(), (std::vector<std::string>{"other.txt", "record.txt"}));
}

TEST_F(RecordPatch, WithoutRoomForATemporaryFileThePatchIsWrittenInPlace) {
    // A file system without a free inode: no temporary file can be made
    // beside the record file, so it is written in place from the record head
    // on, never truncated first.
    const std::string mnt = dir_.File("mnt");
    // The root directory of the tmpfs takes one inode and record.txt the other, so creating any
    // further file fails.
    if (!MountTmpfs(mnt, "size=64k,nr_inodes=2")) {
        GTEST_SKIP() << "tmpfs mounts not allowed";
    }
    const std::string path = mnt + "/record.txt";
    // Records before conv1 put its head far enough in for the size limit
    // below to leave the captured output alone.
    const std::string lead = "prune_record {\n" + std::string(2000, ' ') + "\n}\n";
    const std::string before = lead + kBase;
    // The limit used below ends at the insertion point, lead.size() + kConv1.size(). A write from
    // the record head can get no further than that, and up to there the old and new bytes are the
    // same, so even a partial write leaves the content as it was.
    WriteFile(path, before);
    std::string lines;
    std::string unchanged;
    {
        // A write at or beyond the record head fails: the file stays whole.
        FileSizeLimit limit(lead.size() + kConv1.size());
        OutputCapture out;
        const int status = PatchScaleOffset(path, "conv1", 0.1F, 3, 0);
        lines = out.Lines();
        unchanged = ReadFile(path);
        EXPECT_EQ(status, RECORD_FILE_ERROR);
    }
    // The limit has ended with its block, so the same unchanged file now takes a patch, although
    // there is still no inode for a temporary file.
    OutputCapture out;
    const int status = PatchBalance(path, "conv1", {0.5F, 2.0F});
    const std::string patchedLines = out.Lines();
    const std::string after = ReadFile(path);
    ::umount2(mnt.c_str(), MNT_DETACH);
    EXPECT_EQ(lines,
              "[ERROR][RecordScaleOffsetData][N] Failed to write file."
              "[ERROR][RecordScaleOffsetKernel][N] Write scale_d and offset_d to \"conv1\" failed.\n");
    EXPECT_EQ(unchanged, before);
    EXPECT_EQ(status, SUCCESS);
    EXPECT_EQ(patchedLines, kBalanceOk);
    EXPECT_EQ(after, lead + kConv1 +
                         "    tensor_balance_factor:              0.5\n"
                         "    tensor_balance_factor:                2\n" +
                         kConv1Tail);
}

// Alternates between the two sides that edit a record file: patches first, then the operator-side
// writers, then patches again. Each side must replace what the other wrote.
TEST_F(RecordPatch, OperatorSideWritersStillRoundTrip) {
    // The semaphore belongs to a process-wide singleton, and initialising one that is already in
    // use is undefined. The static flag keeps this to a single call when the test is repeated in
    // one process. The initial value 1 lets one holder in at a time.
    static bool semReady = false;
    if (!semReady) {
        ASSERT_EQ(sem_init(&VexaTfOp::Initializer::GetInstance().sem, 0, 1), 0);
        semReady = true;
    }
    WriteFile(path_, kBase);
    OutputCapture out;
    ASSERT_EQ(PatchScaleOffset(path_, "conv1", 0.1F, 3, 0), SUCCESS);
    ASSERT_EQ(PatchWeight(path_, "conv1", 0.5F, 1), SUCCESS);
    ASSERT_EQ(PatchBalance(path_, "conv1", {0.5F, 2.0F}), SUCCESS);
    out.Lines();

    const float scales[] = {0.25F, 0.125F};
    const int offsets[] = {-3, 4};
    // The data writer stores the first pair, 0.25 and -3, and the weight writer both pairs, as its
    // count is 2. The factor writer with count 1 replaces the two patched factors by one. dst_type
    // stays "INT8" although "INT4" is passed, because the record already has that field.
    ASSERT_EQ(VexaTfOp::WriteDataToRecordFile(scales, offsets, "conv1", path_, "INT4"), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteWeightToRecordFile(scales, offsets, 2, "conv1", path_), SUCCESS);
    ASSERT_EQ(VexaTfOp::WriteTensorBalanceFactorToRecordFile(scales, 1, "conv1", path_), SUCCESS);
    const std::string canonical =
        "record {\n  key: \"conv1\"\n  value {\n    scale_d: 0.25\n    offset_d: -3\n    scale_w: 0.25\n"
        "    scale_w: 0.125\n    offset_w: -3\n    offset_w: 4\n    dst_type: \"INT8\"\n"
        "    tensor_balance_factor: 0.25\n  }\n}\n"
        "record {\n  key: \"fc\"\n  value {\n    scale_d: 0.5\n    offset_d: 1\n"
        "    tensor_balance_factor: 4\n  }\n}\n";
    // The raw bytes equal the canonical text, so these writers rewrite the whole file in the
    // parser's layout and nothing of the patcher's padding or line order is left.
    EXPECT_EQ(ReadFile(path_), canonical);
    EXPECT_EQ(ReadBack(path_), canonical);

    // And a patch over the writers' lines is read back with the patch's values.
    OutputCapture again;
    ASSERT_EQ(PatchScaleOffset(path_, "fc", 0.75F, 9, 0), SUCCESS);
    ASSERT_EQ(PatchBalance(path_, "fc", {8.0F}), SUCCESS);
    again.Lines();
    // The searched text occurs in the fc record alone, since conv1 has scale_d: 0.25. The
    // comparison uses the read-back text because in the raw file the patched lines stand at the
    // top of the block, with the factor padded.
    EXPECT_EQ(ReadBack(path_), Replace(canonical, "scale_d: 0.5\n    offset_d: 1\n    tensor_balance_factor: 4\n",
                                       "scale_d: 0.75\n    offset_d: 9\n    tensor_balance_factor: 8\n"));
}

// The descriptor kernels write in place: only the bytes that change, and the
// file cut when it got shorter.
TEST_F(RecordPatch, DescriptorKernelsWriteInPlace) {
    const std::string two = kConv1 +
                            "    tensor_balance_factor:              0.5\n"
                            "    tensor_balance_factor:                2\n" +
                            kConv1Tail;
    // The kernels get the content as a buffer besides the descriptor and compute offsets from the
    // buffer, so the file has to hold exactly the same bytes.
    WriteFile(path_, two);
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    const int fd = ::open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    util::QuantizeFactor<float> factor;
    factor.name = "tensor_balance_factor";
    // One value replaces two lines, which makes the file 44 bytes shorter. Without cutting it, the
    // old last bytes would remain behind the new end.
    factor.values = {1.0F};
    const auto* content = reinterpret_cast<const unsigned char*>(two.data());
    OutputCapture out;
    EXPECT_EQ(util::RecordRepeatDataKernel<float>(fd, content, two.size(), "conv1", factor), SUCCESS);
    // On success the kernel prints nothing; the success line seen in the other tests comes from
    // the function that takes a path.
    EXPECT_EQ(out.Lines(), "");
    ::close(fd);
    const std::string one = kConv1 + "    tensor_balance_factor:                1\n" + kConv1Tail;
    EXPECT_EQ(ReadFile(path_), one);
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // A separate copy of the current content, because this kernel takes a non-const buffer. It has
    // to be the text after the first patch, not `two`, or the offsets would no longer fit the
    // file.
    std::string data = one;
    const int fd2 = ::open(path_.c_str(), O_RDWR);
    // The name "data" leads to the scale_d and offset_d lines, and the empty list shows that no
    // repeated values are needed. The final 0 is the data type, so no op_data_type line appears.
    util::QuantizeFactor<int> scale{0.5F, 4, {}, "data", 0};
    EXPECT_EQ(
        util::RecordScaleOffsetData<int>(fd2, reinterpret_cast<unsigned char*>(&data[0]), data.size(), "conv1", scale),
        SUCCESS);
    ::close(fd2);
    EXPECT_EQ(ReadFile(path_), kConv1 +
                                   "    scale_d: 0.5\n    offset_d: 4\n"
                                   "    tensor_balance_factor:                1\n" +
                                   kConv1Tail);
}

// Drives the kernels with descriptors that cannot be written as needed, and once with no content.
// The record file must come through unchanged.
TEST_F(RecordPatch, DescriptorKernelFailures) {
    WriteFile(path_, kBase);
    const auto* content = reinterpret_cast<const unsigned char*>(kBase.data());
    util::QuantizeFactor<int> shifts{0.0F, 0, {1}, "shift_bit", 0};
    util::QuantizeFactor<int> scale{0.5F, 4, {}, "data", 0};
    std::string copy = kBase;
    int pipeFds[2];
    // A pipe cannot be repositioned, so both kernels fail on it, but with different messages: the
    // repeated-value kernel reports the file offset and the scale and offset kernel the write.
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Here repositioning works and the write fails, which reaches the later error path of the same
    // kernel.
    const int readOnly = ::open(path_.c_str(), O_RDONLY);
    OutputCapture out;
    EXPECT_EQ(util::RecordRepeatDataKernel<int>(pipeFds[1], content, kBase.size(), "conv1", shifts), RECORD_FILE_ERROR);
    EXPECT_EQ(util::RecordScaleOffsetData<int>(pipeFds[1], reinterpret_cast<unsigned char*>(&copy[0]), copy.size(),
                                               "conv1", scale),
              RECORD_FILE_ERROR);
    EXPECT_EQ(util::RecordRepeatDataKernel<int>(readOnly, content, kBase.size(), "conv1", shifts), RECORD_FILE_ERROR);
    // A null buffer with length 0 is treated as a file without the layer, and the descriptor plays
    // no part in the result.
    EXPECT_EQ(util::RecordRepeatDataKernel<int>(readOnly, nullptr, 0, "conv1", shifts), RECORD_FILE_ERROR);
    // The messages come in the order of the four calls. Three of them have no line feed, so they
    // run together on one line with the last.
    EXPECT_EQ(out.Lines(),
              "[ERROR][RecordRepeatDataKernel][N] Failed to reposition read file offset."
              "[ERROR][RecordScaleOffsetData][N] Failed to write file."
              "[ERROR][RecordRepeatDataKernel][N] Failed to write file."
              "[ERROR][RecordRepeatDataKernel][N] Cannot find \"conv1\" in record file.\n");
    ::close(readOnly);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(ReadFile(path_), kBase);
}

}  // namespace
