// fscanf_s / fwscanf_s on files (byte-order marks, the position after the
// call, units across buffer boundaries, the fallback for streams without a
// position) and scanf_s / wscanf_s on a pipe
// standing in for standard input.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checkedc/checkedc.h"
#include "scanf_test_util.h"

namespace {

// A temporary file with the given bytes, open for reading at position 0.
class TempFile {
public:
    explicit TempFile(const std::string& bytes) {
        char name[] = "/tmp/scanf_s_test_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0)
            return;
        path_ = name;
        if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            close(fd);
            return;
        }
        close(fd);
        file_ = fopen(path_.c_str(), "rb");
    }
    ~TempFile() {
        if (file_ != nullptr)
            fclose(file_);
        if (!path_.empty())
            unlink(path_.c_str());
    }
    FILE* get() const { return file_; }

private:
    std::string path_;
    FILE* file_ = nullptr;
};

std::string RestOf(FILE* f) {
    std::string rest;
    int c;
    while ((c = fgetc(f)) != EOF)
        rest.push_back(static_cast<char>(c));
    return rest;
}

std::string WideBytes(const std::wstring& w) {
    return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t));
}

TEST(ScanfFile, ByteOrderMarkAtStartIsSkipped) {
    TempFile t(
        "\xEF\xBB\xBF"
        "42 abc tail");
    ASSERT_NE(t.get(), nullptr);
    int a = 0;
    char s[8];
    int n = -1;
    EXPECT_EQ(fscanf_s(t.get(), "%d %s%n", &a, s, 8u, &n), 2);
    EXPECT_EQ(a, 42);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(n, 6);  // the mark is not part of the input
    EXPECT_EQ(ftell(t.get()), 9);
    EXPECT_EQ(RestOf(t.get()), " tail");
}

TEST(ScanfFile, ByteOrderMarkElsewhereIsInput) {
    TempFile t(
        "x\xEF\xBB\xBF"
        "5");
    ASSERT_NE(t.get(), nullptr);
    ASSERT_EQ(fgetc(t.get()), 'x');
    int a = 0;
    EXPECT_EQ(fscanf_s(t.get(), "%d", &a), 0);
    EXPECT_EQ(ftell(t.get()), 1);
    // A partial mark at the start is ordinary input too.
    TempFile u(
        "\xEF\xBB"
        "7");
    char s[8];
    EXPECT_EQ(fscanf_s(u.get(), "%s", s, 8u), 1);
    EXPECT_STREQ(s,
                 "\xEF\xBB"
                 "7");
}

TEST(ScanfFile, FieldsAcrossBlocksAndRepositioning) {
    // A 1500-byte token; the second call starts at 1500, so its first block
    // ends at 2524, inside the number.
    std::string token(1500, 'k');
    std::string text = token + " ";
    text += std::string(2520 - text.size(), ' ');
    text += "123456 rest of file\nsecond line\n";
    TempFile t(text);
    ASSERT_NE(t.get(), nullptr);
    std::vector<char> buf(1600, 'Z');
    ASSERT_EQ(fscanf_s(t.get(), "%s", buf.data(), static_cast<unsigned>(buf.size())), 1);
    EXPECT_EQ(std::string(buf.data()), token);
    EXPECT_EQ(ftell(t.get()), 1500);
    int v = 0;
    EXPECT_EQ(fscanf_s(t.get(), "%d", &v), 1);
    EXPECT_EQ(v, 123456);
    EXPECT_EQ(ftell(t.get()), 2526);
    char line[64];
    ASSERT_NE(fgets(line, sizeof(line), t.get()), nullptr);
    EXPECT_STREQ(line, " rest of file\n");
    EXPECT_EQ(RestOf(t.get()), "second line\n");
}

TEST(ScanfFile, ManyLinesLikeATable) {
    std::string text;
    std::vector<long> offsets;  // position after each line's last field
    for (int i = 0; i < 300; ++i) {
        text += "conv" + std::to_string(i) + " " + std::to_string(i * 7 - 500) + " 0x" + std::to_string(i) + "\n";
        offsets.push_back(static_cast<long>(text.size()) - 1);
    }
    TempFile t(text);
    ASSERT_NE(t.get(), nullptr);
    for (int i = 0; i < 300; ++i) {
        char name[16];
        int v = 0;
        unsigned h = 0;
        ASSERT_EQ(fscanf_s(t.get(), "%s %d %x", name, 16u, &v, &h), 3) << i;
        EXPECT_EQ(std::string(name), "conv" + std::to_string(i));
        EXPECT_EQ(v, i * 7 - 500);
        EXPECT_EQ(h, static_cast<unsigned>(std::stoul(std::to_string(i), nullptr, 16)));
        EXPECT_EQ(ftell(t.get()), offsets[i]);
    }
    EXPECT_FALSE(feof(t.get()));
    int v = 0;
    EXPECT_EQ(fscanf_s(t.get(), "%d", &v), -1);
    EXPECT_EQ(ftell(t.get()), static_cast<long>(text.size()));
    EXPECT_TRUE(feof(t.get()));  // as after any read that met the end
}

