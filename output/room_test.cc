#include "output/room.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "output/dir_test.h"
#include "output/names.h"
#include "util/no_destructor.h"

namespace quernfeld::output {
namespace {

namespace fs = std::filesystem;

// Runs what is posted at once: a Take that has to wait is a fault here.
class Inline : public task::Executor {
 public:
  void Post(std::function<void()> fn) override { fn(); }
};

task::Detached TakeInto(Room* room, std::string path, Error* err,
                        std::unique_ptr<Claim>* claim) {
  static Inline executor;
  *err = co_await room->Take(std::move(path), &executor, claim);
}

constexpr int64_t kShort = 100;     // written without a name
constexpr int64_t kLong = 2 << 20;  // written under a working name

// A thread blocked in its open of the FIFO `path` with `flags` (O_RDONLY or
// O_WRONLY), as a program waiting for the other end would be: whoever
// opens the FIFO from the other side lets it through.
class FifoOpener {
 public:
  FifoOpener(std::string path, int flags) : path_(std::move(path)) {
    thread_ = std::thread([this, flags] {
      tid_ = gettid();
      int fd = open(path_.c_str(), flags | O_CLOEXEC);
      opened_ = true;
      if (fd >= 0) close(fd);
    });
    other_ = flags == O_RDONLY ? O_WRONLY : O_RDONLY;
    // Asleep, in the open.
    while (!opened_ && (tid_ == 0 || State() != 'S')) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FifoOpener() {
    int fd = open(path_.c_str(), other_ | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (fd >= 0) close(fd);
  }
  bool opened() const { return opened_; }

 private:
  // The thread's state, as /proc gives it.
  char State() const {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size()
               ? '?'
               : line[paren + 2];
  }

  const std::string path_;
  int other_;
  std::atomic<bool> opened_{false};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

class RoomTest : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    out_ = dir_ + "/output";
  }

  std::unique_ptr<Claim> Take(Room* room, const std::string& path) {
    Error err = Error::Msg("not taken");
    std::unique_ptr<Claim> claim;
    TakeInto(room, path, &err, &claim);
    EXPECT_TRUE(err.ok()) << err.text();
    return claim;
  }
  // A claim of `name` holding `body`, written for a body of `length`.
  std::unique_ptr<Claim> Written(Room* room, const std::string& name,
                                 int64_t length, const std::string& body) {
    std::unique_ptr<Claim> claim = Take(room, out_ + "/" + name);
    Error made = claim->Create(length);
    EXPECT_TRUE(made.ok()) << made.text();
    EXPECT_TRUE(claim->Write(body).ok());
    return claim;
  }
  // The names in ./output, with working names as "FINAL.*.part"; and no
  // two of them one file.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    std::vector<ino_t> inodes;
    for (const auto& e : fs::directory_iterator(out_)) {
      std::string name = e.path().filename().string(), final_name;
      out.push_back(IsWorkingName(name, &final_name) ? final_name + ".*.part"
                                                     : name);
      struct stat st;
      EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_nlink, 1u) << name;
        inodes.push_back(st.st_ino);
      }
    }
    std::sort(out.begin(), out.end());
    std::sort(inodes.begin(), inodes.end());
    EXPECT_EQ(std::adjacent_find(inodes.begin(), inodes.end()), inodes.end());
    return out;
  }
  using Names_ = std::vector<std::string>;

  std::string out_;
};

