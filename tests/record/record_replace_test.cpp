// How the writer replaces the record file: atomically where it can, in place
// where it must (links, owners, mounts, no room for a temporary), what is left
// after a failure or a kill, and which files it creates or removes.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kalibro/common/status.h"
#include "kalibro/kalibro.h"
#include "record/record_test_util.h"

namespace {

using record_test::DataFile;
using record_test::Exists;
using record_test::ReadFile;
using record_test::TempDir;
using record_test::WriteFile;
using vexa_tf::InnerData;

InnerData NewModel() {
    return InnerData("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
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

constexpr uid_t kNobody = 65534;

// The write as another user in a child process, since permission bits stop
// nothing for root. 100 when privileges cannot be dropped.
int WriteAs(uid_t uid, gid_t gid, InnerData& data, const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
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

int WriteAsNobody(InnerData& data, const std::string& path) {
    return WriteAs(kNobody, kNobody, data, path);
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

// ---- links, owners and the in-place fallback -----------------------------------

ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(RecordWriteFile, HardLinkedFileIsWrittenInPlace) {
    // Renaming over one name would leave the other with the old text.
    TempDir dir;
    const std::string path = dir.File("record.txt");
    const std::string other = dir.File("other.txt");
    WriteFile(path, "a much longer old text that the new one must not keep any of\n");
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    const ino_t inode = Inode(path);
    InnerData data = NewModel();
    AddLayer(data, "a", 1.0F);
    ASSERT_EQ(vexa_tf::WriteToRecordFile(data, path), SUCCESS);
    const std::string written = "record {\n  key: \"a\"\n  value {\n    scale_d: 1\n  }\n}\n";
    EXPECT_EQ(ReadFile(path), written);
    EXPECT_EQ(ReadFile(other), written);
    EXPECT_EQ(Inode(path), inode);
    EXPECT_EQ(Inode(other), inode);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"other.txt", "record.txt"}));
}

TEST(RecordWriteFile, OwnerAndGroupAreKept) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to own files as another user";
    }
    constexpr uid_t kOwner = 65534;
    constexpr gid_t kGroup = 65534;
    constexpr uid_t kWriter = 54321;  // a user that may write the file but not own it
    const std::string written = "record {\n  key: \"a\"\n  value {\n    scale_d: 1\n  }\n}\n";
    const struct {
        const char* who;
        uid_t uid;
        bool atomic;  // whether the file is replaced by a new inode
    } cases[] = {
        {"root may give the new file the old owner: replaced atomically", 0, true},
        {"another user may not: written in place", kWriter, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        const std::string path = dir.File("record.txt");
        WriteFile(path, "old text, longer than the new one, which must all be gone afterwards\n");
        ASSERT_EQ(::chown(path.c_str(), kOwner, kGroup), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        const ino_t inode = Inode(path);
        InnerData data = NewModel();
        AddLayer(data, "a", 1.0F);
        const int status = c.uid == 0 ? vexa_tf::WriteToRecordFile(data, path) : WriteAs(c.uid, c.uid, data, path);
        ASSERT_NE(status, 100) << c.who;
        EXPECT_EQ(status, SUCCESS) << c.who;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOwner) << c.who;
        EXPECT_EQ(st.st_gid, kGroup) << c.who;
        EXPECT_EQ(st.st_mode & 07777, 0666U) << c.who;
        EXPECT_EQ(st.st_ino != inode, c.atomic) << c.who;
        EXPECT_EQ(ReadFile(path), written) << c.who;
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"record.txt"}) << c.who;
    }
}

// ---- temporaries and kills -------------------------------------------------------

// Fills `data` with `records` layers; `seed` changes every value, so two
// models of one size differ in text but not in length.
void FillModel(InnerData& data, int records, int seed) {
    for (int i = 0; i < records; ++i) {
        vexa_tf::RecordData* record = data.AddRecord();
        record->SetKey("layer_" + std::to_string(i));
        record->Value()->SetOffsetD(seed * 1000000 + i);
        for (int j = 0; j < 4; ++j) {
            record->Value()->AddOffsetW(seed * 100000 + j);
        }
    }
}

