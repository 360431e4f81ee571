// The stream API's proxy bodies: what is taken, what is refused and why,
// and the object kept in velocast.proxies.json read back the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "velocast/rtc_api_body.h"

namespace {

struct Read {
  int ok;
  RTC_PROXY p;
  std::string reason;
};

Read read(const std::string& body) {
  Read r;
  char reason[160] = "x";
  r.ok = rtc_api_read_proxy(body.data(), (int)body.size(), &r.p, reason, sizeof(reason));
  r.reason = reason;
  return r;
}

TEST(ApiBody, TakesAProxy) {
  Read r = read(R"({"application":"myapp","suffix":"cam-1.x_y~","url":"rtsp://u:p@10.0.0.5:554/s","ondemand":true,
                    "user":"viewer","pass":"pw","transfer":"multicast",
                    "output":{"video":{"codec":"h264","width":1280,"height":720,"framerate":25,"bitrate":2000},
                              "audio":{"codec":"opus","samplerate":48000,"channels":2,"bitrate":64}}})");
  ASSERT_EQ(r.ok, 1) << r.reason;
  EXPECT_STREQ(r.p.key, "myapp/cam-1.x_y~");
  EXPECT_STREQ(r.p.url, "rtsp://u:p@10.0.0.5:554/s");
  EXPECT_STREQ(r.p.user, "viewer");
  EXPECT_STREQ(r.p.pass, "pw");
  EXPECT_EQ(r.p.transfer, RTC_TRANSFER_MULTICAST);
  EXPECT_EQ(r.p.flags, RTC_PROXY_FROM_API | RTC_PROXY_ONDEMAND | RTC_PROXY_HAS_OUTPUT);
  EXPECT_EQ(r.p.output_flags, RTC_OUTPUT_VIDEO | RTC_OUTPUT_AUDIO);
  EXPECT_EQ(r.p.video.width, 1280);
  EXPECT_EQ(r.p.video.framerate, 25.0);
  EXPECT_EQ(r.p.audio.codec, RTC_ACODEC_OPUS);
  EXPECT_EQ(r.p.tls_verify, 1);
  EXPECT_EQ(r.p.gop_cache, -1);

  Read plain = read(R"({"application":"a","suffix":"b","url":"srt://h:9000?streamid=x","ondemand":0})");
  ASSERT_EQ(plain.ok, 1) << plain.reason;
  EXPECT_EQ(plain.p.flags, RTC_PROXY_FROM_API);
  EXPECT_EQ(plain.p.transfer, RTC_TRANSFER_TCP);
}

TEST(ApiBody, RefusesWithAReason) {
  struct Case {
    const char* body;
    const char* reason;  // beginning of the reason
  } cases[] = {
      {"", "no body"},
      {"{", "not JSON"},
      {"[1]", "not a JSON object"},
      {R"({"suffix":"b","url":"rtsp://h/x"})", "application: missing"},
      {R"({"application":"","suffix":"b","url":"rtsp://h/x"})", "application: empty"},
      {R"({"application":7,"suffix":"b","url":"rtsp://h/x"})", "application: not a string"},
      {R"({"application":"a b","suffix":"b","url":"rtsp://h/x"})", "application: letters"},
      {R"({"application":"a","suffix":"b/c","url":"rtsp://h/x"})", "suffix: letters"},
      {R"({"application":"a","suffix":"b?x=1","url":"rtsp://h/x"})", "suffix: letters"},
      {R"({"application":"a","suffix":"videodevice2","url":"rtsp://h/x"})", "suffix: taken by the capture devices"},
      {R"({"application":"a","suffix":"window=x","url":"rtsp://h/x"})", "suffix: letters"},
      {R"({"application":"a","suffix":"b"})", "url: missing"},
      {R"({"application":"a","suffix":"b","url":"file:///etc/passwd"})", "url: no source client"},
      {R"({"application":"a","suffix":"b","url":"rtsp://"})", "url: no host"},
      {R"({"application":"a","suffix":"b","url":"rtsp://h/\u0001"})", "url: control characters"},
      {R"({"application":"a","suffix":"b","url":"rtsp://h/x","transfer":"SCTP"})", "transfer: TCP, UDP or MULTICAST"},
      {R"({"application":"a","suffix":"b","url":"rtsp://h/x","ondemand":"yes"})", "ondemand: not true or false"},
      {R"({"application":"a","suffix":"b","url":"rtsp://h/x","output":3})", "output: not an object"},
      {R"({"application":"a","suffix":"b","url":"rtsp://h/x","output":{"video":{"codec":"VP8"}}})",
       "video codec: H264"},
      {R"({"application":"a","suffix":"b","url":"rtsp://h/x","output":{"video":{"width":-2}}})", "width: not a whole"},
      {R"({"application":"a","suffix":"b","url":"rtsp://h/x","output":{"video":{"width":1.5}}})", "width: not a whole"},
      {R"({"application":"a","suffix":"b","url":"rtsp://h/x","output":{"audio":{"codec":"AAC"}}})",
       "audio codec: PCMA, PCMU or OPUS"},
      {R"({"application":"a","suffix":"b","url":"rtsp://h/x","output":{"audio":{"channels":6}}})", "channels: not"},
  };
  for (const Case& c : cases) {
    Read r = read(c.body);
    EXPECT_EQ(r.ok, 0) << c.body;
    EXPECT_EQ(r.reason.rfind(c.reason, 0), 0u) << c.body << " -> " << r.reason;
  }
  std::string big(RTC_API_BODY_MAX + 1, ' ');
  EXPECT_EQ(read(big).reason, "body too large");
  std::string long_suffix = R"({"application":"a","suffix":")" + std::string(192, 's') + R"(","url":"rtsp://h/x"})";
  EXPECT_EQ(read(long_suffix).reason, "suffix: too long");
}

TEST(ApiBody, KeptObjectReadsBackTheSame) {
  Read r = read(R"({"application":"myapp","suffix":"enc","url":"srt://192.0.2.20:9000?streamid=live/e","ondemand":1,
                    "transfer":"UDP","pass":"s","output":{"video":{"width":640},"audio":{"codec":"PCMA"}}})");
  ASSERT_EQ(r.ok, 1) << r.reason;
  cJSON* kept = rtc_api_proxy_json(&r.p);
  ASSERT_NE(kept, nullptr);
  char* text = cJSON_PrintUnformatted(kept);
  cJSON_Delete(kept);
  Read again = read(text);
  free(text);
  ASSERT_EQ(again.ok, 1) << again.reason;
  EXPECT_STREQ(again.p.key, r.p.key);
  EXPECT_STREQ(again.p.url, r.p.url);
  EXPECT_STREQ(again.p.pass, "s");
  EXPECT_EQ(again.p.flags, r.p.flags);
  EXPECT_EQ(again.p.transfer, RTC_TRANSFER_UDP);
  EXPECT_EQ(again.p.output_flags, r.p.output_flags);
  EXPECT_EQ(again.p.video.width, 640);
  EXPECT_EQ(again.p.audio.codec, RTC_ACODEC_PCMA);
}

}  // namespace
