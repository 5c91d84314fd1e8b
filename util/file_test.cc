#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace quernfeld {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quernfeld_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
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
  EXPECT_EQ(MakeDirs(dir_ + "/plain/sub").text(),
            "mkdir " + dir_ + "/plain: not a directory");
}

TEST_F(FileTest, OpenTruncatesAndRefusesASecondWriter) {
  std::string path = dir_ + "/v.mp4";
  std::ofstream(path) << "old content that is longer";
  {
    WritableFile first;
    ASSERT_TRUE(first.Open(path).ok());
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

TEST_F(FileTest, OnceRefusesAFileThisProcessWrote) {
  std::string path = dir_ + "/once.mp4";
  {
    WritableFile first;
    ASSERT_TRUE(first.Open(path, false, true).ok());
    ASSERT_TRUE(first.Write("first").ok());
    ASSERT_TRUE(first.Close().ok());
  }
  // By another name of the same file too.
  ASSERT_EQ(link(path.c_str(), (dir_ + "/other").c_str()), 0);
  for (const std::string& name : {path, dir_ + "/other"}) {
    WritableFile later;
    EXPECT_EQ(
        later.Open(name, false, true).text(),
        "open " + name + ": another download of this run wrote that file");
  }
  EXPECT_EQ(Read(path), "first") << "left as it was";
  WritableFile plain;  // without `once`, as before
  EXPECT_TRUE(plain.Open(path).ok());
}

TEST_F(FileTest, ReservedSpacePastTheWrittenBytesIsGivenBack) {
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
    EXPECT_GE(st.st_blocks * 512, kLength);
  }  // closed by the destructor, as on every way out of a download
  struct stat st;
  ASSERT_EQ(stat(cut.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5000);
  EXPECT_LT(st.st_blocks * 512, kLength);

  std::string whole = dir_ + "/whole.mp4";
  WritableFile file;
  ASSERT_TRUE(file.Open(whole).ok());
  ASSERT_TRUE(file.Reserve(kLength).ok());
  ASSERT_TRUE(file.Write(std::string(kLength, 'w')).ok());
  ASSERT_TRUE(file.Close().ok());
  EXPECT_EQ(Read(whole), std::string(kLength, 'w'));

  WritableFile full;  // not a regular file: nothing to set aside
  ASSERT_TRUE(full.Open("/dev/full").ok());
  ASSERT_TRUE(full.Reserve(kLength).ok());
  EXPECT_EQ(full.Write("x").text(), "write /dev/full: no space left on device");
}

TEST_F(FileTest, SpaceIsSetAsideAStepAhead) {
  constexpr int64_t kStep = WritableFile::kReserveStep;
  constexpr int64_t kPiece = 1 << 20;
  std::string path = dir_ + "/big.mp4";
  WritableFile file;
  ASSERT_TRUE(file.Open(path).ok());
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
  for (int64_t written = kPiece; written <= 3 * kStep; written += kPiece) {
    ASSERT_TRUE(file.Write(piece).ok());
    EXPECT_GE(blocks(), written + kStep / 2) << "renewed ahead of the writes";
    EXPECT_LE(blocks(), written + kStep + kPiece) << written;
  }
  ASSERT_TRUE(file.Close().ok());
  EXPECT_LE(blocks(), 3 * kStep + kPiece) << "the rest given back";
}

// Each step appends a piece, or flushes with length 0, and says how long
// the file is then and which pieces are wholly in it.
struct Step {
  size_t len;
  int64_t size_after;
  bool held_done;
  bool piece_done;
};

TEST_F(FileTest, AppenderWritesWholeBlocksAndHoldsBackAtMostOnePiece) {
  constexpr size_t B = BlockAppender::kBlock;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"reads shifted by the headers' length",
       {{B - 264, 0, false, false},
        {B, B, true, false},  // [0, B) written, the rest held back
        {B, 2 * B, true, false},
        {0, 3 * B - 264, true, false}}},
      {"a piece ending on a boundary goes out whole",
       {{B, B, false, true}, {2 * B, 3 * B, false, true}}},
      {"small pieces wait for one another no longer than one piece",
       {{100, 0, false, false},
        {100, 100, true, false},  // could not fill the block: out it went
        {B - 200, B, true, true},
        {50, B, false, false},
        {0, B + 50, true, false}}},
      {"a piece that fills the block and reaches past the next one",
       {{10, 0, false, false},
        {3 * B, 3 * B, true, false},
        {0, 3 * B + 10, true, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/a.mp4";
    std::string want;
    {
      WritableFile file;
      ASSERT_TRUE(file.Open(path).ok());
      BlockAppender appender(&file);
      for (const Step& step : c.steps) {
        BlockAppender::Done done;
        if (step.len == 0) {
          bool wrote;
          ASSERT_TRUE(appender.Flush(&wrote).ok());
          done.held = wrote;
        } else {
          std::string piece(step.len, '\0');
          for (size_t i = 0; i < piece.size(); ++i) {
            piece[i] = static_cast<char>('a' + (want.size() + i) % 23);
          }
          want += piece;
          ASSERT_TRUE(appender.Append(piece, &done).ok());
        }
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), step.size_after);
        EXPECT_EQ(done.held, step.held_done);
        EXPECT_EQ(done.piece, step.piece_done);
        EXPECT_EQ(appender.holding(),
                  static_cast<int64_t>(want.size()) != step.size_after);
      }
    }
    EXPECT_EQ(Read(path), want);
  }
}

TEST_F(FileTest, AppenderFailuresCountOnlyWhatTheFileTook) {
  WritableFile full;
  ASSERT_TRUE(full.Open("/dev/full").ok());
  BlockAppender appender(&full);
  BlockAppender::Done done;
  ASSERT_TRUE(appender.Append(std::string(100, 'x'), &done).ok());
  EXPECT_FALSE(done.piece);  // held back: nothing was written yet
  // The held bytes go out with the head of the next piece, and that write
  // fails: neither piece is in the file.
  EXPECT_EQ(
      appender.Append(std::string(BlockAppender::kBlock, 'y'), &done).text(),
      "write /dev/full: no space left on device");
  EXPECT_FALSE(done.held);
  EXPECT_FALSE(done.piece);
  EXPECT_FALSE(appender.holding());
}

TEST_F(FileTest, ErrorsNameTheOperationAndPath) {
  WritableFile full;
  ASSERT_TRUE(full.Open("/dev/full").ok());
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