// Runs `write` in a child and kills it with SIGKILL after `delayUs`
// microseconds counted from just before the write starts.
template <typename Write>
void KillDuringWrite(Write write, int delayUs) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        const char go = 1;
        (void)!::write(ready[1], &go, 1);
        write();
        ::_exit(0);
    }
    ::close(ready[1]);
    char go = 0;
    (void)!::read(ready[0], &go, 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(RecordWriteFile, StaleTemporariesOfAKilledWriterAreRemoved) {
    TempDir dir;
    const std::string path = dir.File("record.txt");
    WriteFile(path, "");
    // What a writer killed between naming its temporary and the rename leaves
    // behind, next to names the writer never uses and a temporary that a
    // live writer still holds (it keeps its temporary locked).
    const std::vector<std::string> foreign = {".record.txt.tmp12345", ".record.txt.tmpAbCdEf.bak",
                                              ".other.txt.tmpAbCdEf", "record.txt.tmpAbCdEf", ".record.txt.tmpAb-dEf"};
    for (const std::string& name : foreign) {
        WriteFile(dir.File(name), "not ours\n");
    }
    WriteFile(dir.File(".record.txt.tmpAbCdEf"), "stale\n");
    WriteFile(dir.File(".record.txt.tmp0z9Y8x"), "stale\n");
    const std::string live = dir.File(".record.txt.tmpLiVe01");
    WriteFile(live, "live\n");
    const int liveFd = ::open(live.c_str(), O_RDONLY);
    ASSERT_GE(liveFd, 0);
    ASSERT_EQ(::flock(liveFd, LOCK_EX), 0);

    InnerData data = NewModel();
    AddLayer(data, "a", 1.0F);
    ASSERT_EQ(vexa_tf::WriteToRecordFile(data, path), SUCCESS);
    ::close(liveFd);
    std::vector<std::string> expected = foreign;
    expected.push_back(".record.txt.tmpLiVe01");
    expected.push_back("record.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.Entries(), expected);
    EXPECT_EQ(ReadFile(path), "record {\n  key: \"a\"\n  value {\n    scale_d: 1\n  }\n}\n");
}

// Microseconds that `body` takes.
template <typename Body>
int TimeUs(Body body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

TEST(RecordWriteFile, KilledWritersLeaveOldOrNewFileAndNoStrayFile) {
    TempDir dir;
    const std::string path = dir.File("record.txt");
    InnerData models[2] = {NewModel(), NewModel()};
    FillModel(models[0], 3000, 1);
    FillModel(models[1], 3000, 2);
    const std::string texts[2] = {models[0].Dump(), models[1].Dump()};
    ASSERT_EQ(texts[0].size(), texts[1].size());
    const int writeUs = TimeUs([&] { ASSERT_EQ(vexa_tf::WriteToRecordFile(models[0], path), SUCCESS); });
    // The child writes in a loop, so any moment of a write may be hit.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> delay(0, 3 * writeUs);
    for (int trial = 0; trial < 40; ++trial) {
        KillDuringWrite(
            [&] {
                for (int i = 0;; ++i) {
                    vexa_tf::WriteToRecordFile(models[i % 2], path);
                }
            },
            delay(rng));
        const std::string now = ReadFile(path);
        ASSERT_TRUE(now == texts[0] || now == texts[1]) << "trial " << trial << ": " << now.size() << " bytes";
    }
    // The next write clears what the kills left.
    ASSERT_EQ(vexa_tf::WriteToRecordFile(models[0], path), SUCCESS);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"record.txt"});
}

TEST(RecordWriteFile, FailedInPlaceWriteNeverShortensTheFile) {
    // The in-place fallback cannot be atomic: it writes the new text over the
    // old and only then cuts the file to its new length, so a write stopped
    // part way (here by the file-size limit, or by a kill) leaves the new
    // text's prefix over the old text, at the old length, never less.
    TempDir dir;
    const std::string path = dir.File("record.txt");
    WriteFile(path, "");
    ASSERT_EQ(::link(path.c_str(), dir.File("link.txt").c_str()), 0);  // written in place
    InnerData oldModel = NewModel();
    InnerData newModel = NewModel();
    FillModel(oldModel, 30, 1);
    FillModel(newModel, 20, 2);
    const std::string oldText = oldModel.Dump();
    const std::string newText = newModel.Dump();
    ASSERT_EQ(vexa_tf::WriteToRecordFile(oldModel, path), SUCCESS);
    {
        FileSizeLimit limit(newText.size() / 2);
        EXPECT_EQ(vexa_tf::WriteToRecordFile(newModel, path), RECORD_OPEN_ERROR);
    }
    const std::string now = ReadFile(path);
    EXPECT_EQ(now.size(), oldText.size());
    EXPECT_EQ(now, newText.substr(0, newText.size() / 2) + oldText.substr(newText.size() / 2));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"link.txt", "record.txt"}));
}

}  // namespace
