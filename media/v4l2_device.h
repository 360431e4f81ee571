// The narrow door to V4L2 that the camera capture goes through: a device
// (ioctl, mmap, poll, close) and a device system that lists capture nodes
// and opens them. The real system uses /dev/video*; a scripted system
// (media/v4l2_scripted.h) stands in for a camera in tests.
#pragma once
#include <cstddef>
#include <cstdint>

// Test-only: when set, names a scripted-device description that replaces the
// real devices for the whole process (see media/v4l2_scripted.h).
#define V4L2_TEST_ENV "VELOCAST_TEST_V4L2"

constexpr int V4L2_MAX_NODES = 64;
constexpr int V4L2_PATH_SIZE = 64;

class CV4l2Device {
 public:
  virtual ~CV4l2Device() {}
  // 0 on success, -1 with errno set, like ioctl(2).
  virtual int xioctl(unsigned long request, void* arg) = 0;
  // A shared read mapping of a buffer; MAP_FAILED with errno on failure.
  virtual void* xmmap(size_t length, int64_t offset) = 0;
  virtual int xmunmap(void* addr, size_t length) = 0;
  // Waits for a filled buffer: like poll(2) on the node for POLLIN;
  // *revents gets the events that came.
  virtual int xpoll(int timeout_ms, short* revents) = 0;
};

class CV4l2System {
 public:
  virtual ~CV4l2System() {}
  // Paths of the video nodes in device order; returns how many were written.
  virtual int listNodes(char (*paths)[V4L2_PATH_SIZE], int max) = 0;
  // Opens a node (closed by deleting the device), or null with errno set.
  virtual CV4l2Device* openNode(const char* path) = 0;
};

// The system in use: the one a test installed, else the scripted system of
// the V4L2_TEST_ENV description when that variable is set, else the real one.
CV4l2System* v4l2_system();
// Tests install their own system (null restores the default choice). The
// caller keeps ownership and must outlive every use.
void v4l2_set_system(CV4l2System* system);
// The system over /dev/video*.
CV4l2System* v4l2_real_system();
