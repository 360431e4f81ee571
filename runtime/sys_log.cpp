#include "runtime/sys_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/sys_os.h"

namespace {

// Indexed by the HT_LOG_ values, so the order must match that enum.
const char* const kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// level, the stderr switches and the file are read without the lock on
// every call (to leave early) while other threads may change them.
struct LogState {
  std::atomic<FILE*> file{nullptr};
  void* mutex = nullptr;
  std::atomic<int> level{HT_LOG_ERR};
  uint32_t bytes = 0;
  int size_limit_kib = 1024;
  int index_count = 3;
  bool indexed = true;
  char base_name[256] = {0};
  char current[256] = {0};
  std::atomic<int> to_stderr{0};
  std::atomic<int> journal{0};  // standard error is the systemd journal
};

LogState g_log;

// Syslog priorities of the levels, for the journal's "<N>" line prefix.
const int kJournalPriority[] = {7, 7, 6, 4, 3, 2};

// systemd names the journal stream it connected as "device:inode".
bool stderr_is_journal() {
  const char* env = getenv("JOURNAL_STREAM");
  if (!env) return false;
  unsigned long long dev = 0, ino = 0;
  if (sscanf(env, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st;
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
}

// CR LF ends become LF, and the text ends with one.
int to_lf_lines(char* text, int len) {
  int o = 0;
  for (int i = 0; i < len; i++) {
    if (text[i] == '\r' && i + 1 < len && text[i + 1] == '\n') continue;
    if (text[i] == '\r' && i + 1 == len) continue;
    text[o++] = text[i];
  }
  if (o == 0 || text[o - 1] != '\n') text[o++] = '\n';
  return o;
}

void write_all(int fd, const char* data, int len) {
  while (len > 0) {
    ssize_t n = write(fd, data, (size_t)len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= (int)n;
  }
}

// One line to standard error, written at once so that lines of several
// threads do not mix. Only a line longer than the stack buffer is
// formatted on the heap.
void print_stderr(int level, const struct tm& t, const char* fmt, va_list args) {
  char small[4096];
  int plen = 0;
  if (g_log.journal) plen = snprintf(small, sizeof(small), "<%d>", kJournalPriority[level]);
  plen += snprintf(small + plen, sizeof(small) - (size_t)plen, "[%04d-%02d-%02d %02d:%02d:%02d] : [%s] ",
                   t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, kLevelNames[level]);
  size_t room = sizeof(small) - (size_t)plen - 1;  // one byte for a line end
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(small + plen, room, fmt, args);
  char* text = small;
  char* big = nullptr;
  if (n >= (int)room) {
    big = static_cast<char*>(malloc((size_t)plen + (size_t)n + 2));
    if (big) {
      memcpy(big, small, (size_t)plen);
      vsnprintf(big + plen, (size_t)n + 1, fmt, again);
      text = big;
    } else {
      n = (int)room - 1;  // cut
    }
  }
  va_end(again);
  if (n >= 0) write_all(STDERR_FILENO, text, to_lf_lines(text, plen + n));
  free(big);
}

// The file name of index n (1-based) for `name`.
void indexed_name(const char* name, int n, char* out, size_t out_size) {
  const char* dot = strrchr(name, '.');
  if (!dot) {
    snprintf(out, out_size, "%s-%d.log", name, n);
    return;
  }
  char stem[256];
  size_t stem_len = size_t(dot - name);
  if (stem_len > 255) stem_len = 255;
  memcpy(stem, name, stem_len);
  stem[stem_len] = '\0';
  const char* ext = dot[1] ? dot + 1 : "log";
  char full[600];
  snprintf(full, sizeof(full), "%s-%d.%.255s", stem, n, ext);
  snprintf(out, out_size, "%.255s", full);  // names are cut to 255 characters
}

// The newest file is always index 1: before it is opened the older ones
// move up one index (1 -> 2 ...), and the one beyond the count goes, so a
// start or a rotation never overwrites what an earlier run wrote.
void build_file_name(const char* name, char* out, size_t out_size) {
  if (!g_log.indexed) {
    snprintf(out, out_size, "%s", name);
    return;
  }
  for (int n = g_log.index_count - 1; n >= 1; n--) {
    char from[256], to[256];
    indexed_name(name, n, from, sizeof(from));
    indexed_name(name, n + 1, to, sizeof(to));
    rename(from, to);  // a missing file is no error here
  }
  indexed_name(name, 1, out, out_size);
}

}  // namespace

int log_init(const char* default_name) {
  // Closing first lets a repeated init start afresh. The file index is kept, so the new file takes
  // the next number.
  log_close();

  build_file_name(default_name, g_log.current, sizeof(g_log.current));
  g_log.file = fopen(g_log.current, "w+");
  if (!g_log.file) {
    printf("log init fopen[%s] failed[%s]\r\n", g_log.current, strerror(errno));
    g_log.current[0] = '\0';
    return -1;
  }
  g_log.bytes = 0;
  g_log.mutex = sys_os_create_mutex();
  if (!g_log.mutex) {
    printf("log init mutex failed[%s]\r\n", strerror(errno));
    return -1;
  }
  snprintf(g_log.base_name, sizeof(g_log.base_name), "%s", default_name);
  return 0;
}

int log_reinit(const char* name) {
  SysLock lock(g_log.mutex);
  if (g_log.file) {
    fclose(g_log.file);
    g_log.file = nullptr;
  }
  char requested[256];
  snprintf(requested, sizeof(requested), "%s", name);  // name may alias base_name
  build_file_name(requested, g_log.current, sizeof(g_log.current));
  g_log.file = fopen(g_log.current, "w+");
  g_log.bytes = 0;
  if (strcmp(requested, g_log.base_name) != 0) snprintf(g_log.base_name, sizeof(g_log.base_name), "%s", requested);
  if (!g_log.file) {
    printf("log init fopen[%s] failed[%s]\r\n", g_log.current, strerror(errno));
    g_log.current[0] = '\0';
    return -1;
  }
  return 0;
}

void log_close() {
  // The handle is kept in a local because the field is cleared while the mutex is still needed for
  // unlocking and destruction.
  void* mutex = g_log.mutex;
  sys_os_mutex_enter(mutex);
  if (g_log.file) {
    fclose(g_log.file);
    g_log.file = nullptr;
  }
  g_log.current[0] = '\0';
  g_log.mutex = nullptr;
  sys_os_mutex_leave(mutex);
  sys_os_destroy_mutex(mutex);
}

int log_print(int level, const char* fmt, ...) {
  if (level < g_log.level || level > HT_LOG_FATAL || level < HT_LOG_TRC) return 0;
  bool to_stderr = g_log.to_stderr != 0;
  if (!to_stderr && (!g_log.file || !g_log.mutex)) return 0;

  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);

  if (to_stderr) {
    va_list args;
    va_start(args, fmt);
    print_stderr(level, t, fmt, args);
    va_end(args);
  }
  if (!g_log.file || !g_log.mutex) return 0;

  int written = 0;
  {
    SysLock lock(g_log.mutex);
    if (!g_log.file) return 0;
    int prefix = fprintf(g_log.file, "[%04d-%02d-%02d %02d:%02d:%02d] : [%s] ", t.tm_year + 1900, t.tm_mon + 1,
                         t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, kLevelNames[level]);
    va_list args;
    va_start(args, fmt);
    written = vfprintf(g_log.file, fmt, args);
    va_end(args);
    fflush(g_log.file);
    if (prefix > 0) g_log.bytes += uint32_t(prefix);
    if (written > 0) g_log.bytes += uint32_t(written);
    // Rotate under the lock (it is recursive) so two writers never both rotate.
    if (g_log.bytes >= uint32_t(g_log.size_limit_kib) * 1024u) {
      char base[256];
      snprintf(base, sizeof(base), "%s", g_log.base_name);
      log_reinit(base);
    }
  }
  return written > 0 ? written : 0;
}

void log_set_level(int level) { g_log.level = level; }
int log_get_level() { return g_log.level; }
void log_set_size_limit(int kib) { g_log.size_limit_kib = kib > 0 ? kib : 1024; }
const char* log_current_file() { return g_log.current; }

void log_set_stderr(int on) {
  g_log.journal = on && stderr_is_journal() ? 1 : 0;
  g_log.to_stderr = on ? 1 : 0;
}

int log_get_stderr() { return g_log.to_stderr; }
