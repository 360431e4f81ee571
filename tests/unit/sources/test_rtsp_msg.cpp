// RTSP messages and SDP: parsing, header readers, building and serializing,
// the SDP readers, URL splitting and control URL resolution.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/media_types.h"
#include "runtime/sys_buf.h"
#include "sources/rtsp_msg.h"
#include "sources/rtsp_sdp.h"
#include "sources/rtsp_url.h"

namespace {

class RtspMsgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sys_buf_init(16, 8);
    rtsp_msg_buf_init(16);
  }
  void TearDown() override {
    for (RTSP_MSG* m : msgs_) rtsp_free_msg(m);
    EXPECT_EQ(16u, pps_node_count(rtsp_msg_buf_pool()));
  }
  // Parses text as a received message (header block, then body).
  RTSP_MSG* parse(const std::string& text, int* result = nullptr) {
    RTSP_MSG* msg = rtsp_get_msg_buf_size(uint32_t(text.size() + 1));
    msgs_.push_back(msg);
    memcpy(msg->msg_buf, text.data(), text.size());
    msg->msg_buf[text.size()] = '\0';
    size_t hdr = text.find("\r\n\r\n");
    int hdr_len = hdr == std::string::npos ? int(text.size()) : int(hdr + 4);
    int r = rtsp_msg_parse_part1(msg->msg_buf, hdr_len, msg);
    if (result) *result = r;
    if (r > 0 && size_t(hdr_len) < text.size()) {
      rtsp_msg_parse_body(msg->msg_buf + hdr_len, int(text.size()) - hdr_len, msg);
    }
    return msg;
  }
  std::vector<RTSP_MSG*> msgs_;
};

TEST_F(RtspMsgTest, StartLines) {
  struct Case {
    std::string text;
    int ok;
    int type;
    uint32_t code;
  };
  std::string long_key(31, 'A');
  std::vector<Case> cases = {
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", 1, RTSP_MSG_RESPONSE, 200},
      {"rtsp/1.0 401 Unauthorized\r\n\r\n", 1, RTSP_MSG_RESPONSE, 401},
      {"RTSP/1.0 abc OK\r\n\r\n", 0, 0, 0},
      {"RTSP/1.0\r\n\r\n", 0, 0, 0},
      {"OPTIONS rtsp://a/ RTSP/1.0\r\nCSeq: 2\r\n\r\n", 1, RTSP_MSG_REQUEST, RTSP_MT_OPTIONS},
      {"get_parameter * RTSP/1.0\r\n\r\n", 1, RTSP_MSG_REQUEST, RTSP_MT_GET_PARAMETER},
      {"FETCH x RTSP/1.0\r\n\r\n", 1, RTSP_MSG_REQUEST, RTSP_MT_NULL},
      {long_key + " x\r\n\r\n", 0, 0, 0},
      {std::string(30, 'B') + " x\r\n\r\n", 1, RTSP_MSG_REQUEST, RTSP_MT_NULL},
      {"RTSP/1.0 200 OK\r\nNoColonHere\r\n\r\n", 0, 0, 0},
  };
  for (const Case& c : cases) {
    int r = 0;
    RTSP_MSG* m = parse(c.text, &r);
    if (!c.ok) {
      EXPECT_NE(int(c.text.size()), r) << c.text;
      continue;
    }
    EXPECT_EQ(int(c.text.size()), r) << c.text;
    EXPECT_EQ(c.type, m->msg_type) << c.text;
    EXPECT_EQ(c.code, m->msg_sub_type) << c.text;
  }
}

TEST_F(RtspMsgTest, HeaderValuesContinueAfterComma) {
  RTSP_MSG* m = parse("RTSP/1.0 200 OK\r\nPublic: OPTIONS, DESCRIBE,\r\n SETUP, GET_PARAMETER\r\nCSeq: 3\r\n\r\n");
  HDRV* pub = rtsp_get_headline(m, "public");
  ASSERT_NE(nullptr, pub);
  EXPECT_NE(nullptr, strstr(pub->value_string, "SETUP, GET_PARAMETER"));
  char lower[256];
  EXPECT_EQ(1, rtsp_get_headline_string(pub->value_string, lower, sizeof(lower)));
  EXPECT_NE(nullptr, strstr(lower, "get_parameter"));
  EXPECT_EQ(0, rtsp_get_headline_string(std::string(300, 'x').c_str(), lower, sizeof(lower)));
  EXPECT_STREQ("3", rtsp_get_headline(m, "CSEQ")->value_string);
}

