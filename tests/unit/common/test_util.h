// Helpers shared by the unit tests.
#pragma once
#include <string>

// Creates a fresh temporary folder and makes it the working folder for the
// life of the object; the previous working folder is restored afterwards.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_cwd_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Opens a log in a temporary folder at the given level and reads it back;
// used to check log lines.
class LogCapture {
 public:
  explicit LogCapture(int level = 0);
  ~LogCapture();
  std::string text() const;
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

 private:
  ScopedTempDir dir_;
  int old_level_;
};
