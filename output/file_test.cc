#include "output/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "output/dir_test.h"
#include "output/dirs.h"
#include "output/link.h"
#include "output/names.h"

namespace quernfeld::output {
namespace {

namespace fs = std::filesystem;

class FileTest : public DirTest {};

TEST(DirNameTest, DropsTheLastElement) {
  EXPECT_EQ(DirName("./output/a.mp4"), "./output");
  EXPECT_EQ(DirName("a.mp4"), ".");
  EXPECT_EQ(DirName("/a"), "/");
  // The last slash is at index 2; the one before it is dropped too, which leaves "x" and not "x/".
  EXPECT_EQ(DirName("x//y"), "x");
}

TEST(NamesTest, WorkingNamesAreKnownByTheirShape) {
  std::string final_name;
  std::string working = WorkingPath("./output/v.mp4", 0x123456789abcdefULL);
  ASSERT_EQ(working.size(), std::string("./output/v.mp4").size() + kNameRoom);
  EXPECT_TRUE(IsWorkingName(working.substr(9), &final_name));
  EXPECT_EQ(final_name, "v.mp4");
  EXPECT_NE(WorkingPath("./output/v.mp4", 1), WorkingPath("./output/v.mp4", 2));
  for (const char* name :
       {"v.mp4.part", "v.mp4.ABCDEFGH.part", "v.mp4.abcdefg.part",
        "v.mp4xabcdefgh.part", ".abcdefgh.part", "v.mp4.abcdefgh.parts"}) {
    EXPECT_FALSE(IsWorkingName(name, &final_name)) << name;
  }
  // A person's names of that shape: a date or a number never meets the
  // check, and a token meets it only for its own final name.
  std::string other = WorkingPath("./output/w.mp4", 0x123456789abcdefULL);
  std::string moved =
      "v.mp4" + other.substr(std::string("./output/w.mp4").size());
  for (const std::string& name :
       {std::string("notes.20240101.part"), std::string("v.mp4.12345678.part"),
        std::string("v.mp4.99999999.part"), moved}) {
    EXPECT_FALSE(IsWorkingName(name, &final_name)) << name;
  }
  // Nor does any other token of the same count.
  for (char c = 'a'; c <= 'z'; ++c) {
    std::string changed = working.substr(9);
    char& first_check = changed[changed.size() - 5 - kCheckSize];
    if (first_check == c) continue;
    first_check = c;
    EXPECT_FALSE(IsWorkingName(changed, &final_name)) << changed;
  }
  EXPECT_EQ(PartPath("./output/v.mp4"), "./output/v.mp4.part");
}

TEST_F(FileTest, SameFileTellsOneFileFromAnother) {
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  ASSERT_EQ(link(a.c_str(), (dir_ + "/a2").c_str()), 0);
  ASSERT_EQ(symlink("a", (dir_ + "/to_a").c_str()), 0);
  struct stat st_a, st_a2, st_b, st_link, st_dev;
  ASSERT_EQ(stat(a.c_str(), &st_a), 0);
  ASSERT_EQ(stat((dir_ + "/a2").c_str(), &st_a2), 0);
  ASSERT_EQ(stat(b.c_str(), &st_b), 0);
  ASSERT_EQ(lstat((dir_ + "/to_a").c_str(), &st_link), 0);
  // The same inode number on another file system is another file.
  st_dev = st_a;
  ++st_dev.st_dev;
  EXPECT_TRUE(SameFile(st_a, st_a2)) << "two names of one file";
  EXPECT_FALSE(SameFile(st_a, st_b)) << "two files of one directory";
  EXPECT_FALSE(SameFile(st_a, st_link)) << "a file and a link to it";
  EXPECT_FALSE(SameFile(st_a, st_dev)) << "another device";
}

TEST_F(FileTest, OnlyALockedFileWithOneNameIsOnesOwn) {
  // Each row opens a file and asks about a name: only the file's one name,
  // leading to it, with no one else's lock on it, makes it one's own.
  const std::string file = dir_ + "/file", other = dir_ + "/other";
  struct Case {
    const char* name;
    const char* open;  // what is opened: "file", "dir" or "fifo"
    const char* path;  // the name asked about, in dir_
    bool hard_link;    // the file has a second name
    bool locked;       // another open of the file holds its lock
    bool sole;
  } cases[] = {
      {"its one name", "file", "file", false, false, true},
      {"a second name elsewhere", "file", "file", true, false, false},
      {"another file's name", "file", "other", false, false, false},
      {"a symlink to it", "file", "to_file", false, false, false},
      {"a name that is gone", "file", "gone", false, false, false},
      {"locked by another writer", "file", "file", false, true, false},
      {"a directory", "dir", "sub", false, false, false},
      {"a FIFO", "fifo", "fifo", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    std::ofstream(file) << "file";
    std::ofstream(other) << "other";
    fs::create_symlink("file", dir_ + "/to_file");
    fs::create_directory(dir_ + "/sub");
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0666), 0);
    if (c.hard_link) fs::create_hard_link(file, dir_ + "/elsewhere");
    const std::string opened = std::string(c.open) == "dir"    ? dir_ + "/sub"
                               : std::string(c.open) == "fifo" ? dir_ + "/fifo"
                                                               : file;
    int fd = open(opened.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int holder = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    if (c.locked) {
      ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    struct stat st = {}, expected;
    ASSERT_EQ(fstat(fd, &expected), 0);
    EXPECT_EQ(LockIfSole(fd, dir_ + "/" + c.path, &st), c.sole);
    if (c.sole) {
      EXPECT_TRUE(SameFile(st, expected));
    }
    close(holder);
    close(fd);
  }
}

TEST_F(FileTest, MakeDirsMakesParentsAndAcceptsExisting) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MakeDirs(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(MakeDirs(deep).ok());
  std::ofstream(dir_ + "/plain") << "x";
  EXPECT_EQ(MakeDirs(dir_ + "/plain").text(),
            "mkdir " + dir_ + "/plain: not a directory");
  // The error names the parent: the recursion stops at the plain file before any mkdir of "sub".
  EXPECT_EQ(MakeDirs(dir_ + "/plain/sub").text(),
            "mkdir " + dir_ + "/plain: not a directory");
}

TEST_F(FileTest, ANamedFileIsMadeOnlyWhereNothingIs) {
  // Whatever has the name, a file, a link to one, a dangling link or a
  // FIFO, is refused untouched, and the open never waits.
  std::ofstream(dir_ + "/target") << "precious";
  std::ofstream(dir_ + "/plain") << "plain";
  fs::create_symlink(dir_ + "/target", dir_ + "/link");
  fs::create_symlink(dir_ + "/gone", dir_ + "/dangling");
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0666), 0);
  for (const char* name : {"plain", "link", "dangling", "fifo"}) {
    WritableFile file;
    EXPECT_EQ(file.CreateNamed(dir_ + "/" + name), EEXIST) << name;
    EXPECT_FALSE(file.open());
  }
  EXPECT_EQ(Read(dir_ + "/target"), "precious");
  EXPECT_EQ(Read(dir_ + "/plain"), "plain");
  // An open that followed the dangling link with O_CREAT would have made this file.
  EXPECT_FALSE(fs::exists(dir_ + "/gone"));

