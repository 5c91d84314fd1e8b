#include "output/claim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "output/dir_test.h"
#include "output/link.h"
#include "output/names.h"

namespace quernfeld::output {
namespace {

namespace fs = std::filesystem;

// The room as its claims see it, in memory: what they told it, and what it
// answers them from that.
class FakeRoom : public RoomInterface {
 public:
  uint64_t NextToken() override { return token_++; }
  void List(Claim* claim) override { listed.insert(claim); }
  void Unlist(Claim* claim) override { listed.erase(claim); }
  void ReleaseName(const std::string& final_path) override {
    released.push_back(final_path);
  }
  bool HasPath(const std::string& path) override {
    return landed.count(path) > 0;
  }
  bool HasFile(const std::string& path) override {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    return std::any_of(files.begin(), files.end(),
                       [&](const struct stat& f) { return SameFile(f, st); });
  }
  void Landed(const std::string& path, const struct stat* st) override {
    landed.insert(path);
    if (st != nullptr) files.push_back(*st);
  }
  void AddLeftover(const std::string& part) override { leftovers.insert(part); }
  bool HasLeftover(const std::string& part) override {
    return leftovers.count(part) > 0;
  }
  bool TakeLeftover(const std::string& part) override {
    return leftovers.erase(part) > 0;
  }

  std::set<Claim*> listed;
  std::vector<std::string> released;
  std::set<std::string> landed;
  std::vector<struct stat> files;
  std::set<std::string> leftovers;

