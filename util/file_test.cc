/*
 * Runs the directory helpers and WritableFile against real files under /tmp and checks names,
 * contents, allocated blocks and whole error texts. What this process landed is remembered beyond
 * a single WritableFile, so a file "of an earlier run" is made with std::ofstream, which leaves no
 * such record, and one of this run with Land. Braces end a writer, and with it its lock, before
 * the same path is opened again. The file system of /tmp must support unnamed files and fallocate
 * for the expectations to hold.
 */
#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "util/landing.h"

namespace quernfeld {
namespace {

namespace fs = std::filesystem;

// A new directory for each test keeps its paths apart from names that another test landed in the
// same process.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to the literal, since mkdtemp writes the chosen name over the
    // X's.
    char tmpl[] = "/tmp/quernfeld_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Gives an empty string for a file that cannot be opened, so a missing file and an empty one
  // look alike here.
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

TEST(DirNameTest, DropsTheLastElement) {
  EXPECT_EQ(DirName("./output/a.mp4"), "./output");
  EXPECT_EQ(DirName("a.mp4"), ".");
  EXPECT_EQ(DirName("/a"), "/");
  // The last slash is at index 2; DirName steps back over the one at index 1 and keeps "x", not
  // "x/".
  EXPECT_EQ(DirName("x//y"), "x");
}

TEST_F(FileTest, MakeDirsMakesParentsAndAcceptsExisting) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MakeDirs(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(MakeDirs(deep).ok());
  std::ofstream(dir_ + "/plain") << "x";
  EXPECT_EQ(MakeDirs(dir_ + "/plain").text(),
            "mkdir " + dir_ + "/plain: not a directory");
  // MakeDirs goes up to the parent before it calls mkdir, so the error names the plain file in the
  // way and not "sub".
  EXPECT_EQ(MakeDirs(dir_ + "/plain/sub").text(),
            "mkdir " + dir_ + "/plain: not a directory");
}

TEST_F(FileTest, OpenTruncatesAndRefusesASecondWriter) {
  std::string path = dir_ + "/v.mp4";
  // Longer than what is written below: an Open that did not cut the file would leave a tail after
  // "new".
  std::ofstream(path) << "old content that is longer";
  {
    WritableFile first;
    ASSERT_TRUE(first.Open(path).ok());
    // flock ties the lock to the open file description, so a second open conflicts even within one
    // process.
    WritableFile second;
    EXPECT_EQ(
        second.Open(path).text(),
        "open " + path + ": the file is being written by another download");
    ASSERT_TRUE(first.Write("new").ok());
    ASSERT_TRUE(first.Close().ok());
  }
  EXPECT_EQ(Read(path), "new");
  WritableFile again;  // free once the first one closed
  EXPECT_TRUE(again.Open(path).ok());
}

TEST_F(FileTest, LandReplacesTheFinalNameOnceARun) {
  std::string final_path = dir_ + "/v.mp4";
  std::ofstream(final_path) << "an earlier run's file";
  {
    WritableFile first;
    ASSERT_TRUE(first.Open(final_path + ".part").ok());
    ASSERT_TRUE(first.Write("first").ok());
    EXPECT_EQ(Read(final_path), "an earlier run's file") << "until it is whole";
    EXPECT_FALSE(LandedHere(final_path));
    // The name is taken, so the rename that replaces nothing fails first; the file there is not
    // one landed by this process, and a plain rename then replaces it.
    ASSERT_TRUE(first.Land(final_path).ok());
  }
  EXPECT_EQ(Read(final_path), "first");
  EXPECT_FALSE(fs::exists(final_path + ".part"));
  EXPECT_TRUE(LandedHere(final_path));

  // A later download of the name, by either of the file's names, is refused
  // and replaces nothing.
  ASSERT_EQ(link(final_path.c_str(), (dir_ + "/alias.mp4").c_str()), 0);
  for (const std::string& name : {final_path, dir_ + "/alias.mp4"}) {
    WritableFile later;
    ASSERT_TRUE(later.Open(name + ".part").ok());
    ASSERT_TRUE(later.Write("later").ok());
    EXPECT_EQ(
        later.Land(name).text(),
        "open " + name + ": another download of this run wrote that file");
    EXPECT_EQ(Read(name + ".part"), "later") << "kept under its own name";
  }
  EXPECT_EQ(Read(final_path), "first");
}

TEST_F(FileTest, AnUnnamedFileTakesItsNameOnlyAtTheEnd) {
  std::string final_path = dir_ + "/u.mp4";
  std::string part = final_path + ".part";
  auto names = [this] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      out.push_back(e.path().filename().string());
    // directory_iterator gives entries in no set order; sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    WritableFile cut;  // ends short: what arrived is kept under the part name
    ASSERT_TRUE(cut.Open(part, false, true).ok());
    ASSERT_TRUE(cut.Write("cut").ok());
    // Holds only where Open could make an unnamed file; its fallback creates the part file at
    // once, which would be listed here.
    EXPECT_EQ(names(), std::vector<std::string>{}) << "no name while written";
    ASSERT_TRUE(cut.Close().ok());
  }
  EXPECT_EQ(Read(part), "cut");
  std::ofstream(final_path) << "an earlier run's file";
  {
    WritableFile whole;  // replaces the final name and the part file
    ASSERT_TRUE(whole.Open(part, false, true).ok());
    ASSERT_TRUE(whole.Write("whole").ok());
    // The final name exists, so linking to it fails with EEXIST; the file takes the part name
    // instead, replacing "cut", and is renamed from there, which leaves one name.
    ASSERT_TRUE(whole.Land(final_path).ok());
  }
  EXPECT_EQ(names(), std::vector<std::string>{"u.mp4"});
  EXPECT_EQ(Read(final_path), "whole");
  {
    WritableFile later;  // the name is this run's: refused, bytes kept
    ASSERT_TRUE(later.Open(part, false, true).ok());
    ASSERT_TRUE(later.Write("later").ok());
    EXPECT_EQ(later.Land(final_path).text(),
              "open " + final_path +
                  ": another download of this run wrote that file");
  }
  EXPECT_EQ(Read(final_path), "whole");
  EXPECT_EQ(Read(part), "later");
}

TEST_F(FileTest, APartFileThatAnotherProgramWritesIsLeftToIt) {
  std::string final_path = dir_ + "/b.mp4";
  std::string part = final_path + ".part";
  std::ofstream(final_path) << "an earlier run's file";
  WritableFile other;  // another program downloading the name here
  ASSERT_TRUE(other.Open(part).ok());
  ASSERT_TRUE(other.Write("theirs").ok());
  {
    WritableFile whole;
    ASSERT_TRUE(whole.Open(part, false, true).ok());
    ASSERT_TRUE(whole.Write("whole").ok());
    // The lock held by `other` makes the part name busy, so the bytes reach the final name by way
    // of a name beside it.
    ASSERT_TRUE(whole.Land(final_path).ok());
  }
  EXPECT_EQ(Read(final_path), "whole");
  {
    WritableFile cut;  // kept beside it, not dropped
    ASSERT_TRUE(cut.Open(dir_ + "/c.mp4.part", false, true).ok());
    ASSERT_TRUE(cut.Write("cut").ok());
    // Opening the part path succeeds although `cut` is still being written, because `cut` has no
    // name there yet.
    WritableFile holder;
    ASSERT_TRUE(holder.Open(dir_ + "/c.mp4.part").ok());
    // Closed by hand while `holder` has the lock: destructors run in reverse order, so `holder`
    // would let go first and the part name would be free.
    EXPECT_TRUE(cut.Close().ok());
  }
  ASSERT_TRUE(other.Close().ok());
  EXPECT_EQ(Read(part), "theirs");
  int cut_files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    // The name beside the part file is chosen by LinkAside, so the search goes by prefix and
    // content, leaving out the file of `holder`.
    if (name.rfind("c.mp4.", 0) == 0 && name != "c.mp4.part" &&
        Read(e.path().string()) == "cut") {
      ++cut_files;
    }
  }
  EXPECT_EQ(cut_files, 1);
}

