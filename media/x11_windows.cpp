#include "media/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <strings.h>

#include <cstring>

namespace {

constexpr long kMaxStacking = 4096;  // windows read from the stacking list
constexpr long kTitleLongs = 256;    // 1024 bytes of title read

enum {
  A_UTF8_STRING,
  A_NET_WM_NAME,
  A_NET_CLIENT_LIST_STACKING,
  A_WM_STATE,
  A_NET_WM_STATE,
  A_NET_WM_STATE_HIDDEN,
  A_NET_WM_WINDOW_TYPE,
  A_TYPE_NORMAL,
  A_TYPE_DIALOG,
  A_TYPE_UTILITY,
  A_TYPE_TOOLBAR,
  A_TYPE_MENU,
  A_TYPE_DROPDOWN_MENU,
  A_TYPE_POPUP_MENU,
  A_TYPE_DOCK,
  A_TYPE_DESKTOP,
  A_TYPE_TOOLTIP,
  A_TYPE_NOTIFICATION,
  A_TYPE_COMBO,
  A_TYPE_DND,
  A_COUNT
};

const char* const kAtomNames[A_COUNT] = {
    "UTF8_STRING",
    "_NET_WM_NAME",
    "_NET_CLIENT_LIST_STACKING",
    "WM_STATE",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
};

struct Atoms {
  Atom a[A_COUNT];
};

bool load_atoms(Display* dpy, Atoms* atoms) {
  return XInternAtoms(dpy, const_cast<char**>(kAtomNames), A_COUNT, False, atoms->a) != 0;
}

// A property read; the data is freed with the object.
struct Property {
  unsigned char* data = nullptr;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  ~Property() {
    if (data) XFree(data);
  }
  bool read(Display* dpy, Window w, Atom name, Atom want, long max_longs) {
    unsigned long after = 0;
    if (XGetWindowProperty(dpy, w, name, 0, max_longs, False, want, &type, &format, &count, &after, &data) !=
        Success)
      data = nullptr;
    return data && count > 0;
  }
};

bool has_wm_state(Display* dpy, const Atoms& at, Window w, long* state) {
  Property p;
  if (!p.read(dpy, w, at.a[A_WM_STATE], at.a[A_WM_STATE], 2) || p.format != 32) return false;
  *state = reinterpret_cast<long*>(p.data)[0];
  return true;
}

// The window inside a manager's frame that carries WM_STATE (two levels).
Window client_of(Display* dpy, const Atoms& at, Window top, int depth) {
  long state = 0;
  if (has_wm_state(dpy, at, top, &state)) return top;
  if (depth == 0) return None;
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, top, &root, &parent, &kids, &n)) return None;
  Window found = None;
  for (unsigned int i = n; i-- > 0 && found == None;) found = client_of(dpy, at, kids[i], depth - 1);
  if (kids) XFree(kids);
  return found;
}

bool is_hidden(Display* dpy, const Atoms& at, Window w) {
  long state = 0;
  if (has_wm_state(dpy, at, w, &state) && state == IconicState) return true;
  Property p;
  if (!p.read(dpy, w, at.a[A_NET_WM_STATE], XA_ATOM, 64) || p.format != 32) return false;
  const Atom* list = reinterpret_cast<const Atom*>(p.data);
  for (unsigned long i = 0; i < p.count; i++)
    if (list[i] == at.a[A_NET_WM_STATE_HIDDEN]) return true;
  return false;
}

// Tool-like types are left out; the first known type decides.
bool is_tool_type(Display* dpy, const Atoms& at, Window w) {
  Property p;
  if (!p.read(dpy, w, at.a[A_NET_WM_WINDOW_TYPE], XA_ATOM, 32) || p.format != 32) return false;
  const Atom* list = reinterpret_cast<const Atom*>(p.data);
  for (unsigned long i = 0; i < p.count; i++) {
    if (list[i] == at.a[A_TYPE_NORMAL] || list[i] == at.a[A_TYPE_DIALOG]) return false;
    for (int t = A_TYPE_UTILITY; t <= A_TYPE_DND; t++)
      if (list[i] == at.a[t]) return true;
  }
  return false;
}

void read_title(Display* dpy, const Atoms& at, Window w, char* out, size_t size) {
  out[0] = '\0';
  {
    Property p;
    if (p.read(dpy, w, at.a[A_NET_WM_NAME], at.a[A_UTF8_STRING], kTitleLongs) && p.format == 8) {
      x11_copy_utf8(out, size, p.data, p.count);
      if (out[0]) return;
    }
  }
  Property p;
  if (!p.read(dpy, w, XA_WM_NAME, AnyPropertyType, kTitleLongs) || p.format != 8) return;
  if (p.type == at.a[A_UTF8_STRING]) {
    x11_copy_utf8(out, size, p.data, p.count);
    return;
  }
  if (p.type != XA_STRING) {
    // COMPOUND_TEXT and the like: let Xlib convert.
    XTextProperty tp;
    tp.value = p.data;
    tp.encoding = p.type;
    tp.format = p.format;
    tp.nitems = p.count;
    char** list = nullptr;
    int n = 0;
    if (Xutf8TextPropertyToTextList(dpy, &tp, &list, &n) >= Success && list && n > 0) {
      x11_copy_utf8(out, size, reinterpret_cast<unsigned char*>(list[0]), strlen(list[0]));
      XFreeStringList(list);
      return;
    }
    if (list) XFreeStringList(list);
  }
  x11_latin1_to_utf8(out, size, p.data, p.count);
}

