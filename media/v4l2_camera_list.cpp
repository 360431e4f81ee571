// Camera counting, naming and listing of CWVideoCapture.
#include <strings.h>

#include <cstdio>

#include "media/v4l2_enum.h"
#include "media/wvideo_capture.h"

int CWVideoCapture::getDeviceNums() {
  V4L2_CAMERA_INFO cams[V4L2_MAX_CAMERAS];
  return v4l2_list_cameras(v4l2_system(), cams, V4L2_MAX_CAMERAS);
}

int CWVideoCapture::getDeviceIndex(const char* name) {
  if (!name) return 0;
  V4L2_CAMERA_INFO cams[V4L2_MAX_CAMERAS];
  int count = v4l2_list_cameras(v4l2_system(), cams, V4L2_MAX_CAMERAS);
  for (int i = 0; i < count; i++)
    if (strcasecmp(cams[i].name, name) == 0) return i;
  return 0;
}

void CWVideoCapture::listDevice(FILE* out) {
  V4L2_CAMERA_INFO cams[V4L2_MAX_CAMERAS];
  int count = v4l2_list_cameras(v4l2_system(), cams, V4L2_MAX_CAMERAS);
  fputs("\r\nAvailable video capture device : \r\n\r\n", out);
  for (int i = 0; i < count; i++) fprintf(out, "index : %d, name : %s\r\n", i, cams[i].name);
}