  WritableFile file;
  ASSERT_EQ(file.CreateNamed(dir_ + "/new"), 0);
  ASSERT_TRUE(file.Write("new").ok());
  // Locked while written: another run tells it from a killed one's.
  int other = open((dir_ + "/new").c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  // A flock belongs to the open file description, so a second open conflicts even within one
  // process, just as another run's would.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(file.Close().ok());
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  EXPECT_EQ(Read(dir_ + "/new"), "new");
}

TEST_F(FileTest, ReservedSpacePastTheWrittenBytesIsGivenBack) {
  // Equal to kMinReserve, the shortest length for which Reserve sets anything aside.
  constexpr int64_t kLength = 1 << 20;
  std::string cut = dir_ + "/cut.mp4";
  {
    WritableFile file;
    ASSERT_EQ(file.CreateNamed(cut), 0);
    ASSERT_TRUE(file.Reserve(kLength).ok());
    ASSERT_TRUE(file.Write(std::string(5000, 'c')).ok());
    struct stat st;
    ASSERT_EQ(stat(cut.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5000);  // the reservation is not part of the file
    // st_blocks counts units of 512 bytes whatever the file system's block size, and includes
    // blocks past the end of the file.
    EXPECT_GE(st.st_blocks * 512, kLength);
  }  // closed by the destructor, as on every way out of a download
  struct stat st;
  ASSERT_EQ(stat(cut.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5000);
  EXPECT_LT(st.st_blocks * 512, kLength);

  std::string whole = dir_ + "/whole.mp4";
  WritableFile file;
  ASSERT_EQ(file.CreateNamed(whole), 0);
  ASSERT_TRUE(file.Reserve(kLength).ok());
  // Here the writes fill the reservation exactly, so Trim has nothing to cut and must leave the
  // last bytes alone.
  ASSERT_TRUE(file.Write(std::string(kLength, 'w')).ok());
  ASSERT_TRUE(file.Close().ok());
  EXPECT_EQ(Read(whole), std::string(kLength, 'w'));
}

TEST_F(FileTest, SpaceIsSetAsideAStepAhead) {
  constexpr int64_t kStep = WritableFile::kReserveStep;
  constexpr int64_t kPiece = 1 << 20;
  std::string path = dir_ + "/big.mp4";
  WritableFile file;
  ASSERT_EQ(file.CreateNamed(path), 0);
  // A length far past what will come holds no more than a step.
  ASSERT_TRUE(file.Reserve(100 * kStep).ok());
  auto blocks = [&] {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return static_cast<int64_t>(st.st_blocks) * 512;
  };
  EXPECT_GE(blocks(), kStep);
  EXPECT_LE(blocks(), kStep + kPiece);
  std::string piece(kPiece, 'p');
  int64_t held = blocks();
  for (int64_t written = kPiece; written <= 3 * kStep; written += kPiece) {
    ASSERT_TRUE(file.Write(piece).ok());
    EXPECT_GE(blocks(), written + kStep / 2) << "renewed ahead of the writes";
    EXPECT_LE(blocks(), written + kStep + kPiece) << written;
    // Renewed only once half a step is left, by more than half a step: a
    // call every few writes, not one for each.
    if (blocks() != held) {
      EXPECT_GT(blocks() - held, kStep / 2) << written;
    }
    held = blocks();
  }
  ASSERT_TRUE(file.Close().ok());
  EXPECT_LE(blocks(), 3 * kStep + kPiece) << "the rest given back";
}

TEST_F(FileTest, ErrorsNameTheOperationAndPath) {
  // Not a regular file: no space is set aside, and the write fails as the
  // device makes it.
  WritableFile full;
  full.Adopt(open("/dev/full", O_WRONLY | O_CLOEXEC), "/dev/full");
  // Long enough to pass the length check, so only the file's type keeps Reserve from calling
  // fallocate.
  ASSERT_TRUE(full.Reserve(WritableFile::kMinReserve).ok());
  EXPECT_EQ(full.Write("x").text(), "write /dev/full: no space left on device");
  WritableFile missing;
  EXPECT_EQ(missing.CreateNamed(dir_ + "/none/x"), ENOENT);
  // Claim::Create relies on this errno from both calls to know that directories have to be made.
  EXPECT_EQ(missing.CreateUnnamed(dir_ + "/none"), ENOENT);
}

}  // namespace
}  // namespace quernfeld::output