TEST(ScanfFile, ResultsOnFiles) {
    TempFile empty("");
    int a = 0;
    EXPECT_EQ(fscanf_s(empty.get(), "%d", &a), -1);
    TempFile mismatch("12 x");
    int b = 0;
    EXPECT_EQ(fscanf_s(mismatch.get(), "%d %d", &a, &b), 1);
    EXPECT_EQ(ftell(mismatch.get()), 3);  // the x stays unread
    TempFile small("hello world");
    char s[3];
    EXPECT_EQ(fscanf_s(small.get(), "%s", s, 3u), 0);
    EXPECT_EQ(s[0], '\0');
    EXPECT_EQ(ftell(small.get()), 2);  // the character that did not fit stays unread
    EXPECT_EQ(fscanf_s(nullptr, "%d", &a), -1);
    EXPECT_EQ(fscanf_s(small.get(), nullptr), -1);
}

// A pipe cannot report a position: fall back to reading character by character.
TEST(ScanfFile, UnpositionableStreamFallsBack) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char data[] =
        "\xEF\xBB\xBF"
        "17 abc\n99 tail\n";
    ASSERT_EQ(write(fds[1], data, sizeof(data) - 1), static_cast<ssize_t>(sizeof(data) - 1));
    close(fds[1]);
    FILE* f = fdopen(fds[0], "r");
    ASSERT_NE(f, nullptr);
    int a = 0, b = 0;
    char s[8];
    // No mark skipping without a position.
    EXPECT_EQ(fscanf_s(f, "%d", &a), 0);
    EXPECT_EQ(fscanf_s(f, "\xEF\xBB\xBF%d %s", &a, s, 8u), 2);
    EXPECT_EQ(a, 17);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(fscanf_s(f, "%d", &b), 1);
    EXPECT_EQ(b, 99);
    EXPECT_EQ(RestOf(f), " tail\n");
    fclose(f);
}

TEST(ScanfWideFile, MarksBlocksAndPosition) {
    // A two-byte mark, then native 4-byte characters: every unit after the mark
    // straddles the 1024-byte block boundary.
    std::wstring body = std::wstring(300, L'\u03b1') + L" 4242 \u4e2d" + L"rest";
    for (const char* mark : {"\xFF\xFE", "\xFE\xFF"}) {
        TempFile t(std::string(mark, 2) + WideBytes(body));
        ASSERT_NE(t.get(), nullptr);
        std::vector<wchar_t> w(320);
        int v = 0;
        wchar_t c = 0;
        ASSERT_EQ(fwscanf_s(t.get(), L"%s %d %c", w.data(), static_cast<unsigned>(w.size()), &v, &c, 1u), 3);
        EXPECT_EQ(std::wstring(w.data()), std::wstring(300, L'\u03b1'));
        EXPECT_EQ(v, 4242);
        EXPECT_EQ(c, L'\u4e2d');
        EXPECT_EQ(ftell(t.get()), static_cast<long>(2 + 307 * sizeof(wchar_t)));
        std::string rest = RestOf(t.get());
        EXPECT_EQ(rest, WideBytes(L"rest"));
    }
    // Without a mark; a trailing partial unit is not a character.
    TempFile u(WideBytes(L"12 34") + "\x01\x02");
    int a = 0, b = 0;
    EXPECT_EQ(fwscanf_s(u.get(), L"%d %d", &a, &b), 2);
    EXPECT_EQ(b, 34);
    EXPECT_EQ(ftell(u.get()), static_cast<long>(5 * sizeof(wchar_t)));
    EXPECT_EQ(fwscanf_s(u.get(), L"%d", &a), -1);
    EXPECT_FALSE(feof(u.get()));  // the two stray bytes are still unread
    EXPECT_EQ(ftell(u.get()), static_cast<long>(5 * sizeof(wchar_t)));
}

