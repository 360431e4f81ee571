// One capture of libframegrab: a monitor area or a window, its own X
// connection and thread. Pictures go out only when the area changed
// (XDamage), when the cursor moved or changed, during the second after a
// start, and once a second as a heartbeat.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "media/framegrab/framegrab.h"
#include "media/x11_grabber.h"

typedef struct _XDisplay Display;
typedef unsigned long XID;
union _XEvent;

class FgSession {
 public:
  static FgSession* createMonitor(const WGC_MONITOR* m);
  static FgSession* createWindow(const WGC_WINDOW* w);
  ~FgSession();
  FgSession(const FgSession&) = delete;
  FgSession& operator=(const FgSession&) = delete;

  void setCallback(wgc_frame_callback cb, void* user);
  int start();

 private:
  FgSession();
  bool openDisplay(const char* name);
  bool setupMonitor(const WGC_MONITOR* m);
  bool setupWindow(const WGC_WINDOW* w);
  void release();

  void wake();
  void run();
  void waitEvents(int64_t timeout_ms);
  void handleEvent(_XEvent* ev);
  bool takeDamage();
  bool pointerMoved();
  bool grabMonitor();
  bool grabWindow();
  bool windowAlive();
  void deliver(bool fresh);
  void notifyGone();

  Display* m_pDisplay;
  XID m_nRoot;
  bool m_bWindow;
  XID m_nWindow;
  XID m_nPixmap;  // the window's off-screen storage (Composite), or 0
  bool m_bComposite;
  bool m_bMapped;
  XID m_nDamage;
  XID m_nRegion;  // damaged parts of the root
  int m_nDamageEvent;
  int m_nFixesEvent;
  int m_nX, m_nY, m_nWidth, m_nHeight;  // monitor area, or window size
  bool m_bCursor;
  int m_nPointerX, m_nPointerY;
  int64_t m_nIntervalMs;
  CX11Grabber m_Grabber;
  bool m_bHavePicture;

  std::mutex m_Lock;  // callback and start
  wgc_frame_callback m_pCallback;
  void* m_pUser;
  std::thread m_Thread;
  std::atomic<bool> m_bRunning;
  std::atomic<bool> m_bEnded;
  std::atomic<int64_t> m_nBurstUntil;  // every picture until then (ms)
  int m_nWakeFd;                       // eventfd that ends a wait
  bool m_bDamagePending;
  bool m_bDirty;
};
