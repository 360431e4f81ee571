/*
 * Reads a media file packet by packet and hands the data to one registered callback, repeating the
 * file up to a play limit. The constructor opens the file, and each readFrame call then pulls one
 * packet and routes it to video or audio handling. At the end of a pass the file is either opened
 * again or the codecs are flushed and the object stays ended. Stream indexes, the NAL prefix width
 * and the format context belong to one opening and are reset together by closeInput.
 */
#include "media/file_demux.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "media/audio_decoder.h"
#include "media/audio_encoder.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"
#include "runtime/sys_log.h"

namespace {

// Only plain relative paths inside the working folder: no absolute path, no
// ".." step and no protocol prefix reach libavformat.
bool path_is_safe(const char* path) {
  if (!path || !path[0] || path[0] == '/') return false;
  const char* p = path;
  while (*p) {
    const char* seg_end = strchr(p, '/');
    size_t seg_len = seg_end ? (size_t)(seg_end - p) : strlen(p);
    // Only a segment that is exactly two dots is refused: "a/../b" fails at its second segment,
    // while "a..b" passes.
    if (seg_len == 2 && p[0] == '.' && p[1] == '.') return false;
    if (!seg_end) break;
    p = seg_end + 1;
  }
  return true;
}

// A zero denominator gives 0.0, which getFramerate rejects as out of range.
double rate_of(AVRational r) { return r.den > 0 ? av_q2d(r) : 0.0; }

}  // namespace

CFileDemux::CFileDemux(const char* path, int loop_nums)
    : m_szPath(),
      m_nAudioIndex(-1),
      m_nVideoIndex(-1),
      m_nNalLength(0),
      m_pFormatContext(nullptr),
      m_pVideoDecoder(nullptr),
      m_pAudioDecoder(nullptr),
      m_pVideoEncoder(nullptr),
      m_pAudioEncoder(nullptr),
      m_bFirst(true),
      m_bVideoReady(false),
      m_bAudioPass(false),
      m_bEnded(false),
      m_pCallback(nullptr),
      m_pUserdata(nullptr),
      m_nPlayCount(0),
      m_nPlayLimit(loop_nums),
      m_pPacket(av_packet_alloc()),
      m_pScratch(nullptr),
      m_nScratchSize(0) {
  // The path is copied because readFrame opens it again for each further pass. A null path leaves
  // the buffer empty, which open refuses.
  if (path) snprintf(m_szPath, sizeof(m_szPath), "%s", path);
  // The result is not reported; after a failure there is no format context and readFrame returns
  // false.
  open(m_szPath);
}

CFileDemux::~CFileDemux() {
  // What the codecs still hold goes nowhere: the consumer may be gone.
  m_pCallback = nullptr;
  delete m_pVideoDecoder;
  delete m_pAudioDecoder;
  delete m_pVideoEncoder;
  delete m_pAudioEncoder;
  closeInput();
  av_packet_free(&m_pPacket);
  av_freep(&m_pScratch);
}

void CFileDemux::closeInput() {
  if (m_pFormatContext) avformat_close_input(&m_pFormatContext);
  m_nAudioIndex = -1;
  m_nVideoIndex = -1;
  m_nNalLength = 0;
}