 private:
  uint64_t token_ = 1;
};

constexpr int64_t kShort = 100;     // written without a name
constexpr int64_t kLong = 2 << 20;  // written under a working name

class ClaimTest : public DirTest {
 protected:
  // The names in the directory, with working names as "FINAL.*.part".
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string(), final_name;
      out.push_back(IsWorkingName(name, &final_name) ? final_name + ".*.part"
                                                     : name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ClaimTest, EachEndingLeavesOneNameAndTellsTheRoom) {
  // Each row writes a body, with or without a part file that an earlier
  // run left and the room knows of, and ends it: committed, rolled back,
  // or left to the destructor. The file ends under one name, and the room
  // knows what landed, and what part file a later landing must remove.
  enum Ending { kCommit, kRollback, kDestroy };
  struct Case {
    const char* name;
    int64_t length;
    const char* body;
    const char* left;  // the one name left, "" for none
    const char* kept;  // what it holds
    Ending ending;
    bool earlier_part;
    bool landed;
    bool leftover;  // the room has the part name to remove
  } cases[] = {
      {"a short body lands", kShort, "body", "v.mp4", "body", kCommit, false,
       true, false},
      {"a long body lands", kLong, "body", "v.mp4", "body", kCommit, false,
       true, false},
      {"a short body lands over an earlier part", kShort, "body", "v.mp4",
       "body", kCommit, true, true, false},
      {"a long body lands in the earlier part's place", kLong, "body", "v.mp4",
       "body", kCommit, true, true, false},
      {"an empty body lands empty, not with the earlier bytes", kLong, "",
       "v.mp4", "", kCommit, true, true, false},
      {"a short body is cut", kShort, "bo", "v.mp4.part", "bo", kRollback,
       false, false, true},
      {"a long body is cut", kLong, "bo", "v.mp4.part", "bo", kRollback, false,
       false, true},
      {"a long body cut replaces the earlier part", kLong, "bo", "v.mp4.part",
       "bo", kRollback, true, false, true},
      {"nothing arrived: the earlier part stays", kLong, "", "v.mp4.part",
       "earlier", kRollback, true, false, true},
      {"nothing arrived, nothing was there: an empty part", kLong, "",
       "v.mp4.part", "", kRollback, false, false, true},
      {"a claim dropped keeps what arrived", kLong, "bo", "v.mp4.part", "bo",
       kDestroy, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const std::string final_path = dir_ + "/v.mp4", part = final_path + ".part";
    FakeRoom room;
    if (c.earlier_part) {
      std::ofstream(part) << "earlier";
      room.AddLeftover(part);
    }
    {
      Claim claim(&room, final_path);
      ASSERT_TRUE(claim.Create(c.length).ok());
      EXPECT_EQ(room.listed, std::set<Claim*>({&claim}));
      // The transfer writes pieces, never an empty one.
      if (*c.body != '\0') {
        ASSERT_TRUE(claim.Write(c.body).ok());
      }
      if (c.ending == kCommit) {
        ASSERT_TRUE(claim.Commit().ok());
      } else if (c.ending == kRollback) {
        ASSERT_TRUE(claim.Rollback().ok());
      }
      if (c.ending != kDestroy) {
        EXPECT_TRUE(room.listed.empty()) << "off the list once settled";
      }
      EXPECT_TRUE(room.released.empty());
    }
    EXPECT_TRUE(room.listed.empty());
    EXPECT_EQ(room.released, std::vector<std::string>({final_path}));
    const std::string left = c.left;
    EXPECT_EQ(Names(), left.empty() ? std::vector<std::string>()
                                    : std::vector<std::string>({left}));
    EXPECT_EQ(Read(dir_ + "/" + left), c.kept);
    EXPECT_EQ(room.HasPath(final_path), c.landed);
    // What landed is known by its file, as a second name would reach it.
    EXPECT_EQ(room.HasFile(final_path), c.landed);
    EXPECT_EQ(room.HasLeftover(part), c.leftover);
  }
}

TEST_F(ClaimTest, AHoldNamesThePartAndWhatComesAfterLeavesItThere) {
  // An interruption that finds it has nothing to stop lets go again. The
  // file keeps the part name that the hold gave it, whatever ends it then:
  // a part file taken back with no new byte keeps the earlier bytes.
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "written" : "nothing arrived");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const std::string final_path = dir_ + "/v.mp4", part = final_path + ".part";
    std::ofstream(part) << "earlier";
    FakeRoom room;
    room.AddLeftover(part);
    {
      Claim claim(&room, final_path);
      ASSERT_TRUE(claim.Create(kLong).ok());
      if (written) {
        ASSERT_TRUE(claim.Write("bo").ok());
      }
      claim.Hold();
      EXPECT_EQ(Names(), std::vector<std::string>({"v.mp4.part"}));
      claim.LetGo();
      EXPECT_TRUE(claim.Rollback().ok());
    }
    EXPECT_EQ(Names(), std::vector<std::string>({"v.mp4.part"}));
    EXPECT_EQ(Read(part), written ? "bo" : "earlier");
    EXPECT_TRUE(room.HasLeftover(part));
  }
}

TEST_F(ClaimTest, ANameThisRunLandedIsNeverReplaced) {
  // By its path, or by a second name of its file that the room knows.
  for (bool by_file : {false, true}) {
    for (int64_t length : {kShort, kLong}) {
      SCOPED_TRACE(std::string(by_file ? "by file" : "by path") + ", " +
                   std::to_string(length));
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      FakeRoom room;
      const std::string first = dir_ + "/a.mp4";
      {
        Claim claim(&room, first);
        ASSERT_TRUE(claim.Create(length).ok());
        ASSERT_TRUE(claim.Write("first").ok());
        ASSERT_TRUE(claim.Commit().ok());
      }
      std::string second = first;
      if (by_file) {
        second = dir_ + "/b.mp4";
        ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
      }
      Claim claim(&room, second);
      ASSERT_TRUE(claim.Create(length).ok());
      ASSERT_TRUE(claim.Write("second").ok());
      EXPECT_EQ(claim.Commit().text(), TakenError(second).text());
      EXPECT_EQ(Read(first), "first");
      EXPECT_EQ(Read(second + ".part"), "second") << "kept, not dropped";
    }
  }
}

TEST_F(ClaimTest, WhatGoesWithTheLandingRunsOnlyAsTheFileLands) {
  // Before the room counts the file, so that nothing sees the count without
  // it; never for a commit that is refused.
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "lands");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    FakeRoom room;
    const std::string final_path = dir_ + "/v.mp4";
    if (refused) room.landed.insert(final_path);
    Claim claim(&room, final_path);
    ASSERT_TRUE(claim.Create(kShort).ok());
    ASSERT_TRUE(claim.Write("body").ok());
    int calls = 0;
    bool counted_before = false;
    Error committed = claim.Commit([&] {
      ++calls;
      counted_before = room.HasPath(final_path);
    });
    EXPECT_EQ(committed.ok(), !refused);
    EXPECT_EQ(calls, refused ? 0 : 1);
    EXPECT_FALSE(counted_before);
  }
}

}  // namespace
}  // namespace quernfeld::output
