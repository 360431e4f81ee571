// GET /api/streams: every stream a browser can ask for now. Files of the
// working folder, the proxies with their state, and the capture devices
// present, each under every application, with its viewers and, while it is
// played or pulled, its video codec and size.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "media/media_proxy.h"
#include "runtime/sys_os.h"
#include "sources/url_mask.h"
#include "velocast/rtc_api.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_proxy.h"
#include "velocast/rtc_sua.h"

namespace {

// Files listed at most.
constexpr size_t kMaxFiles = 256;

const char* const kMediaExtensions[] = {".mp4", ".m4v", ".mov", ".mkv", ".webm", ".flv", ".ts",  ".mts", ".avi",
                                        ".mpg", ".mpeg", ".3gp", ".m4a", ".mp3", ".aac", ".wav", ".ogg", ".opus",
                                        ".flac"};

bool media_extension(const char* name) {
  const char* dot = strrchr(name, '.');
  if (!dot || dot == name) return false;
  for (const char* ext : kMediaExtensions)
    if (strcasecmp(dot, ext) == 0) return true;
  return false;
}

// A file a streamid can name: no parameter or part separator in it, and not
// taken for a device.
bool playable_name(const char* name) {
  return name[0] != '.' && !strpbrk(name, "?&+%\"\\") && !rtc_media_is_device_name(name);
}

std::vector<std::string> media_files() {
  std::vector<std::string> files;
  DIR* dir = opendir(".");
  if (!dir) return files;
  while (dirent* e = readdir(dir)) {
    if (!media_extension(e->d_name) || !playable_name(e->d_name)) continue;
    struct stat st;
    if (stat(e->d_name, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.emplace_back(e->d_name);
    if (files.size() >= kMaxFiles) break;
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> app_names() {
  std::vector<std::string> apps;
  SysLock lock(rtc_config_lock());
  for (const RTC_APP* a = g_rtc_cfg.apps; a; a = a->next) apps.emplace_back(a->name);
  return apps;
}

std::vector<RTC_PROXY> proxies() {
  std::vector<RTC_PROXY> list;
  SysLock lock(rtc_config_lock());
  for (const RTC_PROXY* p = g_rtc_proxy; p; p = p->next) list.push_back(*p);
  return list;
}

const char* video_codec_name(int codec) {
  switch (codec) {
    case 1:
      return "H264";
    case 2:
      return "MPEG4";
    case 3:
      return "JPEG";
    case 4:
      return "H265";
    default:
      return nullptr;
  }
}

void add_video(cJSON* entry, const char* codec, int width, int height) {
  if (!codec) return;
  cJSON* v = cJSON_AddObjectToObject(entry, "video");
  if (!v) return;
  cJSON_AddStringToObject(v, "codec", codec);
  if (width > 0 && height > 0) {
    cJSON_AddNumberToObject(v, "width", width);
    cJSON_AddNumberToObject(v, "height", height);
  }
}

cJSON* add_entry(cJSON* list, const char* streamid, const char* kind) {
  cJSON* e = cJSON_CreateObject();
  if (!e) return nullptr;
  cJSON_AddStringToObject(e, "streamid", streamid);
  cJSON_AddStringToObject(e, "kind", kind);
  cJSON_AddNumberToObject(e, "viewers", rtc_sua_viewers(streamid));
  int w = 0, h = 0;
  if (rtc_sua_stream_video(streamid, &w, &h)) add_video(e, "H264", w, h);
  cJSON_AddItemToArray(list, e);
  return e;
}

void add_proxy(cJSON* list, const RTC_PROXY& p) {
  cJSON* e = cJSON_CreateObject();
  if (!e) return;
  cJSON_AddStringToObject(e, "streamid", p.key);
  cJSON_AddStringToObject(e, "kind", "proxy");
  cJSON_AddStringToObject(e, "url", MaskedUrl(p.url).c_str());
  cJSON_AddStringToObject(e, "state", rtc_proxy_state(p.key));
  cJSON_AddBoolToObject(e, "ondemand", (p.flags & RTC_PROXY_ONDEMAND) != 0);
  cJSON_AddNumberToObject(e, "viewers", rtc_sua_viewers(p.key));
  if (CMediaProxy* running = CMediaProxy::findInstance(p.key)) {
    ProxySourceDesc d;
    running->getSourceDesc(&d);
    if (running->isReady()) add_video(e, video_codec_name(d.video_codec), d.width, d.height);
    CMediaProxy::freeInstance(p.key);
  }
  cJSON_AddItemToArray(list, e);
}

struct DeviceList {
  cJSON* list;
  const std::vector<std::string>* apps;
};

void on_device(const char* kind, const char* stream, const char* name, int width, int height, void* user) {
  DeviceList* d = static_cast<DeviceList*>(user);
  for (const std::string& app : *d->apps) {
    std::string streamid = app + "/" + stream;
    cJSON* e = add_entry(d->list, streamid.c_str(), kind);
    if (e && name && name[0]) cJSON_AddStringToObject(e, "name", name);
  }
}

}  // namespace

int rtc_api_streams_json(char* out, int size) {
  if (!out || size < 3) return 0;
  snprintf(out, (size_t)size, "[]");
  cJSON* list = cJSON_CreateArray();
  if (!list) return 2;
  std::vector<std::string> apps = app_names();
  for (const std::string& file : media_files())
    for (const std::string& app : apps) add_entry(list, (app + "/" + file).c_str(), "file");
  for (const RTC_PROXY& p : proxies()) add_proxy(list, p);
  DeviceList devices = {list, &apps};
  rtc_api_visit_devices(on_device, &devices);
  int len = 2;
  if (cJSON_PrintPreallocated(list, out, size - 5, 0)) len = (int)strlen(out);
  else snprintf(out, (size_t)size, "[]");
  cJSON_Delete(list);
  return len;
}
