// Hardware decoding: a VAAPI device per decoder, at most two in the process.
#include "media/video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

const int kMaxHWDecoders = 2;
const char kDeviceType[] = "vaapi";

void* g_hw_mutex = sys_os_create_mutex();
// Number of decoders holding a device, guarded by g_hw_mutex. It rises only on full success in
// hwDecoderInit and falls in hwDecoderRelease.
int g_hw_decoder_nums = 0;

void log_available_types() {
  for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
       t = av_hwdevice_iterate_types(t))
    log_print(HT_LOG_INFO, "%s, %s\r\n", "CVideoDecoder::hwDecoderInit", av_hwdevice_get_type_name(t));
}

}  // namespace

int CVideoDecoder::getHWDecoderCount() {
  SysLock lock(g_hw_mutex);
  return g_hw_decoder_nums;
}

// The lock is held from the limit check to the increment, so two decoders starting together cannot
// both take the last slot.
int CVideoDecoder::hwDecoderInit() {
  SysLock lock(g_hw_mutex);
  // 0 here means software without a warning, not that hardware is in use; m_pHWDeviceCtx stays
  // null.
  if (g_hw_decoder_nums >= kMaxHWDecoders) return 0;

  AVHWDeviceType type = av_hwdevice_find_type_by_name(kDeviceType);
  if (type == AV_HWDEVICE_TYPE_NONE) {
    log_print(HT_LOG_WARN, "%s, hwdevice type %s not support\r\n", "CVideoDecoder::hwDecoderInit", kDeviceType);
    log_available_types();
    return -1;
  }
  const AVCodecHWConfig* config = nullptr;
  for (int i = 0;; i++) {
    const AVCodecHWConfig* c = avcodec_get_hw_config(m_pCodec, i);
    if (!c) break;
    // The codec must accept a plain device context for this type, as that is all that is supplied
    // below.
    if ((c->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && c->device_type == type) {
      config = c;
      break;
    }
  }
  if (!config) {
    log_print(HT_LOG_WARN, "%s, decoder %s does not support device type %s\r\n", "CVideoDecoder::hwDecoderInit",
              m_pCodec->name, kDeviceType);
    return -1;
  }
  AVBufferRef* device = nullptr;
  int ret = av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0);
  if (ret < 0) {
    log_print(HT_LOG_ERR, "%s, Failed to create specified HW device, type=%s\r\n", "CVideoDecoder::hwDecoderInit",
              kDeviceType);
    return ret;
  }
  // Two references exist from here: the context's, freed with it, and the decoder's own, dropped
  // in hwDecoderRelease.
  m_pContext->hw_device_ctx = av_buffer_ref(device);
  if (!m_pContext->hw_device_ctx) {
    av_buffer_unref(&device);
    return -1;
  }
  m_nHWPixFmt = config->pix_fmt;
  m_pHWDeviceCtx = device;
  // Lets the static getHWFormat find its decoder; libavcodec passes it only the context.
  m_pContext->opaque = this;
  m_pContext->get_format = [](AVCodecContext* ctx, const AVPixelFormat* fmts) {
    return (AVPixelFormat)getHWFormat(ctx, (const int*)fmts);
  };
  g_hw_decoder_nums++;
  return ret;
}

void CVideoDecoder::hwDecoderRelease() {
  // Decoders without a device never took a slot. The unref nulls the pointer, so a second call
  // changes nothing.
  if (!m_pHWDeviceCtx) return;
  av_buffer_unref(&m_pHWDeviceCtx);
  SysLock lock(g_hw_mutex);
  g_hw_decoder_nums--;
}

// Picks from the codec's offer, a list ended by AV_PIX_FMT_NONE. The device format wins, then
// YUV420P, then the full-range YUVJ formats, then the first entry. If the offer is only YUV420P,
// because the stream does not suit the hardware, that is returned and readFrame hands pictures on
// without a transfer.
int CVideoDecoder::getHWFormat(AVCodecContext* ctx, const int* fmts) {
  if (!fmts || fmts[0] == AV_PIX_FMT_NONE) {
    log_print(HT_LOG_ERR, "%s, Failed to get HW surface format\r\n", "CVideoDecoder::getHWFormat");
    return AV_PIX_FMT_NONE;
  }
  CVideoDecoder* self = (CVideoDecoder*)ctx->opaque;
  for (const int* p = fmts; *p != AV_PIX_FMT_NONE; p++)
    if (self && *p == self->m_nHWPixFmt) return *p;
  for (const int* p = fmts; *p != AV_PIX_FMT_NONE; p++)
    if (*p == AV_PIX_FMT_YUV420P) return *p;
  for (const int* p = fmts; *p != AV_PIX_FMT_NONE; p++)
    if (*p == AV_PIX_FMT_YUVJ420P || *p == AV_PIX_FMT_YUVJ422P) return *p;
  return fmts[0];
}
