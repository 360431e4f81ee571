// A key frame decoded and coded again as a JPEG, scaled down.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdlib>
#include <cstring>
#include <memory>

#include "media/media_types.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"
#include "runtime/sys_log.h"
#include "velocast/rtc_snapshot.h"

namespace {

// The first picture the decoder hands out, kept by reference.
struct Picture {
  AVFrame* frame = nullptr;
  ~Picture() { av_frame_free(&frame); }
};

void on_picture(AVFrame* frame, void* user) {
  Picture* p = static_cast<Picture*>(user);
  if (p->frame || !frame || frame->width <= 0 || frame->height <= 0) return;
  p->frame = av_frame_clone(frame);
}

struct Jpeg {
  uint8_t* data = nullptr;
  int len = 0;
  ~Jpeg() { free(data); }
};

void on_jpeg(uint8_t* data, int len, int extra, void* user) {
  Jpeg* j = static_cast<Jpeg*>(user);
  if (j->data || !data || len <= 0) return;
  j->data = static_cast<uint8_t*>(malloc((size_t)len));
  if (!j->data) return;
  memcpy(j->data, data, (size_t)len);
  j->len = len;
}

bool decode(const uint8_t* au, int len, Picture* out) {
  CVideoDecoder dec;
  dec.setCallback(on_picture, out);
  if (!dec.init(AV_CODEC_ID_H264, nullptr, 0)) return false;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[(size_t)len + AV_INPUT_BUFFER_PADDING_SIZE]());
  memcpy(copy.get(), au, (size_t)len);
  dec.decode(copy.get(), len, 0);
  if (!out->frame) dec.flush();
  return out->frame != nullptr;
}

}  // namespace

int rtc_snapshot_encode(const uint8_t* au, int au_len, int max_width, uint8_t** jpeg, int* len, int* width,
                        int* height) {
  if (!au || au_len <= 0 || !jpeg || !len || max_width < 16) return 0;
  Picture pic;
  if (!decode(au, au_len, &pic)) {
    log_print(HT_LOG_WARN, "%s, the key frame could not be decoded\r\n", "rtc_snapshot_encode");
    return 0;
  }
  int w = pic.frame->width, h = pic.frame->height;
  int dw = w < max_width ? w : max_width;
  int dh = (int)((int64_t)h * dw / w);
  VideoEncodeParams p = {};
  p.SrcWidth = w;
  p.SrcHeight = h;
  p.SrcPixFmt = pic.frame->format;
  p.DstCodec = VIDEO_CODEC_JPEG;
  p.DstWidth = dw & ~1;
  p.DstHeight = dh & ~1;
  p.DstFramerate = 1;
  if (p.DstWidth < 2 || p.DstHeight < 2) return 0;
  CVideoEncoder enc;
  Jpeg out;
  enc.addCallback(on_jpeg, &out);
  if (!enc.init(&p) || !enc.encode(pic.frame)) return 0;
  if (!out.data) enc.encode(nullptr);
  if (!out.data) return 0;
  *jpeg = out.data;
  *len = out.len;
  out.data = nullptr;
  if (width) *width = p.DstWidth;
  if (height) *height = p.DstHeight;
  return 1;
}
