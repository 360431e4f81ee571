// Loading and saving velocast.proxies.json.
#include "velocast/rtc_proxy_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_api_body.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_proxy.h"

namespace {

// Keeps the proxies added at run time in a JSON file. The init step picks the path, which load and
// save then share through g_path, so it has to run before both. Load parses the array and gives
// each usable entry to the proxy list; save turns the list back into JSON and replaces the file in
// one step. The list is read under the configuration lock, while the disk is written after that
// lock is released.
constexpr const char* kFileName = "velocast.proxies.json";
// 1 MiB (1048576 bytes); a larger file is treated like one that cannot be read.
constexpr long kMaxBytes = 1 << 20;

char g_path[512];
// Saves come from the web server's threads: one at a time.
void* g_save_mutex = sys_os_create_mutex();

// "/etc/a.cfg" gives "/etc", "/a.cfg" gives "/" and "a.cfg" gives ".".
void folder_of(const char* path, char* out, size_t size) {
  const char* slash = strrchr(path, '/');
  if (!slash) {
    snprintf(out, size, "%s", ".");
  } else if (slash == path) {
    snprintf(out, size, "%s", "/");
  } else {
    snprintf(out, size, "%.*s", (int)(slash - path), path);
  }
}

// Returns a heap buffer that the caller frees, or null on failure; len is set only on success.
char* read_text(const char* path, long* len) {
  FILE* fp = fopen(path, "rb");
  if (!fp) return nullptr;
  char* buf = nullptr;
  long size = -1;
  if (fseek(fp, 0, SEEK_END) == 0) size = ftell(fp);
  // One byte more than the file, for the final NUL. A failed seek leaves size at -1 and ends up
  // here without a buffer.
  if (size >= 0 && size <= kMaxBytes && fseek(fp, 0, SEEK_SET) == 0) buf = (char*)malloc((size_t)size + 1);
  if (buf && fread(buf, 1, (size_t)size, fp) != (size_t)size) {
    free(buf);
    buf = nullptr;
  }
  fclose(fp);
  if (buf) {
    buf[size] = '\0';
    *len = size;
  }
  return buf;
}

// The application is the part of the key before the first slash: "live/cam" looks up "live". A key
// without a slash is refused. The entry found is only compared with null, so no pointer into the
// configuration outlives the lock.
bool app_configured(const char* key) {
  const char* slash = strchr(key, '/');
  if (!slash) return false;
  char app[64];
  snprintf(app, sizeof(app), "%.*s", (int)(slash - key), key);
  SysLock lock(rtc_config_lock());
  return rtc_media_find_app(app) != nullptr;
}

bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    // A signal before anything was written is no error. A short write is none either: the loop
    // goes on with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= (size_t)n;
  }
  return true;
}

}  // namespace

void rtc_proxy_store_init(const char* config_path) {
  char dir[480];
  folder_of(config_path && config_path[0] ? config_path : "velocast.cfg", dir, sizeof(dir));
  if (access(dir, W_OK) == 0) {
    snprintf(g_path, sizeof(g_path), "%s/%s", dir, kFileName);
  } else {
    snprintf(g_path, sizeof(g_path), "%s", kFileName);
  }
  log_print(HT_LOG_INFO, "%s, proxies added at run time are kept in %s\r\n", "rtc_proxy_store_init", g_path);
}

const char* rtc_proxy_store_path() { return g_path; }

int rtc_proxy_store_load() {
  long len = 0;
  char* text = g_path[0] ? read_text(g_path, &len) : nullptr;
  if (!text) return 0;
  cJSON* list = cJSON_ParseWithLength(text, (size_t)len);
  free(text);
  // This also catches text that does not parse: cJSON takes a null here and in cJSON_Delete.
  if (!cJSON_IsArray(list)) {
    log_print(HT_LOG_ERR, "%s, %s is not a JSON array: nothing loaded\r\n", "rtc_proxy_store_load", g_path);
    cJSON_Delete(list);
    return 0;
  }
  int added = 0;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    RTC_PROXY* p = (RTC_PROXY*)calloc(1, sizeof(RTC_PROXY));
    char reason[160];
    if (!p) break;
    if (!rtc_api_read_proxy_json(item, p, reason, sizeof(reason))) {
      log_print(HT_LOG_ERR, "%s, %s: an entry is left out: %s\r\n", "rtc_proxy_store_load", g_path, reason);
      free(p);
      continue;
    }
    if (!app_configured(p->key)) {
      log_print(HT_LOG_ERR, "%s, %s: %s is left out: no such application\r\n", "rtc_proxy_store_load", g_path, p->key);
      free(p);
      continue;
    }
    // Copied now because rtc_proxy_add takes p over and may free it, while the log line below
    // still needs the key.
    char key[256];
    snprintf(key, sizeof(key), "%s", p->key);
    if (rtc_proxy_add(p) == 1) {
      added++;
    } else {
      log_print(HT_LOG_WARN, "%s, %s: %s is left out: the name is taken\r\n", "rtc_proxy_store_load", g_path, key);
    }
  }
  cJSON_Delete(list);
  return added;
}

int rtc_proxy_store_save() {
  // Held to the end, since every save uses the same temporary name.
  SysLock save(g_save_mutex);
  cJSON* list = cJSON_CreateArray();
  if (!list) return 0;
  {
    SysLock lock(rtc_config_lock());
    for (const RTC_PROXY* p = g_rtc_proxy; p; p = p->next) {
      // Entries from the configuration file and published ones are not stored.
      if (!(p->flags & RTC_PROXY_FROM_API) || (p->flags & RTC_PROXY_PUBLISHED)) continue;
      cJSON* obj = rtc_api_proxy_json(p);
      if (obj) cJSON_AddItemToArray(list, obj);
    }
  }
  char* text = cJSON_Print(list);
  cJSON_Delete(list);
  if (!text) return 0;
  char tmp[600];
  snprintf(tmp, sizeof(tmp), "%s.tmp", g_path);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The data must be on disk before the rename, or a crash could leave the final name with
  // incomplete contents. The first step that fails skips the rest.
  bool ok = fd >= 0 && write_all(fd, text, strlen(text)) && write_all(fd, "\n", 1) && fsync(fd) == 0;
  if (fd >= 0 && close(fd) != 0) ok = false;
  free(text);
  // rename replaces the old file atomically, so a reader finds either the old list or the new one;
  // after a failure the old file is still in place.
  if (ok && rename(tmp, g_path) != 0) ok = false;
  if (!ok) {
    log_print(HT_LOG_ERR, "%s, write %s failed: %s\r\n", "rtc_proxy_store_save", g_path, strerror(errno));
    unlink(tmp);
    return 0;
  }
  return 1;
}