TEST_F(RtspMsgTest, SessionHeader) {
  struct Case {
    const char* value;
    const char* id;
    int timeout;
  };
  const Case cases[] = {
      {"ABCDEF;timeout=60", "ABCDEF", 60}, {"ABCDEF;timeout=0", "ABCDEF", 60}, {"ABCDEF; Timeout=5", "ABCDEF", 10},
      {"ABCDEF", "ABCDEF", 33},            {"X1 ;timeout=20", "X1", 20},
  };
  for (const Case& c : cases) {
    RTSP_MSG* m = parse(std::string("RTSP/1.0 200 OK\r\nSession: ") + c.value + "\r\n\r\n");
    char sid[64];
    int timeout = 33;
    ASSERT_EQ(1, rtsp_get_session_info(m, sid, sizeof(sid), &timeout)) << c.value;
    EXPECT_STREQ(c.id, sid) << c.value;
    EXPECT_EQ(c.timeout, timeout) << c.value;
  }
}

TEST_F(RtspMsgTest, TransportHeader) {
  RTSP_MSG* m = parse(
      "RTSP/1.0 200 OK\r\nTransport: RTP/AVP;unicast;client_port=30000-30001;server_port=6970-6971\r\n\r\n");
  EXPECT_EQ(30000, rtsp_get_transport_port(m, "client_port"));
  EXPECT_EQ(6970, rtsp_get_transport_port(m, "server_port"));
  EXPECT_EQ(-1, rtsp_get_transport_port(m, "port"));
  RTSP_MSG* mc = parse("RTSP/1.0 200 OK\r\nTransport: RTP/AVP;multicast;destination=224.3.0.1;port=5000-5001;ttl=16\r\n\r\n");
  char dest[32];
  EXPECT_EQ(1, rtsp_get_transport_param(mc, "destination", dest, sizeof(dest)));
  EXPECT_STREQ("224.3.0.1", dest);
  EXPECT_EQ(5000, rtsp_get_transport_port(mc, "port"));
  RTSP_MSG* il = parse("RTSP/1.0 200 OK\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n\r\n");
  EXPECT_EQ(4, rtsp_get_transport_port(il, "interleaved"));
}

TEST_F(RtspMsgTest, DigestChallengeFinder) {
  RTSP_MSG* m = parse(
      "RTSP/1.0 401 Unauthorized\r\n"
      "WWW-Authenticate: Basic realm=\"cam\"\r\n"
      "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\", algorithm=SHA-512\r\n"
      "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n2\", qop=\"auth,auth-int\"\r\n\r\n");
  DIGEST_INFO d = {};
  ASSERT_EQ(1, rtsp_find_digest_challenge(m, &d));
  EXPECT_STREQ("n2", d.auth_nonce);
  EXPECT_STREQ("auth", d.auth_qop);
  RTSP_MSG* basic = parse("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n");
  DIGEST_INFO b = {};
  EXPECT_EQ(0, rtsp_find_digest_challenge(basic, &b));
}

