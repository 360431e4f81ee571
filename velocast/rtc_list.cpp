// Listing of capture devices and windows for -l: what the capture objects
// find, with the indices and titles that streamids name.
#include <cstdio>
#include <cstring>

#include "media/waudio_capture.h"
#include "media/wvideo_capture.h"
#include "media/wwindow_capture.h"
#include "velocast/rtc_cmdline.h"

int rtc_print_list(FILE* out, const char* word) {
  if (!strcmp(word, "videodevice")) {
    CWVideoCapture::listDevice(out);
  } else if (!strcmp(word, "audiodevice")) {
    CWAudioCapture::listDevice(out);
  } else if (!strcmp(word, "device")) {
    CWVideoCapture::listDevice(out);
    CWAudioCapture::listDevice(out);
  } else if (!strcmp(word, "window")) {
    CWWindowCapture::listWindow(out);
  } else {
    return 0;
  }
  fflush(out);
  return 1;
}