bool CFileDemux::open(const char* path) {
  // Dropping the old input first is what makes a repeated pass start from the beginning with fresh
  // stream indexes.
  closeInput();
  if (!m_pPacket) return false;
  if (!path_is_safe(path)) {
    log_print(HT_LOG_ERR, "avformat_open_input failed, %s\r\n", path ? path : "");
    return false;
  }
  char url[FILE_DEMUX_PATH_LEN + 8];
  // With the explicit prefix, a colon in the name is not taken for a protocol. The 8 extra bytes
  // make room for its 5 characters.
  snprintf(url, sizeof(url), "file:%s", path);
  AVDictionary* opts = nullptr;
  // The whitelist also covers inputs the demuxer opens by itself, such as the entries of a
  // playlist.
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  int ret = avformat_open_input(&m_pFormatContext, url, nullptr, &opts);
  // libavformat leaves the options it did not use in opts, so it has to be freed on success and
  // failure alike.
  av_dict_free(&opts);
  if (ret < 0) {
    log_print(HT_LOG_ERR, "avformat_open_input failed, %s\r\n", path);
    m_pFormatContext = nullptr;
    return false;
  }
  // The result is ignored: if probing fails, the streams are used with what the file header told.
  avformat_find_stream_info(m_pFormatContext, nullptr);

  for (unsigned i = 0; i < m_pFormatContext->nb_streams; i++) {
    AVStream* st = m_pFormatContext->streams[i];
    // Cover art appears as a video stream with this flag; without the test a music file would seem
    // to have video. When there are several streams of a kind, the last one wins.
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
      m_nVideoIndex = (int)i;
    else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
      m_nAudioIndex = (int)i;
  }
  if (m_nVideoIndex < 0) return true;
  if (!prepareAnnexB()) {
    closeInput();
    return false;
  }
  return true;
}

// Length-prefixed H.264/H.265 (avcC/hvcC): note the prefix width and turn
// the stream's extradata into Annex B parameter sets with the matching
// bitstream filter (which never filters a packet).
bool CFileDemux::prepareAnnexB() {
  AVCodecParameters* par = m_pFormatContext->streams[m_nVideoIndex]->codecpar;
  const uint8_t* ex = par->extradata;
  int ex_len = par->extradata_size;
  if (!ex || ex_len < 9) return true;
  const char* filter_name = nullptr;
  if (par->codec_id == AV_CODEC_ID_H264) {
    // avcC data starts with version 1, whereas Annex B starts with a zero byte and needs no
    // conversion.
    if (ex[0] != 1) return true;
    // The low two bits hold the prefix width less one: 0xFF gives 4.
    m_nNalLength = (ex[4] & 3) + 1;
    filter_name = "h264_mp4toannexb";
  } else if (par->codec_id == AV_CODEC_ID_HEVC) {
    // A start code of three or four bytes means the parameter sets are in Annex B form already.
    if (ex[0] == 0 && ex[1] == 0 && ex[2] <= 1) return true;
    m_nNalLength = 4;
    filter_name = "hevc_mp4toannexb";
  } else {
    return true;
  }
  const AVBitStreamFilter* filter = av_bsf_get_by_name(filter_name);
  if (!filter) return true;
  AVBSFContext* bsf = nullptr;
  // Initialising the filter is what converts the extradata. The last copy replaces the buffer that
  // ex points to, so ex must not be read after it.
  bool ok = av_bsf_alloc(filter, &bsf) >= 0 && avcodec_parameters_copy(bsf->par_in, par) >= 0 &&
            av_bsf_init(bsf) >= 0 && avcodec_parameters_copy(par, bsf->par_out) >= 0;
  av_bsf_free(&bsf);
  if (!ok) log_print(HT_LOG_ERR, "%s, %s failed\r\n", "CFileDemux::open", filter_name);
  return ok;
}

void CFileDemux::setCallback(FileDataCallback cb, void* user) {
  m_pCallback = cb;
  m_pUserdata = user;
}

void CFileDemux::output(uint8_t* data, int len, int type, int samples) {
  if (m_pCallback) m_pCallback(data, len, type, samples, 1, m_pUserdata);
}

// The buffer is reused and only grows, so a later call may overwrite or move what an earlier one
// returned. Old contents are not kept, and null means memory is short.
uint8_t* CFileDemux::scratch(int size) {
  av_fast_malloc(&m_pScratch, &m_nScratchSize, (size_t)size);
  if (!m_pScratch) m_nScratchSize = 0;
  return m_pScratch;
}