TEST_F(RoomTest, AWholeFileTakesTheFinalNameOnceARun) {
  for (int64_t length : {kShort, kLong}) {
    SCOPED_TRACE(length);
    fs::remove_all(out_);
    fs::create_directory(out_);
    std::ofstream(out_ + "/v.mp4") << "an earlier run's file";
    std::ofstream(out_ + "/v.mp4.part") << "an earlier run's part";
    struct stat earlier;
    ASSERT_EQ(stat((out_ + "/v.mp4.part").c_str(), &earlier), 0);
    Room room(out_);
    room.NoteLeftovers();
    {
      // A long body takes the part file's place, and its space.
      std::unique_ptr<Claim> first = Written(&room, "v.mp4", length, "first");
      EXPECT_EQ(Names(), length == kShort ? Names_({"v.mp4", "v.mp4.part"})
                                          : Names_({"v.mp4", "v.mp4.*.part"}))
          << "no final name until it is whole";
      if (length == kLong) {
        for (const auto& e : fs::directory_iterator(out_)) {
          std::string final_name;
          if (IsWorkingName(e.path().filename().string(), &final_name)) {
            struct stat st;
            ASSERT_EQ(stat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, earlier.st_ino);
          }
        }
      }
      EXPECT_EQ(Read(out_ + "/v.mp4"), "an earlier run's file");
      ASSERT_TRUE(first->Commit().ok());
    }
    EXPECT_EQ(Names(), Names_({"v.mp4"}));
    EXPECT_EQ(Read(out_ + "/v.mp4"), "first");
    EXPECT_EQ(room.landed(), 1);

    // The name is this run's: a later download of it is refused at once,
    // and one that reaches the file by another name when it lands.
    Error err;
    std::unique_ptr<Claim> later;
    TakeInto(&room, out_ + "/v.mp4", &err, &later);
    EXPECT_EQ(err.text(), "open " + out_ +
                              "/v.mp4: another download of this run wrote "
                              "that file");
    ASSERT_EQ(link((out_ + "/v.mp4").c_str(), (out_ + "/alias.mp4").c_str()),
              0);
    {
      std::unique_ptr<Claim> alias =
          Written(&room, "alias.mp4", length, "alias");
      EXPECT_EQ(alias->Commit().text(),
                "open " + out_ +
                    "/alias.mp4: another download of this run wrote that file");
    }
    EXPECT_EQ(Read(out_ + "/v.mp4"), "first");
    EXPECT_EQ(Read(out_ + "/alias.mp4.part"), "alias") << "kept, not dropped";
    // A symlink to the landed file is a name of its own: replaced.
    fs::create_symlink("v.mp4", out_ + "/link.mp4");
    {
      std::unique_ptr<Claim> link = Written(&room, "link.mp4", length, "link");
      ASSERT_TRUE(link->Commit().ok());
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out_ + "/link.mp4")));
    EXPECT_EQ(Read(out_ + "/link.mp4"), "link");
    EXPECT_EQ(Read(out_ + "/v.mp4"), "first");
  }
}

TEST_F(RoomTest, WhatCannotTakeThePartNameSaysWhereItIs) {
  for (int64_t length : {kShort, kLong}) {
    SCOPED_TRACE(length);
    fs::remove_all(out_);
    fs::create_directories(out_ + "/v.mp4.part");
    std::ofstream(out_ + "/e.mp4.part") << "an earlier run's part";
    Room room(out_);
    room.NoteLeftovers();
    {
      // Nothing arrived: the earlier part file is worth more than none,
      // also when a long body had taken it to write it again.
      std::unique_ptr<Claim> empty = Take(&room, out_ + "/e.mp4");
      ASSERT_TRUE(empty->Create(length).ok());
      EXPECT_TRUE(empty->Rollback().ok());
    }
    EXPECT_EQ(Read(out_ + "/e.mp4.part"), "an earlier run's part");
    {
      // A whole body that is empty lands empty, not with the old bytes.
      std::unique_ptr<Claim> empty = Take(&room, out_ + "/e.mp4");
      ASSERT_TRUE(empty->Create(-1).ok());
      EXPECT_TRUE(empty->Commit().ok());
    }
    EXPECT_TRUE(fs::exists(out_ + "/e.mp4"));
    EXPECT_EQ(Read(out_ + "/e.mp4"), "");
    EXPECT_FALSE(fs::exists(out_ + "/e.mp4.part"));
    {
      // Nothing arrived, and the part name is not free: the download
      // leaves no file of its own behind.
      std::unique_ptr<Claim> empty = Take(&room, out_ + "/v.mp4");
      ASSERT_TRUE(empty->Create(length).ok());
      EXPECT_TRUE(empty->Rollback().ok());
    }
    EXPECT_EQ(Names(), Names_({"e.mp4", "v.mp4.part"}));
    std::unique_ptr<Claim> cut = Written(&room, "v.mp4", length, "cut");
    Error err = cut->Rollback();
    ASSERT_FALSE(err.ok());
    const std::string prefix = "rename " + out_ +
                               "/v.mp4.part: is a directory; what arrived is "
                               "in ";
    ASSERT_EQ(err.text().substr(0, prefix.size()), prefix);
    EXPECT_EQ(Read(err.text().substr(prefix.size())), "cut");
  }
}

