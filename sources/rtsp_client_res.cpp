// The session's answers: 401, OPTIONS, DESCRIBE, SETUP per channel, PLAY;
// reading the description and preparing the depacketizers.
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/media_types.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/rtsp_client.h"

// Drives the session forward one answer at a time: the handler is picked by m_rua.state, and on
// success it sets the next state and sends the next request, from OPTIONS through DESCRIBE and one
// SETUP per channel with a control URL to PLAY. A handler's 0 becomes -1 here, which the receive
// path passes up as an error. DESCRIBE fills in the channels and codecs that SETUP and the
// depacketizers rely on, and the depacketizers are prepared after the last SETUP, before PLAY is
// sent. A 401 stands outside this order: it notes the challenge and repeats the request of the
// current state.
int CRtspClient::rtsp_dispatch(RTSP_MSG* msg) {
  if (msg->msg_type != RTSP_MSG_RESPONSE) {
    log_print(HT_LOG_WARN, "%s, request %s from the server\r\n", "rtsp_msg_parser", msg->first_line);
    return -1;
  }
  if (msg->msg_sub_type == 401) return rtsp_unauthorized_res(msg) ? 1 : -1;
  // An answer other than 401 clears the count of refusals, so each request gets its full number of
  // authentication tries.
  m_rua.flags &= ~RCUA_401_MASK;
  int ok = 1;
  switch (m_rua.state) {
    case RCUA_OPTIONS:
      ok = rtsp_options_res(msg);
      break;
    case RCUA_DESCRIBE:
      ok = rtsp_describe_res(msg);
      break;
    case RCUA_SETUP_VIDEO:
      ok = rtsp_setup_res(msg, 0);
      break;
    case RCUA_SETUP_AUDIO:
      ok = rtsp_setup_res(msg, 1);
      break;
    case RCUA_PLAY:
      ok = rtsp_play_res(msg);
      break;
    case RCUA_PLAYING:
      // The result is dropped on purpose: ok stays 1, so a keepalive answered with an error status
      // does not end the session.
      rtsp_play_res(msg);  // keepalive answers
      break;
    default:
      break;
  }
  return ok ? 1 : -1;
}

// Builds the request anew from the current state instead of keeping the sent bytes, so it must be
// called before the state moves on. A state without a case here gives 0, which rtsp_dispatch
// reports as -1.
int CRtspClient::resend_current() {
  switch (m_rua.state) {
    case RCUA_OPTIONS:
      return send_request(rcua_build_options());
    case RCUA_DESCRIBE:
      return send_request(rcua_build_describe());
    case RCUA_SETUP_VIDEO:
      return send_request(rcua_build_setup(0));
    case RCUA_SETUP_AUDIO:
      return send_request(rcua_build_setup(1));
    case RCUA_PLAY:
      return send_request(rcua_build_play());
    default:
      return 0;
  }
}

int CRtspClient::rtsp_unauthorized_res(RTSP_MSG* msg) {
  uint32_t count = (m_rua.flags & RCUA_401_MASK) >> RCUA_401_SHIFT;
  bool no_user = m_rua.auth.auth_name[0] == '\0';
  // The count is the number of 401s already answered for this request. The first three find 0, 1
  // and 2 and lead to a resend; the fourth in a row finds 3 and gives up. Without a user name the
  // first 401 is final.
  if (((m_rua.flags & RCUA_F_AUTH) && count >= 3) || no_user) {
    log_print(HT_LOG_ERR, "%s, authentication failed, %s\r\n", "rtsp_unauthorized_res",
              no_user ? "no user name configured" : "the server refuses the credentials");
    notify(RTSP_NOTIFY_AUTH_FAILED);
    return 0;
  }
  m_rua.flags |= RCUA_F_AUTH;
  if (rtsp_find_digest_challenge(msg, &m_rua.auth)) {
    m_rua.flags |= RCUA_F_DIGEST;
    // A digest response covers the request URI, so auth_uri has to follow m_rua.uri, which a
    // Content-Base may have changed since the last challenge.
    snprintf(m_rua.auth.auth_uri, sizeof(m_rua.auth.auth_uri), "%s", m_rua.uri);
  } else {
    m_rua.flags &= ~RCUA_F_DIGEST;
  }
  m_rua.cseq++;
  // Only the counter's bits are replaced; the mask keeps the increment from spilling into
  // neighbouring flags.
  m_rua.flags = (m_rua.flags & ~RCUA_401_MASK) | (((count + 1) << RCUA_401_SHIFT) & RCUA_401_MASK);
  return resend_current();
}

