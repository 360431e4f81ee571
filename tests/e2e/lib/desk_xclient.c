/* A small X client for the desktop stream tests, driven by lines on stdin
 * (each answered "ok" or "error" on stdout):
 *   window <id> <x> <y> <w> <h> <rrggbb> <title...>   opens a titled window
 *   color <id> <rrggbb>                               repaints a window
 *   close <id>                                        destroys a window
 *   clock <x> <y> <block>                             shows the wall clock
 *   quit
 * The clock is a row of CLOCK_BLOCKS square blocks of <block> pixels on a
 * window of its own, redrawn whenever the millisecond changes: a white and a
 * black block, then the low CLOCK_BITS bits of the wall-clock milliseconds,
 * most significant first, white for 1. A page reads it from the decoded
 * picture and compares it with its own clock. */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_WINDOWS 16
#define CLOCK_BITS 22
#define CLOCK_BLOCKS (CLOCK_BITS + 2)

static Display* dpy;
static Window windows[MAX_WINDOWS];
static Window clock_win;
static GC clock_gc[2];
static int clock_block;
static long last_ms = -1;

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void set_title(Window w, const char* title) {
  Atom name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  XChangeProperty(dpy, w, name, utf8, 8, PropModeReplace, (const unsigned char*)title, (int)strlen(title));
  XStoreName(dpy, w, title);
}

static int open_window(int id, int x, int y, int w, int h, unsigned long color, const char* title) {
  if (id < 0 || id >= MAX_WINDOWS || windows[id] || w <= 0 || h <= 0) return 0;
  XSetWindowAttributes a;
  memset(&a, 0, sizeof(a));
  a.background_pixel = color;
  Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, (unsigned)w, (unsigned)h, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel, &a);
  set_title(win, title);
  XMapRaised(dpy, win);
  XSync(dpy, False);
  windows[id] = win;
  return 1;
}

static int color_window(int id, unsigned long color) {
  if (id < 0 || id >= MAX_WINDOWS || !windows[id]) return 0;
  XSetWindowBackground(dpy, windows[id], color);
  XClearWindow(dpy, windows[id]);
  XSync(dpy, False);
  return 1;
}

static int close_window(int id) {
  if (id < 0 || id >= MAX_WINDOWS || !windows[id]) return 0;
  XDestroyWindow(dpy, windows[id]);
  XSync(dpy, False);
  windows[id] = 0;
  return 1;
}

static int start_clock(int x, int y, int block) {
  if (clock_win || block < 4) return 0;
  XSetWindowAttributes a;
  memset(&a, 0, sizeof(a));
  a.background_pixel = 0;
  a.override_redirect = True;
  clock_block = block;
  clock_win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, (unsigned)(block * CLOCK_BLOCKS), (unsigned)block, 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
  XGCValues v;
  v.foreground = 0x000000;
  clock_gc[0] = XCreateGC(dpy, clock_win, GCForeground, &v);
  v.foreground = 0xFFFFFF;
  clock_gc[1] = XCreateGC(dpy, clock_win, GCForeground, &v);
  XMapRaised(dpy, clock_win);
  XSync(dpy, False);
  return 1;
}

static void draw_clock(void) {
  long ms = now_ms();
  if (!clock_win || ms == last_ms) return;
  last_ms = ms;
  unsigned long value = (unsigned long)ms & ((1ul << CLOCK_BITS) - 1);
  for (int i = 0; i < CLOCK_BLOCKS; i++) {
    int white;
    if (i == 0)
      white = 1;
    else if (i == 1)
      white = 0;
    else
      white = (int)((value >> (CLOCK_BITS - 1 - (i - 2))) & 1);
    XFillRectangle(dpy, clock_win, clock_gc[white], i * clock_block, 0, (unsigned)clock_block,
                   (unsigned)clock_block);
  }
  XFlush(dpy);
}

static int run_line(char* line) {
  char cmd[16];
  int id, x, y, w, h, n = 0;
  unsigned long color;
  if (sscanf(line, "%15s", cmd) != 1) return 0;
  if (!strcmp(cmd, "window") && sscanf(line, "window %d %d %d %d %d %lx %n", &id, &x, &y, &w, &h, &color, &n) == 6 &&
      n > 0)
    return open_window(id, x, y, w, h, color, line + n);
  if (!strcmp(cmd, "color") && sscanf(line, "color %d %lx", &id, &color) == 2) return color_window(id, color);
  if (!strcmp(cmd, "close") && sscanf(line, "close %d", &id) == 1) return close_window(id);
  if (!strcmp(cmd, "clock") && sscanf(line, "clock %d %d %d", &x, &y, &w) == 3) return start_clock(x, y, w);
  return 0;
}

int main(void) {
  dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("ready\n");
  char buf[1024];
  size_t have = 0;
  for (;;) {
    struct pollfd p = {0, POLLIN, 0};
    int r = poll(&p, 1, clock_win ? 1 : 100);
    if (r > 0) {
      ssize_t got = read(0, buf + have, sizeof(buf) - 1 - have);
      if (got <= 0) break;
      have += (size_t)got;
      buf[have] = '\0';
      char* nl;
      while ((nl = strchr(buf, '\n')) != NULL) {
        *nl = '\0';
        if (!strcmp(buf, "quit")) return 0;
        printf(run_line(buf) ? "ok\n" : "error\n");
        size_t used = (size_t)(nl + 1 - buf);
        memmove(buf, nl + 1, have - used + 1);
        have -= used;
      }
      if (have == sizeof(buf) - 1) have = 0;  // an overlong line is dropped
    }
    draw_clock();
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
