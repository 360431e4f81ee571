// The web server record and the request handling.
#include "webserver/httpd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "http/http_parse.h"
#include "http/http_srv.h"
#include "runtime/h_list.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webserver/httpd_api.h"
#include "webserver/httpd_internal.h"
#include "webserver/httpd_whip.h"

HTTPD* httpd_init() {
  // Zeroed memory matters: an empty nonce means no challenge has been made yet, and null hooks
  // mean none are installed.
  auto* httpd = static_cast<HTTPD*>(calloc(1, sizeof(HTTPD)));
  if (!httpd) {
    log_print(HT_LOG_ERR, "%s, malloc failed\r\n", "httpd_init");
    return nullptr;
  }
  httpd->vpaths = h_list_create();
  httpd->mutex = sys_os_create_mutex();
  if (!httpd->vpaths || !httpd->mutex) {
    log_print(HT_LOG_ERR, "%s, h_list_create failed\r\n", "httpd_init");
    httpd_deinit(httpd);
    return nullptr;
  }
  snprintf(httpd->root, sizeof(httpd->root), "%s", "html");
  snprintf(httpd->realm, sizeof(httpd->realm), "%s", "quillmark");
  snprintf(httpd->qop, sizeof(httpd->qop), "%s", "auth");
  httpd_add_vpath_file(httpd, "velocast", "peer.html");
  return httpd;
}

void httpd_deinit(HTTPD* httpd) {
  if (!httpd) return;
  h_list_free(httpd->vpaths);
  free(httpd->pending);
  sys_os_destroy_mutex(httpd->mutex);
  free(httpd);
}

int httpd_add_vpath_file(HTTPD* httpd, const char* prefix, const char* target) {
  if (!httpd || !prefix || !target) return 0;
  auto* entry = static_cast<HTTPD_VPATH*>(calloc(1, sizeof(HTTPD_VPATH)));
  if (!entry) {
    log_print(HT_LOG_ERR, "%s, malloc failed\r\n", "httpd_add_vpath_file");
    return 0;
  }
  // Both texts are cut to 63 characters to fit their fields.
  snprintf(entry->prefix, sizeof(entry->prefix), "%s", prefix);
  snprintf(entry->target, sizeof(entry->target), "%s", target);
  if (!h_list_add_tail(httpd->vpaths, entry)) {
    // The list did not take the entry, so it still belongs to this function.
    free(entry);
    log_print(HT_LOG_ERR, "%s, malloc failed\r\n", "httpd_add_vpath_file");
    return 0;
  }
  return 1;
}

void httpd_set_hooks(HTTPD* httpd, const HTTPD_HOOKS* hooks) {
  if (!httpd) return;
  // Requests copy the hooks under this same mutex, so each one works with either the old set or
  // the new one, not a mixture of callbacks and user pointer.
  SysLock lock(httpd->mutex);
  if (hooks) httpd->hooks = *hooks;
  else memset(&httpd->hooks, 0, sizeof(httpd->hooks));
}

int httpd_set_root(HTTPD* httpd, const char* dir) {
  if (!httpd || !dir || !dir[0]) return 0;
  size_t n = strlen(dir);
  while (n > 1 && dir[n - 1] == '/') n--;
  if (n >= sizeof(httpd->root)) return 0;
  memcpy(httpd->root, dir, n);
  httpd->root[n] = 0;
  return 1;
}

// Replaces name by the target of the first virtual path whose prefix starts
// it (any case).
static void apply_vpath(HTTPD* httpd, char* name, int size) {
  LINKED_LIST* list = httpd->vpaths;
  SysLock lock(list->list_semMutex);
  for (LINKED_NODE* node = list->p_first_node; node; node = node->p_next) {
    auto* entry = static_cast<const HTTPD_VPATH*>(node->p_data);
    size_t n = strlen(entry->prefix);
    // Only the prefix length is compared, but the whole name is replaced: with "velocast" ->
    // "peer.html", both "VeloCast" and "velocast/main.html" become "peer.html". An empty prefix
    // would match every name, and earlier entries win over later ones.
    if (strncasecmp(name, entry->prefix, n) == 0) {
      snprintf(name, size, "%s", entry->target);
      return;
    }
  }
}

static int bad_request(HTTPCLN* cln, const char* text) { return httpd_send_error(cln, 400, "Bad Request", nullptr, text); }

static int serve_file(HTTPD* httpd, HTTPCLN* cln, HTTPMSG* msg, const HTTPD_REQ_LINE* req, char* name, int size) {
  if (!httpd) return httpd_send_error(cln, 500, "Internal error", nullptr, "Internal error");
  apply_vpath(httpd, name, size);
  const HTTPD_FILE_TYPE* row = httpd_find_file_type(name);
  if (!row) return httpd_send_error(cln, 404, "Not Found", nullptr, "File not found.");
  int sent = 0;
  if (row->auth && !httpd_require_auth(httpd, cln, msg, req, &sent)) return sent;
  char full[1000];
  int n = snprintf(full, sizeof(full), "%s/%s", httpd->root, name);
  if (n < 0 || n >= static_cast<int>(sizeof(full))) {
    return httpd_send_error(cln, 404, "Not Found", nullptr, "File not found.");
  }
  return httpd_do_file_output(cln, full, row);
}

int httpd_process_request(HTTPD* httpd, HTTPCLN* cln, HTTPMSG* msg) {
  if (!cln || !msg) return 0;
  HTTPD_REQ_LINE req;
  if (!httpd_parse_request_line(msg->msg_buf, &req)) return bad_request(cln, "Can't parse request.");
  int api_sent = 0;
  if (httpd_api_request(httpd, cln, msg, &req, &api_sent)) return api_sent;
  if (httpd_whip_request(httpd, cln, msg, &req, &api_sent)) return api_sent;
  if (strcasecmp(req.method, "GET") != 0 && strcasecmp(req.method, "POST") != 0) {
    return httpd_send_error(cln, 501, "Not Implemented", nullptr, "That method is not implemented.");
  }
  if (req.path[0] != '/') return bad_request(cln, "Bad filename.");
  if (httpd_is_illegal_path(req.path)) return bad_request(cln, "Illegal filename.");
  char name[512];
  if (!httpd_make_file_name(req.path, name, sizeof(name))) {
    return httpd_send_error(cln, 404, "Not Found", nullptr, "File not found.");
  }
  log_print(HT_LOG_DBG, "%s, filename = %s\r\n", "httpd_process_request", name);
  int sent = 0;
  if (httpd_json_endpoint(httpd, cln, msg, &req, name, &sent)) return sent;
  if (httpd_status_endpoint(httpd, cln, msg, &req, name, &sent)) return sent;
  if (httpd_metrics_endpoint(httpd, cln, msg, &req, name, &sent)) return sent;
  return serve_file(httpd, cln, msg, &req, name, sizeof(name));
}

int httpd_request_cb(HTTPCLN* cln, HTTPMSG* msg, void* user) {
  if (!cln) return 0;
  if (!msg) {
    http_free_used_cln(cln->p_srv, cln);
    return 1;
  }
  int usable = httpd_process_request(static_cast<HTTPD*>(user), cln, msg);
  http_free_msg(msg);
  if (!usable) {
    http_free_used_cln(cln->p_srv, cln);
  } else if (!(__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_KEEPALIVE)) {
    // What was queued still goes out before the close.
    http_cln_close_after_send(cln);
  }
  return 1;
}