int CRtspClient::rtsp_options_res(RTSP_MSG* msg) {
  if (msg->msg_sub_type != 200) return 0;
  // Cleared first, so that this answer's Public header alone decides whether GET_PARAMETER is
  // offered.
  m_rua.flags &= ~RCUA_F_GET_PARAMETER;
  if (HDRV* pub = rtsp_get_headline(msg, "Public")) {
    char lower[256];
    if (pub->value_string && rtsp_get_headline_string(pub->value_string, lower, sizeof(lower)) &&
        strstr(lower, "get_parameter")) {
      m_rua.flags |= RCUA_F_GET_PARAMETER;
    }
  }
  m_rua.cseq++;
  m_rua.state = RCUA_DESCRIBE;
  return send_request(rcua_build_describe());
}

// Base for relative control URLs: Content-Base, else Content-Location, else
// the request URL.
static void take_base(RTSP_MSG* msg, char* uri, int size) {
  HDRV* base = rtsp_get_headline(msg, "Content-Base");
  if (!base || !base->value_string || !base->value_string[0]) base = rtsp_get_headline(msg, "Content-Location");
  // A value too long for the buffer is ignored, not cut, because a shortened base would give wrong
  // control URLs. With 256 bytes, 255 characters still fit.
  if (base && base->value_string && base->value_string[0] && strlen(base->value_string) < size_t(size)) {
    snprintf(uri, size_t(size), "%s", base->value_string);
  }
}

void CRtspClient::read_description(RTSP_MSG* msg) {
  static const char* const kMedia[2] = {"video", "audio"};
  for (int i = 0; i < 2; i++) {
    RTSP_CHANNEL* ch = &m_rua.channels[i];
    rtsp_sdp_read_media(msg, kMedia[i], &ch->media);
    snprintf(ch->ctl, sizeof(ch->ctl), "%s", ch->media.control);
    // Port 0 leaves server_port unchanged; for multicast, rtsp_setup_channel then picks a port if
    // there is still none.
    if (ch->media.port > 0 && ch->media.port < 65535) ch->server_port = uint16_t(ch->media.port);
  }
  m_rua.video_codec = rtsp_sdp_video_codec(&m_rua.channels[0].media);
  RTSP_SDP_MEDIA* audio = &m_rua.channels[1].media;
  m_rua.audio_codec = rtsp_sdp_audio_codec(audio, &m_rua.sample_rate, &m_rua.audio_channels, &m_rua.g726_bits);
  char enc[32];
  rtsp_sdp_encoding(audio, enc, sizeof(enc));
  // AAC comes in two RTP framings under one codec value, so the encoding name has to tell them
  // apart; the comparison ignores case.
  m_rua.audio_latm = m_rua.audio_codec == AUDIO_CODEC_AAC && strcasecmp(enc, "MP4A-LATM") == 0;
  if (m_rua.audio_latm) {
    int n = rtsp_sdp_latm_config(audio, m_rua.aac_config, sizeof(m_rua.aac_config));
    m_rua.aac_config_len = n;
    // With the codec set to none, rtsp_init_depayloaders allocates no audio buffer and
    // rtp_audio_rx drops the packets.
    if (n <= 0) m_rua.audio_codec = AUDIO_CODEC_NONE;  // configuration in band
  }
  if (m_rua.video_codec == VIDEO_CODEC_JPEG) rtsp_sdp_x_dimensions(&m_rua.channels[0].media, &m_width, &m_height);
  const int codecs[2] = {m_rua.video_codec, m_rua.audio_codec};
  for (int i = 0; i < 2; i++) {
    // Left empty for a usable codec; otherwise it receives the encoding name of the section that
    // cannot be used.
    m_rua.unused[i][0] = '\0';
    if (!codecs[i]) rtsp_sdp_encoding(&m_rua.channels[i].media, m_rua.unused[i], sizeof(m_rua.unused[i]));
  }
}