TEST_F(RtspMsgTest, BuildAndSerialize) {
  RTSP_MSG* m = rtsp_get_msg_buf();
  msgs_.push_back(m);
  ASSERT_EQ(1, rtsp_add_tx_msg_fline(m, "OPTIONS", "%s RTSP/1.0", "rtsp://cam:554/live"));
  ASSERT_EQ(1, rtsp_add_tx_msg_line(m, "CSeq", "%u", 7u));
  ASSERT_EQ(1, rtsp_add_tx_msg_line(m, "User-Agent", "%s", "quillmark rtsp client"));
  // A value that does not fit in the shared 1600 bytes is left out.
  EXPECT_EQ(0, rtsp_add_tx_msg_line(m, "X-Big", "%s", std::string(1700, 'z').c_str()));
  char buf[2048];
  int n = rtsp_msg_serialize(m, buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_EQ("OPTIONS rtsp://cam:554/live RTSP/1.0\r\nCSeq: 7\r\nUser-Agent: quillmark rtsp client\r\n\r\n",
            std::string(buf, size_t(n)));
  EXPECT_EQ(-1, rtsp_msg_serialize(m, buf, 20));
}

TEST_F(RtspMsgTest, MessageStartPrefixes) {
  EXPECT_EQ(1, rtsp_is_msg_start("RTSP/1.0 200", 12));
  EXPECT_EQ(0, rtsp_is_msg_start("RTSP/1.", 7));
  EXPECT_EQ(1, rtsp_is_msg_start_prefix("RTSP/1.", 7));
  EXPECT_EQ(1, rtsp_is_msg_start_prefix("GET_PA", 6));
  EXPECT_EQ(0, rtsp_is_msg_start_prefix("RTSX", 4));
  EXPECT_EQ(0, rtsp_is_msg_start("$\x00\x01", 3));
  EXPECT_EQ(1, rtsp_is_msg_start("TEARDOWN x", 10));
}

const char kSdp[] =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=Session\r\n"
    "a=type:broadcast\r\n"
    "a=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAFdoFB+wFqDAwNSgAAAMACAAAAwD0eLF1,aM48gA==;"
    "profile-level-id=42c015\r\n"
    "a=control:stream=0\r\n"
    "m=audio 5004 RTP/AVP 97\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
    "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1210;sizelength=13;indexlength=3;indexdeltalength=3\r\n"
    "a=control:rtsp://other:554/audio";

TEST_F(RtspMsgTest, SdpSectionsAndCodecs) {
  std::string text = std::string("RTSP/1.0 200 OK\r\nContent-Type: application/sdp\r\nContent-Length: ") +
                     std::to_string(strlen(kSdp)) + "\r\n\r\n" + kSdp;
  RTSP_MSG* m = parse(text);
  EXPECT_EQ(uint32_t(RTSP_CTT_SDP), m->ctt_type);
  EXPECT_EQ(1, rtsp_sdp_is_broadcast(m));
  RTSP_SDP_MEDIA v, a;
  ASSERT_EQ(1, rtsp_sdp_read_media(m, "VIDEO", &v));
  ASSERT_EQ(1, rtsp_sdp_read_media(m, "audio", &a));
  EXPECT_EQ(VIDEO_CODEC_H264, rtsp_sdp_video_codec(&v));
  EXPECT_STREQ("stream=0", v.control);
  EXPECT_STREQ("rtsp://other:554/audio", a.control);  // last line without its line end
  EXPECT_EQ(0, v.port);
  EXPECT_EQ(5004, a.port);
  int rate = 8000, ch = 1, bits = 0;
  EXPECT_EQ(AUDIO_CODEC_AAC, rtsp_sdp_audio_codec(&a, &rate, &ch, &bits));
  EXPECT_EQ(44100, rate);
  EXPECT_EQ(2, ch);
  RTSP_AAC_FMTP aac;
  rtsp_sdp_aac_fmtp(&a, &aac);
  EXPECT_EQ(13, aac.size_length);
  ASSERT_EQ(2, aac.config_len);
  EXPECT_EQ(0x12, aac.config[0]);
  EXPECT_EQ(0x10, aac.config[1]);
  char params[1025], sprop[1000];
  ASSERT_EQ(1, rtsp_sdp_fmtp(&v, "H264", params, sizeof(params)));
  ASSERT_EQ(1, rtsp_sdp_param(params, "sprop-parameter-sets", sprop, sizeof(sprop)));
  EXPECT_STREQ("Z0LAFdoFB+wFqDAwNSgAAAMACAAAAwD0eLF1,aM48gA==", sprop);
  uint8_t unit[100];
  int n = rtsp_b64_unit(sprop + strlen(sprop) - 8, 8, unit, sizeof(unit));
  ASSERT_EQ(8, n);
  EXPECT_EQ(0x68, unit[4]);
}

struct CodecCase {
  const char* m_line;
  const char* rtpmap;
  int video;
  int audio;
  int rate;
  int channels;
  int bits;
};

TEST_F(RtspMsgTest, CodecTable) {
  const CodecCase cases[] = {
      {"m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000", VIDEO_CODEC_H264, 0, 0, 0, 0},
      {"m=video 0 RTP/AVP 26", "", VIDEO_CODEC_JPEG, 0, 0, 0, 0},
      {"m=video 0 RTP/AVP 96", "a=rtpmap:96 MP4V-ES/90000", VIDEO_CODEC_MP4, 0, 0, 0, 0},
      {"m=video 0 RTP/AVP 96", "a=rtpmap:96 h265/90000", VIDEO_CODEC_H265, 0, 0, 0, 0},
      {"m=video 0 RTP/AVP 96", "a=rtpmap:96 VP8/90000", VIDEO_CODEC_NONE, 0, 0, 0, 0},
      {"m=video 0 RTP/SAVP 96", "a=rtpmap:96 H264/90000", VIDEO_CODEC_NONE, 0, 0, 0, 0},
      {"m=audio 0 RTP/AVP 0", "", 0, AUDIO_CODEC_G711U, 8000, 1, 0},
      {"m=audio 0 RTP/AVP 8", "", 0, AUDIO_CODEC_G711A, 8000, 1, 0},
      {"m=audio 0 RTP/AVP 9", "", 0, AUDIO_CODEC_G722, 16000, 1, 0},
      {"m=audio 0 RTP/AVP 97", "a=rtpmap:97 G726-32/8000", 0, AUDIO_CODEC_G726, 8000, 1, 4},
      {"m=audio 0 RTP/AVP 97", "a=rtpmap:97 MPEG4-GENERIC/44100/2", 0, AUDIO_CODEC_AAC, 44100, 2, 0},
      {"m=audio 0 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", 0, AUDIO_CODEC_OPUS, 48000, 2, 0},
      {"m=audio 0 RTP/AVP 98", "a=rtpmap:98 L16/16000", 0, AUDIO_CODEC_NONE, 8000, 1, 0},
      {"m=audio 0 RTP/AVP 96", "a=rtpmap:96 MP4A-LATM/44100/2", 0, AUDIO_CODEC_AAC, 44100, 2, 0},
      // MPEG audio: rate and channels come with the frames unless the rtpmap names the channels.
      {"m=audio 0 RTP/AVP 14", "a=rtpmap:14 MPA/90000/2", 0, AUDIO_CODEC_MPA, 0, 2, 0},
      {"m=audio 0 RTP/AVP 14", "", 0, AUDIO_CODEC_MPA, 0, 0, 0},
  };
  for (const CodecCase& c : cases) {
    std::string sdp = std::string("v=0\r\n") + c.m_line + "\r\n" + (c.rtpmap[0] ? std::string(c.rtpmap) + "\r\n" : "");
    RTSP_MSG* m = parse("RTSP/1.0 200 OK\r\n\r\n" + sdp);
    RTSP_SDP_MEDIA media;
    bool is_video = strncmp(c.m_line, "m=video", 7) == 0;
    ASSERT_EQ(1, rtsp_sdp_read_media(m, is_video ? "video" : "audio", &media)) << c.m_line;
    if (is_video) {
      EXPECT_EQ(c.video, rtsp_sdp_video_codec(&media)) << c.m_line << " " << c.rtpmap;
      continue;
    }
    int rate = 8000, ch = 1, bits = 0;
    EXPECT_EQ(c.audio, rtsp_sdp_audio_codec(&media, &rate, &ch, &bits)) << c.rtpmap;
    EXPECT_EQ(c.rate, rate) << c.rtpmap;
    EXPECT_EQ(c.channels, ch) << c.rtpmap;
    EXPECT_EQ(c.bits, bits) << c.rtpmap;
  }
}

// VLC's MP4A-LATM and others: the AudioSpecificConfig follows the first 15
// bits of the StreamMuxConfig; in-band configuration (cpresent 1, the
// default) and multi-stream muxes cannot be read.
TEST_F(RtspMsgTest, LatmConfigTable) {
  struct Case {
    const char* name;
    const char* fmtp;
    std::vector<uint8_t> asc;
  };
  const Case cases[] = {
      {"VLC's", "a=fmtp:96 profile-level-id=15; object=2; cpresent=0; config=400024203fc0",
       {0x12, 0x10, 0x1f, 0xe0, 0x00}},
      {"48 kHz mono", "a=fmtp:96 cpresent=0;config=40002310", {0x11, 0x88, 0x00}},
      {"in-band configuration", "a=fmtp:96 cpresent=1;config=400024203fc0", {}},
      {"cpresent left out", "a=fmtp:96 config=400024203fc0", {}},
      {"no config", "a=fmtp:96 cpresent=0", {}},
      {"mux version 1", "a=fmtp:96 cpresent=0;config=C00024203fc0", {}},
      {"two programs", "a=fmtp:96 cpresent=0;config=401024203fc0", {}},
      {"too short for a config", "a=fmtp:96 cpresent=0;config=4000", {}},
      {"not hex", "a=fmtp:96 cpresent=0;config=40002x203fc0", {}},
  };
  for (const Case& c : cases) {
    std::string sdp = std::string("v=0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 MP4A-LATM/44100/2\r\n") + c.fmtp +
                      "\r\n";
    RTSP_MSG* m = parse("RTSP/1.0 200 OK\r\n\r\n" + sdp);
    RTSP_SDP_MEDIA media;
    ASSERT_EQ(1, rtsp_sdp_read_media(m, "audio", &media)) << c.name;
    uint8_t asc[64];
    int n = rtsp_sdp_latm_config(&media, asc, sizeof(asc));
    EXPECT_EQ(c.asc, std::vector<uint8_t>(asc, asc + (n > 0 ? n : 0))) << c.name;
  }
}

TEST_F(RtspMsgTest, EncodingNames) {
  const char* sdp =
      "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\nm=audio 0 RTP/AVP 11\r\n";
  RTSP_MSG* m = parse(std::string("RTSP/1.0 200 OK\r\n\r\n") + sdp);
  RTSP_SDP_MEDIA v, a;
  ASSERT_EQ(1, rtsp_sdp_read_media(m, "video", &v));
  ASSERT_EQ(1, rtsp_sdp_read_media(m, "audio", &a));
  char name[32];
  EXPECT_EQ(1, rtsp_sdp_encoding(&v, name, sizeof(name)));
  EXPECT_STREQ("VP8", name);
  EXPECT_EQ(1, rtsp_sdp_encoding(&a, name, sizeof(name)));
  EXPECT_STREQ("payload type 11", name);
}

TEST_F(RtspMsgTest, MLineLimits) {
  RTSP_MSG* m = parse("RTSP/1.0 200 OK\r\n\r\nm=video 1234 RTP/AVP 96 97 98 99 100 101 102 103 104\r\n");
  RTSP_SDP_MEDIA media;
  ASSERT_EQ(1, rtsp_sdp_read_media(m, "video", &media));
  EXPECT_EQ(8, media.pt_count);
  EXPECT_EQ(-1, media.port);
  RTSP_MSG* s = parse("RTSP/1.0 200 OK\r\n\r\nm=video 0 RTP/SAVP 96\r\n");
  ASSERT_EQ(1, rtsp_sdp_read_media(s, "video", &media));
  EXPECT_EQ(0, media.pt_count);
}

TEST_F(RtspMsgTest, FmtpOfThreeDigitPayloadType) {
  RTSP_MSG* m = parse(
      "RTSP/1.0 200 OK\r\n\r\nm=video 0 RTP/AVP 100\r\na=rtpmap:100 MP4V-ES/90000\r\n"
      "a=fmtp:1000 config=FFFF\r\na=fmtp:100 profile-level-id=1;config=000001B001\r\n");
  RTSP_SDP_MEDIA media;
  ASSERT_EQ(1, rtsp_sdp_read_media(m, "video", &media));
  uint8_t cfg[16];
  ASSERT_EQ(5, rtsp_sdp_mpeg4_config(&media, cfg, sizeof(cfg)));
  EXPECT_EQ(0xB0, cfg[3]);
  EXPECT_EQ(-1, rtsp_hex_decode("12G4", cfg, sizeof(cfg)));
  EXPECT_EQ(2, rtsp_hex_decode("abc", cfg, sizeof(cfg)));
  EXPECT_EQ(0xC0, cfg[1]);
}

TEST_F(RtspMsgTest, XDimensionsAndDonl) {
  RTSP_MSG* m = parse(
      "RTSP/1.0 200 OK\r\n\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
      "a=fmtp:96 sprop-max-don-diff=2;sprop-vps=QAEMAf//\r\na=x-dimensions:2560,1440\r\n");
  RTSP_SDP_MEDIA media;
  ASSERT_EQ(1, rtsp_sdp_read_media(m, "video", &media));
  EXPECT_EQ(1, rtsp_sdp_h265_donl(&media));
  int w = 0, h = 0;
  EXPECT_EQ(1, rtsp_sdp_x_dimensions(&media, &w, &h));
  EXPECT_EQ(2560, w);
  EXPECT_EQ(1440, h);
}

TEST(RtspUrl, Split) {
  struct Case {
    const char* url;
    int ok;
    const char* user;
    const char* pass;
    const char* host;
    int port;
    const char* path;
    const char* request;
  };
  const Case cases[] = {
      {"rtsp://user:p%3Ass@cam/live", 1, "user", "p:ss", "cam", 554, "/live", "rtsp://cam:554/live"},
      {"rtsp://[fe80::1]:8554/s", 1, "", "", "fe80::1", 8554, "/s", "rtsp://[fe80::1]:8554/s"},
      {"rtsp://cam", 1, "", "", "cam", 554, "", "rtsp://cam:554/"},
      {"RTSPS://a:b+c@cam:8322?x=1", 1, "a", "b+c", "cam", 8322, "?x=1", "rtsp://cam:8322/?x=1"},
      {"rtsp://onlyuser@cam:99/p@x", 1, "onlyuser", "", "cam", 99, "/p@x", "rtsp://cam:99/p@x"},
      {"rtsp://a@b@cam/x", 1, "a@b", "", "cam", 554, "/x", "rtsp://cam:554/x"},
      {"rtmp://cam/live", 0, "", "", "", 0, "", ""},
      {"rtsp:///live", 0, "", "", "", 0, "", ""},
      {"rtsp://cam:99999/x", 0, "", "", "", 0, "", ""},
      {"cam/live", 0, "", "", "", 0, "", ""},
  };
  for (const Case& c : cases) {
    RTSP_URL u;
    ASSERT_EQ(c.ok, rtsp_parse_url(c.url, &u)) << c.url;
    if (!c.ok) continue;
    EXPECT_STREQ(c.user, u.user) << c.url;
    EXPECT_STREQ(c.pass, u.pass) << c.url;
    EXPECT_STREQ(c.host, u.host) << c.url;
    EXPECT_EQ(c.port, u.port) << c.url;
    EXPECT_STREQ(c.path, u.path) << c.url;
    char req[256];
    ASSERT_EQ(1, rtsp_make_url("rtsp", &u, req, sizeof(req)));
    EXPECT_STREQ(c.request, req) << c.url;
  }
}

TEST(RtspUrl, ControlResolution) {
  struct Case {
    const char* base;
    const char* control;
    const char* want;
  };
  const Case cases[] = {
      {"rtsp://cam:554/live", "trackID=1", "rtsp://cam:554/live/trackID=1"},
      {"rtsp://cam:554/live/", "trackID=1", "rtsp://cam:554/live/trackID=1"},
      {"rtsp://cam:554/live/", "rtsp://other/x", "rtsp://other/x"},
      {"rtsp://cam:554/live/", "*", "rtsp://cam:554/live/"},
      {"rtsp://cam:554/live/", "/abs/track", "rtsp://cam:554/abs/track"},
      {"rtsp://cam:554", "/abs", "rtsp://cam:554/abs"},
  };
  for (const Case& c : cases) {
    char out[256];
    ASSERT_EQ(1, rtsp_resolve_control(c.base, c.control, out, sizeof(out)));
    EXPECT_STREQ(c.want, out) << c.base << " + " << c.control;
  }
  char small[10];
  EXPECT_EQ(0, rtsp_resolve_control("rtsp://cam:554/live", "trackID=1", small, sizeof(small)));
}

}  // namespace