bool CFileDemux::readFrame() {
  if (m_bEnded || !m_pFormatContext || !m_pPacket) return false;
  int ret = av_read_frame(m_pFormatContext, m_pPacket);
  // Some demuxers report another error when the data runs out, so the end of the underlying file
  // counts as the end of the pass too.
  if (ret == AVERROR_EOF || (ret < 0 && m_pFormatContext->pb && avio_feof(m_pFormatContext->pb))) {
    m_nPlayCount++;
    // With a limit of 3 the file is reopened after passes 1 and 2 and finished after pass 3;
    // limits of 1 or less play once. A successful reopening returns true although no packet was
    // delivered.
    if (m_nPlayCount < m_nPlayLimit) return open(m_szPath);
    finish();
    return false;
  }
  if (ret < 0) {
    log_print(HT_LOG_ERR, "%s, av_read_frame failed, ret=%d\r\n", "CFileDemux::readFrame", ret);
    // m_bEnded stays false here, so the next call tries to read again.
    return false;
  }
  AVStream* st = m_pFormatContext->streams[m_pPacket->stream_index];
  int64_t ts = m_pPacket->dts != AV_NOPTS_VALUE ? m_pPacket->dts : m_pPacket->pts;
  // Timestamps are made relative to the stream's start, still in its own time base: a start of
  // 1800 turns 5400 into 3600. If the packet has neither dts nor pts, ts stays AV_NOPTS_VALUE.
  if (ts != AV_NOPTS_VALUE && st->start_time != AV_NOPTS_VALUE) ts -= st->start_time;
  if (m_pPacket->stream_index == m_nVideoIndex && m_bVideoReady)
    deliverVideo(m_pPacket, ts);
  else if (m_pPacket->stream_index == m_nAudioIndex)
    handleAudio(m_pPacket);
  // The one packet is used for every read, so its data must be released before the next.
  av_packet_unref(m_pPacket);
  return true;
}

// Last pass over: the pictures and sound still inside the decoders and the
// video encoder reach the consumer while it is there.
void CFileDemux::finish() {
  m_bEnded = true;
  // The decoder is flushed before the encoder is drained, so that pictures it still held can pass
  // through the encoder as well.
  if (m_pVideoDecoder) m_pVideoDecoder->flush();
  if (m_pVideoEncoder) m_pVideoEncoder->encode(nullptr);
  if (m_pAudioDecoder) m_pAudioDecoder->flush();
}

int CFileDemux::getVideoCodec() const {
  // This test must come first: without a video stream the index is -1 and cannot be used on
  // streams.
  if (!hasVideo()) return 0;
  return media_video_codec_num(m_pFormatContext->streams[m_nVideoIndex]->codecpar->codec_id);
}

int CFileDemux::getWidth() const { return hasVideo() ? m_pFormatContext->streams[m_nVideoIndex]->codecpar->width : 0; }

int CFileDemux::getHeight() const {
  return hasVideo() ? m_pFormatContext->streams[m_nVideoIndex]->codecpar->height : 0;
}

double CFileDemux::getFramerate() const {
  if (!hasVideo()) return 0.0;
  AVStream* st = m_pFormatContext->streams[m_nVideoIndex];
  double fps = rate_of(st->avg_frame_rate);
  // The average rate is preferred, then the stream's base rate, then 25. An average of 30000/1001
  // is taken as 29.97, but a stream giving 120 for both ends up at 25.
  if (fps < 1.0 || fps > 60.0) fps = rate_of(st->r_frame_rate);
  if (fps < 1.0 || fps > 60.0) fps = 25.0;
  return fps;
}

int CFileDemux::getAudioCodec() const {
  if (!hasAudio()) return 0;
  return media_audio_codec_num(m_pFormatContext->streams[m_nAudioIndex]->codecpar->codec_id);
}

int CFileDemux::getSamplerate() const {
  return hasAudio() ? m_pFormatContext->streams[m_nAudioIndex]->codecpar->sample_rate : 0;
}

int CFileDemux::getChannels() const {
  // nb_channels is set even when the layout does not name its speakers.
  return hasAudio() ? m_pFormatContext->streams[m_nAudioIndex]->codecpar->ch_layout.nb_channels : 0;
}