int CRtspClient::rtsp_describe_res(RTSP_MSG* msg) {
  if (msg->msg_sub_type != 200) return 0;
  rtsp_get_session_info(msg, m_rua.sid, sizeof(m_rua.sid), &m_rua.session_timeout);
  // The base must be in m_rua.uri before the first SETUP is built from the control URLs.
  take_base(msg, m_rua.uri, sizeof(m_rua.uri));
  read_description(msg);
  // Multicast needs both the caller's wish and a description that announces it; otherwise the
  // session goes on with unicast.
  if (m_rua.flags & RCUA_F_MC_REQUESTED) {
    if (rtsp_sdp_is_broadcast(msg)) {
      m_rua.flags |= RCUA_F_MC_USED;
    } else {
      m_rua.flags &= ~RCUA_F_MC_USED;
    }
  }
  m_rua.cseq++;
  for (int i = 0; i < 2; i++) {
    // Starts with the first section that has a control URL, so an audio-only description goes
    // straight to channel 1. rtsp_setup_res continues with the rest.
    if (m_rua.channels[i].ctl[0]) return rtsp_setup_channel(i);
  }
  log_print(HT_LOG_ERR, "%s, no media to set up\r\n", "rtsp_describe_res");
  return 0;
}

int CRtspClient::rtsp_setup_channel(int i) {
  RTSP_CHANNEL* ch = &m_rua.channels[i];
  // Relies on RCUA_SETUP_AUDIO being RCUA_SETUP_VIDEO + 1.
  m_rua.state = uint32_t(RCUA_SETUP_VIDEO + i);
  if (m_rua.flags & RCUA_F_INTERLEAVED) {
    // Asks for an even number for RTP and leaves the next one for RTCP: video gets 0 and 1, audio
    // 2 and 3.
    ch->interleaved = uint16_t(2 * i);
  } else if (m_rua.flags & RCUA_F_MC_USED) {
    if (ch->server_port == 0) ch->server_port = next_udp_port();
    // Members of a group receive on the port the server sends to, so both port fields are the
    // same.
    ch->client_port = ch->server_port;
  } else {
    // The media sockets use the address family of the RTSP connection, or IPv4 when there is no
    // transport.
    int family = m_transport ? m_transport->family() : AF_INET;
    if (!open_udp_pair(i, family)) return 0;
  }
  return send_request(rcua_build_setup(i));
}