TEST_F(FileTest, ReservedSpacePastTheWrittenBytesIsGivenBack) {
  // Equal to kMinReserve, the smallest length for which Reserve sets space aside.
  constexpr int64_t kLength = 1 << 20;
  std::string cut = dir_ + "/cut.mp4";
  {
    WritableFile file;
    ASSERT_TRUE(file.Open(cut).ok());
    ASSERT_TRUE(file.Reserve(kLength).ok());
    ASSERT_TRUE(file.Write(std::string(5000, 'c')).ok());
    struct stat st;
    ASSERT_EQ(stat(cut.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5000);  // the reservation is not part of the file
    // st_blocks counts units of 512 bytes and includes blocks allocated past the end of the file,
    // which st_size does not.
    EXPECT_GE(st.st_blocks * 512, kLength);
  }  // closed by the destructor, as on every way out of a download
  struct stat st;
  ASSERT_EQ(stat(cut.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5000);
  // Closing cuts the file at its own 5000 bytes, which frees the blocks reserved up to 1 MiB.
  EXPECT_LT(st.st_blocks * 512, kLength);

  std::string whole = dir_ + "/whole.mp4";
  WritableFile file;
  ASSERT_TRUE(file.Open(whole).ok());
  ASSERT_TRUE(file.Reserve(kLength).ok());
  // Fills the reservation exactly, so closing has nothing to give back and must not shorten the
  // file.
  ASSERT_TRUE(file.Write(std::string(kLength, 'w')).ok());
  ASSERT_TRUE(file.Close().ok());
  EXPECT_EQ(Read(whole), std::string(kLength, 'w'));
}

TEST_F(FileTest, SpaceIsSetAsideAStepAhead) {
  constexpr int64_t kStep = WritableFile::kReserveStep;
  constexpr int64_t kPiece = 1 << 20;
  std::string path = dir_ + "/big.mp4";
  WritableFile file;
  ASSERT_TRUE(file.Open(path).ok());
  // A length far past what will come holds no more than a step.
  ASSERT_TRUE(file.Reserve(100 * kStep).ok());
  // Uses EXPECT because a failed ASSERT returns without a value, which a lambda returning a number
  // cannot do.
  auto blocks = [&] {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return static_cast<int64_t>(st.st_blocks) * 512;
  };
  EXPECT_GE(blocks(), kStep);
  EXPECT_LE(blocks(), kStep + kPiece);
  std::string piece(kPiece, 'p');
  for (int64_t written = kPiece; written <= 3 * kStep; written += kPiece) {
    ASSERT_TRUE(file.Write(piece).ok());
    // With 8 MiB reserved, 4 MiB written leaves exactly half a step and renews nothing; the fifth
    // leaves 3 MiB and moves the end to 13 MiB. That is within both bounds, 9 and 14 MiB.
    EXPECT_GE(blocks(), written + kStep / 2) << "renewed ahead of the writes";
    EXPECT_LE(blocks(), written + kStep + kPiece) << written;
  }
  ASSERT_TRUE(file.Close().ok());
  // The last renewal, at 20 MiB written, reached 28 MiB; 24 MiB were written, so the limit of 25
  // MiB is met only if closing trims the file.
  EXPECT_LE(blocks(), 3 * kStep + kPiece) << "the rest given back";
}

TEST_F(FileTest, ErrorsNameTheOperationAndPath) {
  // Not a regular file: no space is set aside, and the write fails as the
  // device makes it.
  WritableFile full;
  ASSERT_TRUE(full.Open("/dev/full").ok());
  // Succeeds without asking for space, so the full device first shows in the write.
  ASSERT_TRUE(full.Reserve(WritableFile::kMinReserve).ok());
  EXPECT_EQ(full.Write("x").text(), "write /dev/full: no space left on device");
  WritableFile missing;
  EXPECT_EQ(missing.Open(dir_ + "/none/x").text(),
            "open " + dir_ + "/none/x: no such file or directory");
}

TEST_F(FileTest, OpenMakesTheMissingDirectoriesWhenAsked) {
  WritableFile deep;
  ASSERT_TRUE(deep.Open(dir_ + "/a/b/x", true).ok());
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/a/b/x"));
  std::ofstream(dir_ + "/plain") << "x";
  WritableFile blocked;
  // The open fails with ENOTDIR, which also leads to MakeDirs; its error is returned in place of
  // the open's, hence "mkdir".
  EXPECT_EQ(blocked.Open(dir_ + "/plain/sub/x", true).text(),
            "mkdir " + dir_ + "/plain: not a directory");
  // A dangling link: its directory is there, the open fails as it would.
  fs::create_symlink(dir_ + "/gone/target", dir_ + "/link");
  WritableFile dangling;
  EXPECT_EQ(dangling.Open(dir_ + "/link", true).text(),
            "open " + dir_ + "/link: no such file or directory");
}

}  // namespace
}  // namespace quernfeld
