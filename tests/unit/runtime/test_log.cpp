/*
 * Runs the logger against real files and reads them back. A test opens a log with log_init, writes
 * through log_print and then checks return values, file names and file contents. The logger's
 * state belongs to the whole process, so the fixture closes the log and puts level and size limit
 * back after each test. Rotation and restart are checked by which numbered file holds which text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

class LogTest : public ::testing::Test {
 protected:
  // Level and size limit would otherwise carry over into the next test of the same process.
  void TearDown() override {
    log_close();
    log_set_level(HT_LOG_ERR);
    log_set_size_limit(1024);
  }
  ScopedTempDir dir_;
};

TEST_F(LogTest, LevelFilterAndLineFormat) {
  ASSERT_EQ(0, log_init("velocast.log"));
  std::string first = log_current_file();
  log_set_level(HT_LOG_ERR);
  // log_print gives 0 for a line it drops and a positive number for one it writes. Levels outside
  // the known range, such as 6 and -1 below, are dropped too.
  EXPECT_EQ(0, log_print(HT_LOG_WARN, "%s, dropped\r\n", "f"));
  EXPECT_GT(log_print(HT_LOG_ERR, "%s, kept error\r\n", "f"), 0);
  EXPECT_GT(log_print(HT_LOG_FATAL, "%s, kept fatal\r\n", "f"), 0);
  EXPECT_EQ(0, log_print(6, "%s, too high\r\n", "f"));
  EXPECT_EQ(0, log_print(-1, "%s, too low\r\n", "f"));
  std::string text = read_file(first);
  EXPECT_EQ(std::string::npos, text.find("dropped"));
  EXPECT_NE(std::string::npos, text.find("] : [ERROR] f, kept error\r\n"));
  EXPECT_NE(std::string::npos, text.find("] : [FATAL] f, kept fatal\r\n"));
  EXPECT_EQ('[', text[0]);
  // The bracketed time is 1 + 19 + 1 = 21 characters, so the separator starts at index 21.
  EXPECT_EQ(" : [", text.substr(21, 4));  // "[YYYY-MM-DD HH:MM:SS] : ["

  log_close();
  EXPECT_EQ(0, log_print(HT_LOG_FATAL, "%s, after close\r\n", "f"));
  EXPECT_EQ(std::string::npos, read_file(first).find("after close"));
}

// The last dot splits stem from extension, and the number goes between them: "a.b.txt" gives a
// name that starts with "a.b-" and ends in "txt". With no extension, or just a dot, "log" is used.
TEST_F(LogTest, FileNamesFromRequestedName) {
  // The index advances per open: names are checked for each shape.
  struct Case {
    const char* requested;
    const char* stem;
    const char* ext;
  } cases[] = {{"trace", "trace", "log"}, {"trace.", "trace", "log"}, {"meetpoint.log", "meetpoint", "log"},
               {"a.b.txt", "a.b", "txt"}};
  for (const Case& c : cases) {
    ASSERT_EQ(0, log_init(c.requested));
    std::string name = log_current_file();
    std::string prefix = std::string(c.stem) + "-";
    EXPECT_EQ(0u, name.find(prefix)) << name;
    EXPECT_EQ(name.size() - strlen(c.ext), name.rfind(c.ext)) << name;
    EXPECT_TRUE(exists(name));
  }
}

TEST_F(LogTest, RotatesOverThreeFilesNewestFirst) {
  log_set_size_limit(1);  // 1 KiB
  ASSERT_EQ(0, log_init("rot.log"));
  log_set_level(HT_LOG_TRC);
  EXPECT_EQ("rot-1.log", std::string(log_current_file()));
  // With 300 characters of filler, four lines pass 1024 bytes. The 40 lines below therefore rotate
  // well over the four times asked for.
  std::string filler(300, 'x');
  int rotations = 0;
  std::string before;  // rot-1.log just before the line that filled it
  std::string rotated_text;
  for (int i = 0; i < 40; i++) {
    before = read_file("rot-1.log");
    log_print(HT_LOG_INFO, "%s, %d %s\r\n", "rot", i, filler.c_str());
    // The current file gets smaller only when it has been moved away and started anew.
    if (read_file("rot-1.log").size() < before.size()) {
      // The full file moved up to rot-2.log with the line that filled it.
      rotations++;
      rotated_text = read_file("rot-2.log");
      EXPECT_EQ(0u, rotated_text.find(before));
    }
  }
  ASSERT_GE(rotations, 4);
  EXPECT_EQ("rot-1.log", std::string(log_current_file()));
  EXPECT_TRUE(exists("rot-3.log"));
  EXPECT_FALSE(exists("rot-4.log"));
  // A line that crosses the limit stays whole in the old file.
  ASSERT_GE(rotated_text.size(), 1024u);
  EXPECT_EQ("\r\n", rotated_text.substr(rotated_text.size() - 2));
  // A file passes the limit by less than one line, and 400 bytes is room enough for a line here.
  EXPECT_LT(rotated_text.size(), 1024u + 400u);
}

// Each start moves the earlier files up by one number. At the fourth start the file of run 1 falls
// off the end, leaving runs 4, 3 and 2.
TEST_F(LogTest, StartKeepsTheEarlierRunsFiles) {
  for (int run = 1; run <= 4; run++) {
    ASSERT_EQ(0, log_init("keep.log"));
    log_print(HT_LOG_ERR, "%s, run %d\r\n", "keep", run);
    log_close();
  }
  // Newest first, within the count of three.
  EXPECT_NE(std::string::npos, read_file("keep-1.log").find("run 4"));
  EXPECT_NE(std::string::npos, read_file("keep-2.log").find("run 3"));
  EXPECT_NE(std::string::npos, read_file("keep-3.log").find("run 2"));
  EXPECT_FALSE(exists("keep-4.log"));
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  ASSERT_EQ(0, log_init("mt.log"));
  std::string name = log_current_file();
  log_set_level(HT_LOG_TRC);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      // 4 threads with 200 lines each make 800 lines. At under 100 bytes a line they stay below 80
      // KB, which has to fit the size limit for one file to hold them all.
      for (int i = 0; i < 200; i++) log_print(HT_LOG_INFO, "%s, thread %d line %d end\r\n", "mt", t, i);
    });
  for (auto& th : threads) th.join();
  std::string text = read_file(name);
  size_t lines = 0, pos = 0;
  while ((pos = text.find("\r\n", pos)) != std::string::npos) {
    lines++;
    pos += 2;
  }
  EXPECT_EQ(800u, lines);
  // A line has two opening brackets, one before the time and one before the level, hence the
  // division by 2.
  EXPECT_EQ(800u, size_t(std::count(text.begin(), text.end(), '[')) / 2);
}

}  // namespace