int CRtspClient::rtsp_setup_res(RTSP_MSG* msg, int i) {
  RTSP_CHANNEL* ch = &m_rua.channels[i];
  if (msg->msg_sub_type != 200) {
    // Only a plain interleaved session may fall back to UDP; one tunnelled through HTTP or
    // WebSocket fails here. Since the flag is cleared below, a second refusal also ends here and
    // the fallback cannot loop.
    if (!(m_rua.flags & RCUA_F_INTERLEAVED) || (m_rua.flags & (RCUA_F_HTTP_TUNNEL | RCUA_F_WEBSOCKET))) return 0;
    log_print(HT_LOG_WARN, "%s, interleaved transport refused (%u), trying UDP\r\n", "rtsp_setup_res",
              msg->msg_sub_type);
    m_rua.cseq++;
    m_rua.flags &= ~RCUA_F_INTERLEAVED;
    return rtsp_setup_channel(i);
  }
  char base[256];
  base[0] = '\0';
  take_base(msg, base, sizeof(base));
  if (base[0]) snprintf(m_rua.uri, sizeof(m_rua.uri), "%s", base);
  if (!m_rua.sid[0]) rtsp_get_session_info(msg, m_rua.sid, sizeof(m_rua.sid), &m_rua.session_timeout);
  if (!rtsp_get_headline(msg, "Transport")) {
    log_print(HT_LOG_ERR, "%s, no Transport header\r\n", "rtsp_setup_res");
    return 0;
  }
  if (m_rua.flags & RCUA_F_INTERLEAVED) {
    int n = rtsp_get_transport_port(msg, "interleaved");
    // The limit leaves room for RTCP on n + 1, which must fit the frame's one-byte channel: 254
    // gives 255.
    if (n >= 0 && n < 255) ch->interleaved = uint16_t(n);
  } else if (m_rua.flags & RCUA_F_MC_USED) {
    rtsp_get_transport_param(msg, "destination", ch->destination, sizeof(ch->destination));
    int port = rtsp_get_transport_port(msg, "port");
    if (port > 0 && port < 65535) ch->server_port = uint16_t(port);
    ch->client_port = ch->server_port;
    // The multicast sockets are opened only now because the answer may set the group and port.
    // Closing first releases sockets from an earlier SETUP of this channel.
    close_udp_channel(i);
    ch->rtp_fd = rcua_init_mc_connection(ch->client_port, ch->destination);
    if (ch->rtp_fd < 0) return 0;
    ch->rtcp_fd = rcua_init_mc_connection(uint16_t(ch->client_port + 1), ch->destination);
    if (ch->rtcp_fd < 0) {
      log_print(HT_LOG_WARN, "%s, init rtcp multicast connection failed\r\n", "rtsp_setup_res");
    }
  } else {
    int cport = rtsp_get_transport_port(msg, "client_port");
    int sport = rtsp_get_transport_port(msg, "server_port");
    if (sport > 0 && sport < 65535) ch->server_port = uint16_t(sport);
    // A different port is only logged; the sockets stay bound to the pair that was asked for.
    if (cport > 0 && cport != ch->client_port) {
      log_print(HT_LOG_WARN, "%s, server chose client port %d, asked %u\r\n", "rtsp_setup_res", cport,
                unsigned(ch->client_port));
    }
  }
  if (!m_rua.sid[0]) {
    // When the server names no session, two random numbers in hex fill sid, so it is not empty for
    // later requests.
    uint32_t first = uint32_t(rand()), second = uint32_t(rand());
    snprintf(m_rua.sid, sizeof(m_rua.sid), "%x%x", second, first);
  }
  ch->setup = 1;
  m_rua.cseq++;
  // Sets up the next channel with a control URL, if there is one; PLAY has to wait for that
  // channel's answer.
  for (int j = i + 1; j < 2; j++) {
    if (m_rua.channels[j].ctl[0]) return rtsp_setup_channel(j);
  }
  rtsp_init_depayloaders();
  m_rua.state = RCUA_PLAY;
  return send_request(rcua_build_play());
}

