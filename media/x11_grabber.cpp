#include "media/x11_grabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

#include "media/x11_display.h"

namespace {

bool is_bgra(const XImage* img) {
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
         img->green_mask == 0xff00 && img->blue_mask == 0xff;
}

Visual* visual_of_depth(Display* dpy, int depth) {
  int screen = DefaultScreen(dpy);
  if (depth == DefaultDepth(dpy, screen)) return DefaultVisual(dpy, screen);
  XVisualInfo vi;
  if (XMatchVisualInfo(dpy, screen, depth, TrueColor, &vi)) return vi.visual;
  return DefaultVisual(dpy, screen);
}

}  // namespace

CX11Grabber::CX11Grabber()
    : m_pDisplay(nullptr),
      m_pImage(nullptr),
      m_pShmInfo(nullptr),
      m_bShm(false),
      m_bAllowShm(true),
      m_nDepth(0),
      m_nCapW(0),
      m_nCapH(0),
      m_nWidth(0),
      m_nHeight(0) {}

CX11Grabber::~CX11Grabber() { close(); }

bool CX11Grabber::open(Display* dpy, int depth, int width, int height, bool allow_shm) {
  close();
  if (!dpy || width <= 0 || height <= 0) return false;
  m_pDisplay = dpy;
  m_nDepth = depth;
  m_bAllowShm = allow_shm && XShmQueryExtension(dpy);
  if (create(width, height)) return true;
  close();
  return false;
}

void CX11Grabber::close() {
  release();
  m_pDisplay = nullptr;
  m_nDepth = 0;
}

void CX11Grabber::release() {
  XShmSegmentInfo* shm = static_cast<XShmSegmentInfo*>(m_pShmInfo);
  if (m_bShm && shm && m_pDisplay && !x11_display_dead(m_pDisplay)) {
    XShmDetach(m_pDisplay, shm);
    XSync(m_pDisplay, False);
  }
  if (shm && shm->shmaddr && shm->shmaddr != (char*)-1) shmdt(shm->shmaddr);
  if (m_pImage) {
    // The segment is not ours to free().
    if (shm && m_pImage->data == shm->shmaddr) m_pImage->data = nullptr;
    XDestroyImage(m_pImage);
    m_pImage = nullptr;
  }
  delete shm;
  m_pShmInfo = nullptr;
  m_bShm = false;
  m_nCapW = m_nCapH = 0;
  m_nWidth = m_nHeight = 0;
}

bool CX11Grabber::create(int width, int height) {
  if (m_bAllowShm && createShm(width, height)) return true;
  // The server could not use our segment (remote, other IPC namespace).
  m_bAllowShm = false;
  return createPlain(width, height);
}

bool CX11Grabber::createShm(int width, int height) {
  Display* dpy = m_pDisplay;
  XShmSegmentInfo* shm = new XShmSegmentInfo();
  m_pShmInfo = shm;
  shm->shmaddr = nullptr;
  m_pImage = XShmCreateImage(dpy, visual_of_depth(dpy, m_nDepth), (unsigned)m_nDepth, ZPixmap, nullptr, shm,
                             (unsigned)width, (unsigned)height);
  if (!m_pImage || !is_bgra(m_pImage)) {
    release();
    return false;
  }
  shm->shmid = shmget(IPC_PRIVATE, (size_t)m_pImage->bytes_per_line * (size_t)height, IPC_CREAT | 0600);
  if (shm->shmid < 0) {
    release();
    return false;
  }
  shm->shmaddr = m_pImage->data = static_cast<char*>(shmat(shm->shmid, nullptr, 0));
  shm->readOnly = False;
  bool attached = shm->shmaddr != (char*)-1 && XShmAttach(dpy, shm);
  if (attached) XSync(dpy, False);
  // Marked for removal now, so the segment goes away with the last detach.
  shmctl(shm->shmid, IPC_RMID, nullptr);
  if (!attached) {
    release();
    return false;
  }
  m_bShm = true;
  m_nCapW = width;
  m_nCapH = height;
  // Attach errors come late: one grab of a scratch pixmap tells.
  Pixmap probe = XCreatePixmap(dpy, DefaultRootWindow(dpy), 1, 1, (unsigned)m_nDepth);
  bool ok = grab(probe, 0, 0, 1, 1);
  XFreePixmap(dpy, probe);
  if (!ok) release();
  return ok;
}

bool CX11Grabber::createPlain(int width, int height) {
  size_t stride = (size_t)width * 4;
  char* buf = static_cast<char*>(calloc((size_t)height, stride));
  if (!buf) return false;
  m_pImage = XCreateImage(m_pDisplay, visual_of_depth(m_pDisplay, m_nDepth), (unsigned)m_nDepth, ZPixmap, 0, buf,
                          (unsigned)width, (unsigned)height, 32, (int)stride);
  if (!m_pImage) {
    free(buf);
    return false;
  }
  if (!is_bgra(m_pImage)) {
    release();
    return false;
  }
  m_nCapW = width;
  m_nCapH = height;
  return true;
}

bool CX11Grabber::grab(XID drawable, int x, int y, int w, int h) {
  if (!m_pDisplay || !m_pImage || w <= 0 || h <= 0 || x11_display_dead(m_pDisplay)) return false;
  if (w > m_nCapW || h > m_nCapH) {
    int nw = w > m_nCapW ? w : m_nCapW;
    int nh = h > m_nCapH ? h : m_nCapH;
    release();
    if (!create(nw, nh)) return false;
  }
  bool ok;
  if (m_bShm) {
    // One picture of w x h in the front of the segment.
    m_pImage->width = w;
    m_pImage->height = h;
    m_pImage->bytes_per_line = w * 4;
    ok = XShmGetImage(m_pDisplay, drawable, m_pImage, x, y, AllPlanes) != 0;
  } else {
    m_pImage->width = w;
    m_pImage->height = h;
    m_pImage->bytes_per_line = w * 4;
    ok = XGetSubImage(m_pDisplay, drawable, x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap, m_pImage, 0, 0) !=
         nullptr;
  }
  if (!ok) return false;
  m_nWidth = w;
  m_nHeight = h;
  return true;
}

uint8_t* CX11Grabber::pixels() const { return m_pImage ? reinterpret_cast<uint8_t*>(m_pImage->data) : nullptr; }

int CX11Grabber::stride() const { return m_pImage ? m_pImage->bytes_per_line : 0; }
