// The fixture of the output tests: a directory of their own under /tmp,
// made for each test and removed after it, and a file's bytes read back.
#ifndef QUERNFELD_OUTPUT_DIR_TEST_H_
#define QUERNFELD_OUTPUT_DIR_TEST_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quernfeld::output {

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quernfeld_output_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

}  // namespace quernfeld::output

#endif  // QUERNFELD_OUTPUT_DIR_TEST_H_