void CRtspClient::rtsp_init_depayloaders() {
  RTSP_CHANNEL* v = &m_rua.channels[0];
  RTSP_CHANNEL* a = &m_rua.channels[1];
  // Indexed by video_codec, so the entries must stay in the numeric order of the VIDEO_CODEC_
  // values.
  static const int kVideoKind[] = {RTP_DEPACK_NONE, RTP_DEPACK_H264, RTP_DEPACK_MPEG4, RTP_DEPACK_JPEG,
                                   RTP_DEPACK_H265};
  int vc = m_rua.video_codec;
  if (v->ctl[0] && vc > 0 && vc <= VIDEO_CODEC_H265 && !m_vbuf) {
    m_vbuf = static_cast<uint8_t*>(malloc(RTP_VIDEO_DEPACK_BUF_SIZE));
    if (m_vbuf) {
      // The depacketizer writes behind a reserve at the front of the buffer; the size shrinks by
      // the same amount, so both end at the same byte.
      rtp_codec_depack_init(&m_vdepack, kVideoKind[vc], m_vbuf + RTP_DEPACK_RESERVE,
                            RTP_VIDEO_DEPACK_BUF_SIZE - RTP_DEPACK_RESERVE, on_video_unit, this);
      if (vc == VIDEO_CODEC_JPEG) {
        m_vdepack.jpeg.width = m_width;
        m_vdepack.jpeg.height = m_height;
      }
      if (vc == VIDEO_CODEC_H265) m_vdepack.h265.donl = rtsp_sdp_h265_donl(&v->media);
      if (vc == VIDEO_CODEC_MP4) {
        uint8_t config[512];
        int n = rtsp_sdp_mpeg4_config(&v->media, config, sizeof(config));
        if (n > 0) mpeg4_depack_set_config(&m_vdepack, config, n);
      }
    }
  }
  if (a->ctl[0] && m_rua.audio_codec != AUDIO_CODEC_NONE && !m_abuf) {
    m_abuf = static_cast<uint8_t*>(malloc(RTP_AUDIO_DEPACK_BUF_SIZE));
    if (m_abuf) {
      // PCM serves each audio codec other than AAC and MPA.
      int kind = RTP_DEPACK_PCM;
      if (m_rua.audio_codec == AUDIO_CODEC_AAC) kind = m_rua.audio_latm ? RTP_DEPACK_LATM : RTP_DEPACK_AAC;
      if (m_rua.audio_codec == AUDIO_CODEC_MPA) kind = RTP_DEPACK_MPA;
      rtp_codec_depack_init(&m_adepack, kind, m_abuf + RTP_DEPACK_RESERVE,
                            RTP_AUDIO_DEPACK_BUF_SIZE - RTP_DEPACK_RESERVE, on_audio_unit, this);
    }
  }
  // AAC framing from the fmtp, before the first packet can arrive.
  if (m_rua.audio_codec == AUDIO_CODEC_AAC && !m_rua.audio_latm) {
    RTSP_AAC_FMTP aac;
    rtsp_sdp_aac_fmtp(&a->media, &aac);
    // Must come after rtp_codec_depack_init, which sets up the same m_adepack.
    m_adepack.aac.size_length = aac.size_length;
    m_adepack.aac.index_length = aac.index_length;
    m_adepack.aac.index_delta_length = aac.index_delta_length;
    memcpy(m_rua.aac_config, aac.config, size_t(aac.config_len));
    m_rua.aac_config_len = aac.config_len;
  }
  // The marker is raised before the thread is created, so a repeated call cannot start a second
  // one. The thread lowers it on exit, and a failed start lowers it here.
  if (!(m_rua.flags & RCUA_F_INTERLEAVED) && !marker_set(&m_udp_alive)) {
    marker_put(&m_udp_alive, 1);
    if (!sys_os_create_thread(udp_rx_thread_entry, this)) {
      marker_put(&m_udp_alive, 0);
      log_print(HT_LOG_ERR, "%s, sys_os_create_thread failed!!!\r\n", "rtsp_init_depayloaders");
    }
  }
}

int CRtspClient::rtsp_play_res(RTSP_MSG* msg) {
  if (msg->msg_sub_type != 200) return 0;
  rtsp_get_session_info(msg, nullptr, 0, &m_rua.session_timeout);
  // Keepalive answers stop here with the timeout refreshed; the notification and the parameter
  // sets go out once, on the change to RCUA_PLAYING.
  if (m_rua.state == RCUA_PLAYING) return 1;
  m_rua.state = RCUA_PLAYING;
  m_rua.keepalive_time = sys_os_get_uptime();
  notify(RTSP_NOTIFY_PLAYING);
  if (m_rua.video_codec == VIDEO_CODEC_H264) rtsp_push_h264_params();
  if (m_rua.video_codec == VIDEO_CODEC_H265) rtsp_push_h265_params();
  return 1;
}