TEST_F(RoomTest, NothingPlantedIsFollowedOrWaitedFor) {
  // Each row plants a name in ./output; the download ends whole or cut, for
  // a short body and a long one. Nothing outside ./output changes, and the
  // planted name gives way to the download's file.
  struct Case {
    const char* name;
    // "link", "dangling", "hard" (a second name of the file outside), or
    // "pipe" (a link to a FIFO outside, whose reader waits for a writer)
    const char* planted;
    bool at_part;  // at the part name, else at the final one
    bool whole;
  } cases[] = {
      {"a link at the part name, cut", "link", true, false},
      {"a link at the part name, whole", "link", true, true},
      {"a dangling link at the part name, cut", "dangling", true, false},
      {"a FIFO at the part name, cut", "fifo", true, false},
      {"a FIFO at the part name, whole", "fifo", true, true},
      {"a link at the final name, whole", "link", false, true},
      {"a FIFO at the final name, whole", "fifo", false, true},
      {"a hard link at the part name, cut", "hard", true, false},
      {"a hard link at the part name, whole", "hard", true, true},
      {"a link to a waited-on FIFO at the part name, cut", "pipe", true, false},
  };
  for (const Case& c : cases) {
    for (int64_t length : {kShort, kLong}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(length));
      fs::remove_all(dir_ + "/precious");
      fs::remove_all(dir_ + "/pipe");
      fs::remove_all(out_);
      fs::create_directory(out_);
      std::ofstream(dir_ + "/precious") << "precious";
      std::string at = out_ + (c.at_part ? "/v.mp4.part" : "/v.mp4");
      const std::string planted = c.planted;
      std::unique_ptr<FifoOpener> reader;
      if (planted == "link") {
        fs::create_symlink("../precious", at);
      } else if (planted == "dangling") {
        fs::create_symlink("../gone", at);
      } else if (planted == "hard") {
        fs::create_hard_link(dir_ + "/precious", at);
      } else if (planted == "pipe") {
        const std::string pipe = dir_ + "/pipe";
        ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
        fs::create_symlink("../pipe", at);
        reader = std::make_unique<FifoOpener>(pipe, O_RDONLY);
      } else {
        ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
      }
      Room room(out_);
      room.NoteLeftovers();
      {
        std::unique_ptr<Claim> claim = Written(&room, "v.mp4", length, "body");
        ASSERT_TRUE((c.whole ? claim->Commit() : claim->Rollback()).ok());
      }
      if (reader) {
        EXPECT_FALSE(reader->opened())
            << "the FIFO was opened through the link";
        reader.reset();
      }
      EXPECT_EQ(Read(dir_ + "/precious"), "precious");
      EXPECT_FALSE(fs::exists(dir_ + "/gone"));
      std::string kept = out_ + (c.whole ? "/v.mp4" : "/v.mp4.part");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kept)));
      EXPECT_EQ(Read(kept), "body");
      EXPECT_EQ(Names(), Names_({c.whole ? "v.mp4" : "v.mp4.part"}));
    }
  }
}

// Claims and a room that an interruption has parked: never destroyed, as
// in the process that the interruption ends.
std::vector<std::unique_ptr<Claim>>& Parked() {
  static NoDestructor<std::vector<std::unique_ptr<Claim>>> parked;
  return *parked;
}

