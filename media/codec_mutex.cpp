#include "media/codec_mutex.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "runtime/sys_os.h"

// Created during static initialisation, before any media object exists.
void* g_codec_mutex = sys_os_create_mutex();

int avcodec_thread_open(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options) {
  SysLock lock(g_codec_mutex);
  return avcodec_open2(ctx, codec, options);
}

int avcodec_thread_close(AVCodecContext* ctx) {
  SysLock lock(g_codec_mutex);
  return avcodec_close(ctx);
}