// Fills info for a window that passes every test.
bool accept(Display* dpy, const Atoms& at, Window top, Window client, X11_WINDOW_INFO* info) {
  XWindowAttributes wa;
  if (top != client) {
    if (!XGetWindowAttributes(dpy, top, &wa) || wa.override_redirect || wa.map_state != IsViewable) return false;
  }
  if (!XGetWindowAttributes(dpy, client, &wa)) return false;
  if (wa.c_class == InputOnly || wa.override_redirect || wa.map_state != IsViewable) return false;
  if (wa.width <= 0 || wa.height <= 0) return false;
  if (is_hidden(dpy, at, client) || is_tool_type(dpy, at, client)) return false;
  read_title(dpy, at, client, info->title, sizeof(info->title));
  if (!info->title[0]) return false;
  info->id = client;
  info->width = wa.width;
  info->height = wa.height;
  return true;
}

// Visits one candidate; returns false when the visitor stops the walk.
bool visit_one(Display* dpy, const Atoms& at, Window top, Window client, x11_window_visitor visit, void* user,
               int* count) {
  X11_WINDOW_INFO info;
  if (!accept(dpy, at, top, client, &info)) return true;
  (*count)++;
  return visit(&info, user);
}

int walk_stacking(Display* dpy, const Atoms& at, x11_window_visitor visit, void* user, bool* had_list) {
  Property p;
  Window root = DefaultRootWindow(dpy);
  *had_list = p.read(dpy, root, at.a[A_NET_CLIENT_LIST_STACKING], XA_WINDOW, kMaxStacking) && p.format == 32;
  int count = 0;
  if (!*had_list) return 0;
  const Window* list = reinterpret_cast<const Window*>(p.data);
  // Bottom to top in the list: walk it backwards.
  for (unsigned long i = p.count; i-- > 0;)
    if (!visit_one(dpy, at, list[i], list[i], visit, user, &count)) break;
  return count;
}

int walk_tree(Display* dpy, const Atoms& at, x11_window_visitor visit, void* user) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n)) return 0;
  int count = 0;
  for (unsigned int i = n; i-- > 0;) {
    Window client = client_of(dpy, at, kids[i], 2);
    if (!visit_one(dpy, at, kids[i], client ? client : kids[i], visit, user, &count)) break;
  }
  if (kids) XFree(kids);
  return count;
}

struct FindCtx {
  const char* wanted;
  X11_WINDOW_INFO* out;
  bool found;
};

bool find_visitor(const X11_WINDOW_INFO* info, void* user) {
  FindCtx* ctx = static_cast<FindCtx*>(user);
  if (!x11_title_matches(info->title, ctx->wanted)) return true;
  *ctx->out = *info;
  ctx->found = true;
  return false;
}

// Length of the longest prefix of at most max bytes that ends on a
// character boundary.
size_t utf8_cut(const unsigned char* s, size_t len, size_t max) {
  if (len <= max) return len;
  size_t n = max;
  while (n > 0 && (s[n] & 0xC0) == 0x80) n--;
  return n;
}

}  // namespace

void x11_copy_utf8(char* out, size_t size, const unsigned char* in, size_t len) {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!in) return;
  const void* nul = memchr(in, 0, len);
  if (nul) len = (size_t)(static_cast<const unsigned char*>(nul) - in);
  size_t n = utf8_cut(in, len, size - 1);
  memcpy(out, in, n);
  out[n] = '\0';
}

void x11_latin1_to_utf8(char* out, size_t size, const unsigned char* in, size_t len) {
  if (!out || size == 0) return;
  size_t o = 0;
  for (size_t i = 0; in && i < len && in[i]; i++) {
    unsigned char c = in[i];
    if (c < 0x80) {
      if (o + 1 > size - 1) break;
      out[o++] = (char)c;
    } else {
      if (o + 2 > size - 1) break;
      out[o++] = (char)(0xC0 | (c >> 6));
      out[o++] = (char)(0x80 | (c & 0x3F));
    }
  }
  out[o] = '\0';
}

bool x11_title_matches(const char* title, const char* wanted) {
  if (!title || !wanted || !title[0]) return false;
  return strncasecmp(title, wanted, strlen(wanted)) == 0;
}

void x11_window_title(Display* dpy, unsigned long window, char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  Atoms at;
  if (!dpy || !load_atoms(dpy, &at)) return;
  read_title(dpy, at, window, out, size);
}

int x11_walk_windows(Display* dpy, x11_window_visitor visit, void* user) {
  Atoms at;
  if (!dpy || !visit || !load_atoms(dpy, &at)) return 0;
  bool had_list = false;
  int n = walk_stacking(dpy, at, visit, user, &had_list);
  if (had_list) return n;
  return walk_tree(dpy, at, visit, user);
}

bool x11_find_window(Display* dpy, const char* wanted, X11_WINDOW_INFO* out) {
  if (!wanted || !out) return false;
  FindCtx ctx = {wanted, out, false};
  x11_walk_windows(dpy, find_visitor, &ctx);
  return ctx.found;
}