TEST(ScanfWideFile, LinesAcrossTheStreamBuffer) {
    // After the two-byte mark every unit straddles the stream's buffer
    // boundaries; lines are read one per call.
    std::wstring body;
    std::vector<long> offsets;  // position after each line's number
    for (int i = 0; i < 400; ++i) {
        body += L"w" + std::to_wstring(i) + L" " + std::to_wstring(i * 3) + L"\n";
        offsets.push_back(static_cast<long>(2 + (body.size() - 1) * sizeof(wchar_t)));
    }
    TempFile t("\xFF\xFE" + WideBytes(body));
    ASSERT_NE(t.get(), nullptr);
    for (int i = 0; i < 400; ++i) {
        wchar_t w[8];
        int v = -1;
        ASSERT_EQ(fwscanf_s(t.get(), L"%s %d", w, 8u, &v), 2) << i;
        EXPECT_EQ(std::wstring(w), L"w" + std::to_wstring(i));
        EXPECT_EQ(v, i * 3);
        EXPECT_EQ(ftell(t.get()), offsets[i]);
    }
    int v = 0;
    EXPECT_EQ(fwscanf_s(t.get(), L"%d", &v), -1);
    EXPECT_TRUE(feof(t.get()));
}

// Characters the caller pushed back are input, whether or not they match the file.
TEST(ScanfFile, CallerPushBackIsInput) {
    TempFile t("ab 12 cd");
    ASSERT_NE(t.get(), nullptr);
    ASSERT_EQ(fgetc(t.get()), 'a');
    ASSERT_EQ(ungetc('z', t.get()), 'z');
    char s[8];
    int v = 0;
    EXPECT_EQ(fscanf_s(t.get(), "%s %d", s, 8u, &v), 2);
    EXPECT_STREQ(s, "zb");
    EXPECT_EQ(v, 12);
    EXPECT_EQ(ftell(t.get()), 5);
    EXPECT_EQ(RestOf(t.get()), " cd");
}

TEST(ScanfWideFile, NarrowDestinationTooSmallLeavesCharacterUnread) {
    scanf_test::CtypeLocale loc("C.UTF-8");
    ASSERT_TRUE(loc.ok());
    TempFile t(WideBytes(L"\u00e91 rest"));
    ASSERT_NE(t.get(), nullptr);
    scanf_test::Guarded<char> s(3);
    // The two bytes of the e-acute fill the room for characters; the 1 no longer fits.
    EXPECT_EQ(fwscanf_s(t.get(), L"%hs", s.data(), s.size()), 0);
    EXPECT_EQ(s.Bytes(), std::string("\0\xA9\xA5", 3));
    EXPECT_TRUE(s.CanariesIntact());
    EXPECT_EQ(ftell(t.get()), static_cast<long>(sizeof(wchar_t)));
    int v = 0;
    EXPECT_EQ(fwscanf_s(t.get(), L"%d", &v), 1);
    EXPECT_EQ(v, 1);
}

// ---- standard input -----------------------------------------------------------------

// Runs body in a child whose standard input is a pipe carrying `input`; the
// child writes its findings to `report`. Returns what the child reported.
template <typename Body>
std::string WithStdin(const std::string& input, Body body) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return "pipe failed";
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(in[1]);
        close(out[0]);
        dup2(in[0], 0);
        close(in[0]);
        std::string report = body();
        ssize_t ignored = write(out[1], report.data(), report.size());
        (void)ignored;
        _exit(0);
    }
    close(in[0]);
    close(out[1]);
    ssize_t w = write(in[1], input.data(), input.size());
    (void)w;
    close(in[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got;
}

TEST(ScanfStdin, PipeReadCharacterByCharacter) {
    std::string got = WithStdin("  17 conv1 x\n-3 tail\n", [] {
        int a = 0, b = 0;
        char s[8];
        char report[256];
        int r1 = scanf_s("%d %s", &a, s, 8u);
        int r2 = scanf_s("%d", &b);  // the x was pushed back onto the stream
        int c = getchar();
        int r3 = fscanf_s(stdin, " %d", &b);  // stdin given as a stream: same reading
        char rest[32] = "";
        if (fgets(rest, sizeof(rest), stdin) == nullptr)
            rest[0] = '\0';
        int r4 = scanf_s("%d", &a);
        snprintf(report, sizeof(report), "%d %d %s %d %c %d %d [%s] %d", r1, a, s, r2, c, r3, b, rest, r4);
        return std::string(report);
    });
    EXPECT_EQ(got, "2 17 conv1 0 x 1 -3 [ tail\n] -1");
}

TEST(ScanfStdin, WidePipe) {
    std::string got = WithStdin("41 abc", [] {
        int a = 0;
        wchar_t s[8];
        int r = wscanf_s(L"%d %s", &a, s, 8u);
        std::string report = std::to_string(r) + " " + std::to_string(a) + " ";
        for (const wchar_t* p = s; r == 2 && *p != L'\0'; ++p)
            report.push_back(static_cast<char>(*p));
        return report;
    });
    EXPECT_EQ(got, "2 41 abc");
}

}  // namespace