TEST_F(RoomTest, AnInterruptionNamesWhatIsOpenAndLeavesWhatLanded) {
  fs::create_directory(out_);
  std::ofstream(out_ + "/short.mp4.part") << "an earlier run's part";
  static NoDestructor<std::vector<std::unique_ptr<Room>>> rooms;
  rooms->push_back(std::make_unique<Room>(out_));
  Room* room = rooms->back().get();
  room->NoteLeftovers();
  std::unique_ptr<Claim> landed = Written(room, "landed.mp4", kShort, "whole");
  ASSERT_TRUE(landed->Commit().ok());
  Parked().push_back(std::move(landed));
  Parked().push_back(Written(room, "short.mp4", kShort, "short"));
  Parked().push_back(Written(room, "long.mp4", kLong, "long"));
  std::ofstream(out_ + "/empty.mp4.part") << "an earlier run's part";
  Parked().push_back(Written(room, "empty.mp4", kLong, ""));
  room->Interrupt();
  EXPECT_EQ(Names(), Names_({"empty.mp4.part", "landed.mp4", "long.mp4.part",
                             "short.mp4.part"}));
  EXPECT_EQ(Read(out_ + "/landed.mp4"), "whole");
  EXPECT_EQ(Read(out_ + "/short.mp4.part"), "short");
  EXPECT_EQ(Read(out_ + "/long.mp4.part"), "long");
  EXPECT_EQ(Read(out_ + "/empty.mp4.part"), "an earlier run's part");
  // The space set aside for the rest of the body is given back: on a
  // nearly full disk the next run needs it.
  struct stat st;
  ASSERT_EQ(stat((out_ + "/long.mp4.part").c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, kLong / 2);
  EXPECT_EQ(room->landed(), 1);
}

TEST_F(RoomTest, AnInterruptionThatFindsNothingOpenCanBeUndone) {
  fs::create_directory(out_);
  Room room(out_);
  {
    std::unique_ptr<Claim> landed = Written(&room, "a.mp4", kShort, "whole");
    ASSERT_TRUE(landed->Commit().ok());
  }
  room.Interrupt();
  room.Resume();
  EXPECT_EQ(Names(), Names_({"a.mp4"}));
  // The run goes on: a download makes, writes and lands its file.
  std::unique_ptr<Claim> next = Written(&room, "b.mp4", kLong, "next");
  ASSERT_TRUE(next->Commit().ok());
  EXPECT_EQ(Names(), Names_({"a.mp4", "b.mp4"}));
  EXPECT_EQ(room.landed(), 2);
}

TEST_F(RoomTest, AKilledRunsWorkingFilesBecomePartFiles) {
  fs::create_directory(out_);
  // A writer that is alive holds its lock; one that was killed does not.
  Room other(out_);
  std::unique_ptr<Claim> alive = Written(&other, "alive.mp4", kLong, "alive");
  std::ofstream(WorkingPath(out_ + "/dead.mp4", 7)) << "dead";
  // Empty: perhaps a writer's that has not locked it yet, which makes
  // another; it holds nothing, and replaces no part file.
  std::ofstream(WorkingPath(out_ + "/empty.mp4", 7)) << "";
  std::ofstream(out_ + "/empty.mp4.part") << "an earlier run's part";
  ASSERT_EQ(mkfifo(WorkingPath(out_ + "/fifo.mp4", 7).c_str(), 0666), 0);
  // A link to a FIFO outside, whose writer waits for a reader.
  ASSERT_EQ(mkfifo((dir_ + "/pipe").c_str(), 0666), 0);
  fs::create_symlink("../pipe", WorkingPath(out_ + "/piped.mp4", 7));
  FifoOpener writer(dir_ + "/pipe", O_WRONLY);
  // A second name of someone else's file is never one of the program's.
  std::ofstream(dir_ + "/precious") << "precious";
  ASSERT_EQ(link((dir_ + "/precious").c_str(),
                 WorkingPath(out_ + "/linked.mp4", 7).c_str()),
            0);
  Room room(out_);
  room.NoteLeftovers();
  EXPECT_FALSE(writer.opened()) << "the FIFO was opened through the link";
  const std::string linked = WorkingPath(out_ + "/linked.mp4", 7);
  EXPECT_EQ(Read(linked), "precious") << "left where it was";
  EXPECT_FALSE(fs::exists(out_ + "/linked.mp4.part"));
  ASSERT_EQ(unlink(linked.c_str()), 0);
  ASSERT_EQ(unlink(WorkingPath(out_ + "/piped.mp4", 7).c_str()), 0);
  EXPECT_EQ(Names(), Names_({"alive.mp4.*.part", "dead.mp4.part",
                             "empty.mp4.part", "fifo.mp4.*.part"}));
  EXPECT_EQ(Read(out_ + "/dead.mp4.part"), "dead");
  EXPECT_EQ(Read(out_ + "/empty.mp4.part"), "an earlier run's part");
  // It is a leftover like any part file: the whole download removes it.
  {
    std::unique_ptr<Claim> dead = Written(&room, "dead.mp4", kShort, "whole");
    ASSERT_TRUE(dead->Commit().ok());
  }
  ASSERT_TRUE(alive->Commit().ok());
  EXPECT_EQ(Names(), Names_({"alive.mp4", "dead.mp4", "empty.mp4.part",
                             "fifo.mp4.*.part"}));
  EXPECT_EQ(Read(out_ + "/alive.mp4"), "alive");
}

TEST_F(RoomTest, APersonsFilesShapedLikeTheProgramsStayAsTheyAre) {
  fs::create_directory(out_);
  // Each a file of its own that no writer holds: only a working name that
  // the program made, check and all, is ever taken for a killed run's.
  std::ofstream(out_ + "/notes.part") << "my notes, keep";
  std::ofstream(out_ + "/notes.20240101.part") << "the notes of new year";
  std::ofstream(out_ + "/v.mp4.abcdefgh.part") << "a person's";
  // The program's own, of a killed run, whose part name a person holds.
  const std::string dead = WorkingPath(out_ + "/notes", 7);
  std::ofstream(dead) << "a killed run's";
  struct stat before;
  ASSERT_EQ(stat((out_ + "/notes.part").c_str(), &before), 0);
  Room room(out_);
  room.NoteLeftovers();
  struct stat after;
  ASSERT_EQ(stat((out_ + "/notes.part").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Read(out_ + "/notes.part"), "my notes, keep");
  EXPECT_EQ(Read(out_ + "/notes.20240101.part"), "the notes of new year");
  EXPECT_EQ(Read(out_ + "/v.mp4.abcdefgh.part"), "a person's");
  EXPECT_EQ(Read(dead), "a killed run's") << "left for a later run";
}

}  // namespace
}  // namespace quernfeld::output
