#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

TEST_F(FileTest, ReservedSpacePastTheWrittenBytesIsGivenBack) {
  constexpr int64_t kLength = 1 << 20;
  std::string cut = dir_ + "/cut.mp4";
  {
    WritableFile file;
    ASSERT_TRUE(file.Open(cut).ok());
    file.Reserve(kLength);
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
  file.Reserve(kLength);
  ASSERT_TRUE(file.Write(std::string(kLength, 'w')).ok());
  ASSERT_TRUE(file.Close().ok());
  EXPECT_EQ(Read(whole), std::string(kLength, 'w'));

  WritableFile full;  // not a regular file: nothing to set aside
  ASSERT_TRUE(full.Open("/dev/full").ok());
  full.Reserve(kLength);
  EXPECT_EQ(full.Write("x").text(), "write /dev/full: no space left on device");
}

TEST_F(FileTest, ErrorsNameTheOperationAndPath) {
  WritableFile full;
  ASSERT_TRUE(full.Open("/dev/full").ok());
  EXPECT_EQ(full.Write("x").text(), "write /dev/full: no space left on device");
  WritableFile missing;
  EXPECT_EQ(missing.Open(dir_ + "/none/x").text(),
            "open " + dir_ + "/none/x: no such file or directory");
}

}  // namespace
}  // namespace quernfeld
