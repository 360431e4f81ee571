// Reads rectangles of a drawable into one reused buffer of top-down BGRA
// pixels: through a MIT-SHM segment when the server can attach ours, else
// with XGetSubImage into a client buffer. The buffer only grows (never per
// picture). No logging: the frame-grab library uses this too.
#pragma once
#include <cstdint>

typedef struct _XDisplay Display;
typedef struct _XImage XImage;
typedef unsigned long XID;

class CX11Grabber {
 public:
  CX11Grabber();
  ~CX11Grabber();
  CX11Grabber(const CX11Grabber&) = delete;
  CX11Grabber& operator=(const CX11Grabber&) = delete;

  // Prepares pictures of drawables of the given depth (the root's visual is
  // used for the pixel layout) of up to width x height. False when the
  // layout is not 32-bit BGRA or memory is short.
  bool open(Display* dpy, int depth, int width, int height, bool allow_shm = true);
  void close();
  // Grabs w x h at (x, y) of the drawable; grows the buffer when needed.
  bool grab(XID drawable, int x, int y, int w, int h);

  uint8_t* pixels() const;
  int stride() const;
  int width() const { return m_nWidth; }
  int height() const { return m_nHeight; }
  int depth() const { return m_nDepth; }
  bool usesShm() const { return m_bShm; }

 private:
  bool create(int width, int height);
  bool createShm(int width, int height);
  bool createPlain(int width, int height);
  void release();

  Display* m_pDisplay;
  XImage* m_pImage;
  void* m_pShmInfo;  // XShmSegmentInfo, attached while m_bShm
  bool m_bShm;
  bool m_bAllowShm;
  int m_nDepth;
  int m_nCapW, m_nCapH;    // what the buffer holds at most
  int m_nWidth, m_nHeight;  // the last picture
};
