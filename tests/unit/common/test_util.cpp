/*
 * Gives unit tests a working folder of their own, plain file reading and writing, and a log they
 * can read back. LogCapture holds a ScopedTempDir, so its relative log name lands in that folder.
 * The working folder belongs to the whole process, so these objects must end in reverse order of
 * creation.
 */
#include "tests/unit/common/test_util.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/sys_log.h"

ScopedTempDir::ScopedTempDir() {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd))) old_cwd_ = cwd;
  char tmpl[] = "/tmp/vc_test_XXXXXX";
  char* dir = mkdtemp(tmpl);
  path_ = dir ? dir : "/tmp";
  if (chdir(path_.c_str()) != 0) abort();
}

ScopedTempDir::~ScopedTempDir() {
  if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) abort();
  std::string cmd = "rm -rf '" + path_ + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

LogCapture::LogCapture(int level) : old_level_(log_get_level()) {
  log_init("capture.log");
  log_set_level(level);
}

LogCapture::~LogCapture() {
  log_close();
  log_set_level(old_level_);
}

std::string LogCapture::text() const {
  std::string all;
  // Joins the numbered log files in order; one that does not exist reads as empty.
  for (int i = 1; i <= 3; i++) all += read_file(dir_.path() + "/capture-" + std::to_string(i) + ".log");
  return all;
}
