/*
 * Turns the text of an SDP offer into an SDP_OFFER, or refuses it with a reason. sdp_read_offer
 * cuts the text into lines and read_line hands each to the code for its kind, while Reader holds
 * the open section and the session-level values. An m= line closes the section before it, which is
 * when the gathered rtcp-fb lines reach the codecs and the rejected flag is set. settle_transport
 * has to run after the last section is closed, because it passes over rejected sections when it
 * picks the ICE and DTLS values.
 */
#include "webrtc/sdp_offer_read.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "webrtc/sdp_offer_codec.h"

namespace {

enum { kMaxBundle = SDP_OFFER_MAX_SECTIONS * 2, kMaxRepair = 8 };

// Working state of one read. cur points into out->sections, a fixed array, so it stays valid while
// sections are added. fb and the repair list are cleared at each m= line, while the session_
// fields and the bundle list last for the whole text. The number of bundle entries in use is
// out->bundle_count.
struct Reader {
  SDP_OFFER* out;
  SDP_MEDIA* cur;  // the section being read, null at session level
  SDP_FB_LIST fb;
  int too_many;  // more m= lines than sections
  int bundle_seen;
  char bundle[kMaxBundle][SDP_OFFER_MID_SIZE];
  int repair_count;
  uint32_t repair[kMaxRepair];  // repair SSRCs of the current section
  uint32_t first_ssrc;          // first SSRC line of the section
  char session_ufrag[SDP_OFFER_CRED_SIZE];
  char session_pwd[SDP_OFFER_CRED_SIZE];
  char session_fp[SDP_OFFER_FP_SIZE];
  int session_setup;
};

bool starts(const char* line, const char* prefix) { return strncmp(line, prefix, strlen(prefix)) == 0; }

void copy_cut(char* dst, size_t size, const char* src) {
  size_t n = strlen(src);
  if (n >= size) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Decimal 32-bit number at p ended by a blank or the end; its end in *end.
bool read_u32(const char* p, uint32_t* v, const char** end) {
  uint64_t x = 0;
  const char* q = p;
  for (; *q >= '0' && *q <= '9'; q++) {
    x = x * 10 + uint64_t(*q - '0');
    // The 64-bit sum is tested after each digit, so 4294967296 is refused instead of wrapping to
    // 0.
    if (x > 0xFFFFFFFFull) return false;
  }
  if (q == p || (*q != '\0' && *q != ' ')) return false;
  *v = uint32_t(x);
  *end = q;
  return true;
}

int kind_of(const char* media, size_t n) {
  if (n == 5 && strncmp(media, "audio", 5) == 0) return SDP_KIND_AUDIO;
  if (n == 5 && strncmp(media, "video", 5) == 0) return SDP_KIND_VIDEO;
  if (n == 11 && strncmp(media, "application", 11) == 0) return SDP_KIND_APPLICATION;
  return SDP_KIND_OTHER;
}

int setup_of(const char* v) {
  if (strcmp(v, "actpass") == 0) return SDP_SETUP_ACTPASS;
  if (strcmp(v, "active") == 0) return SDP_SETUP_ACTIVE;
  if (strcmp(v, "passive") == 0) return SDP_SETUP_PASSIVE;
  return SDP_SETUP_NONE;
}

void end_section(Reader* r) {
  if (!r->cur) return;
  sdp_codec_apply_fb(r->cur, &r->fb);
  // Decided only now because a=bundle-only comes after the m= line: port 0 with it is a live
  // section, port 0 without it a rejected one.
  r->cur->rejected = r->cur->port == 0 && !r->cur->bundle_only;
  r->cur = nullptr;
}

// "m=<media> <port>[/<n>] <proto> <fmt> ...".
void media_line(Reader* r, const char* v) {
  // Must come before fb is cleared, as it applies that list to the section being left. It also
  // sets cur to null, so an excess m= line leaves no section open.
  end_section(r);
  memset(&r->fb, 0, sizeof(r->fb));
  r->repair_count = 0;
  r->first_ssrc = 0;
  if (r->out->section_count >= SDP_OFFER_MAX_SECTIONS) {
    r->too_many = 1;
    return;
  }
  SDP_MEDIA* s = &r->out->sections[r->out->section_count++];
  memset(s, 0, sizeof(*s));
  r->cur = s;
  // For "video 9 UDP/TLS/RTP/SAVPF 96 97" the port is 9, first_fmt is "96" and the codec reader
  // gets "96 97". A line that ends early leaves the remaining fields zero.
  const char* sp = strchr(v, ' ');
  size_t mlen = sp ? size_t(sp - v) : strlen(v);
  s->kind = kind_of(v, mlen);
  if (mlen >= sizeof(s->media)) mlen = sizeof(s->media) - 1;
  memcpy(s->media, v, mlen);
  s->media[mlen] = '\0';
  if (!sp) return;
  // atoi stops at a slash, so "9/2" gives 9. A port out of range becomes 0 and so counts as
  // rejected unless the section is bundle-only.
  s->port = atoi(sp + 1);
  if (s->port < 0 || s->port > 65535) s->port = 0;
  const char* proto = strchr(sp + 1, ' ');
  if (!proto) return;
  proto++;
  const char* fmts = strchr(proto, ' ');
  size_t plen = fmts ? size_t(fmts - proto) : strlen(proto);
  if (plen >= sizeof(s->proto)) plen = sizeof(s->proto) - 1;
  memcpy(s->proto, proto, plen);
  s->proto[plen] = '\0';
  s->secure = strstr(s->proto, "SAVP") != nullptr || strcmp(s->proto, "UDP/DTLS/SCTP") == 0 ||
              strcmp(s->proto, "DTLS/SCTP") == 0;
  if (!fmts) return;
  copy_cut(s->first_fmt, sizeof(s->first_fmt), fmts + 1);
  s->first_fmt[strcspn(s->first_fmt, " ")] = '\0';
  if (s->kind != SDP_KIND_APPLICATION) sdp_codec_formats(s, fmts + 1);
}

void bundle_line(Reader* r, const char* v) {
  if (r->bundle_seen) return;  // one transport: the first group
  r->bundle_seen = 1;
  while (*v) {
    while (*v == ' ') v++;
    size_t n = strcspn(v, " ");
    if (n == 0) break;
    // A mid too long for the table is skipped whole, since a cut one could equal another section's
    // mid.
    if (n < SDP_OFFER_MID_SIZE && r->out->bundle_count < kMaxBundle) {
      memcpy(r->bundle[r->out->bundle_count], v, n);
      r->bundle[r->out->bundle_count][n] = '\0';
      r->out->bundle_count++;
    }
    v += n;
  }
}

bool is_repair(const Reader* r, uint32_t ssrc) {
  for (int i = 0; i < r->repair_count; i++)
    if (r->repair[i] == ssrc) return true;
  return false;
}

// "FID <media> <repair>..." (and FEC forms): the primary stays the media SSRC.
void ssrc_group(Reader* r, const char* v) {
  bool fid = starts(v, "FID ");
  if (!fid && !starts(v, "FEC-FR ") && !starts(v, "FEC ")) return;
  const char* p = strchr(v, ' ');
  uint32_t primary, ssrc;
  const char* end;
  if (!p || !read_u32(p + 1, &primary, &end)) return;
  for (p = end; *p == ' ' && read_u32(p + 1, &ssrc, &end); p = end) {
    if (r->repair_count < kMaxRepair) r->repair[r->repair_count++] = ssrc;
    // Only FID names a retransmission stream, and the first one stays; FEC partners are just
    // remembered as repairs.
    if (fid && !r->cur->rtx_ssrc) r->cur->rtx_ssrc = ssrc;
  }
  if (fid && !r->cur->ssrc) r->cur->ssrc = primary;
  // The ssrc lines may come before the group: with "a=ssrc:2222" first and then "FID 1111 2222",
  // ssrc holds 2222 until it is replaced by 1111 here.
  if (is_repair(r, r->cur->ssrc)) r->cur->ssrc = primary;
}

void ssrc_line(Reader* r, const char* v) {
  uint32_t ssrc;
  const char* end;
  if (!read_u32(v, &ssrc, &end)) return;
  SDP_MEDIA* s = r->cur;
  if (!r->first_ssrc) r->first_ssrc = ssrc;
  if (!s->ssrc && !is_repair(r, ssrc)) s->ssrc = ssrc;
  // Only the media SSRC's msid counts, and only while none is known. An a=msid line overwrites it,
  // so that line wins in either order.
  if (ssrc == s->ssrc && !s->msid[0] && starts(end, " msid:")) copy_cut(s->msid, sizeof(s->msid), end + 6);
}

void extmap_line(SDP_MEDIA* s, const char* v) {
  if (s->extmap_count >= SDP_OFFER_MAX_EXTMAP) return;
  // atoi stops at a direction suffix, so "3/sendonly" gives id 3. The URI is the word after the
  // first blank, and attributes behind it are cut off.
  int id = atoi(v);
  const char* sp = strchr(v, ' ');
  if (id < 1 || id > 255 || !sp) return;
  SDP_EXTMAP* e = &s->extmaps[s->extmap_count++];
  e->id = id;
  copy_cut(e->uri, sizeof(e->uri), sp + 1);
  e->uri[strcspn(e->uri, " ")] = '\0';
}

// Lines that name the transport, at either level.
bool transport_line(Reader* r, const char* line) {
  // Null at session level, where the values wait in Reader until settle_transport spreads them. A
  // repeated line at the same level replaces the earlier value.
  SDP_MEDIA* s = r->cur;
  if (starts(line, "a=ice-ufrag:")) {
    copy_cut(s ? s->ice_ufrag : r->session_ufrag, SDP_OFFER_CRED_SIZE, line + 12);
  } else if (starts(line, "a=ice-pwd:")) {
    copy_cut(s ? s->ice_pwd : r->session_pwd, SDP_OFFER_CRED_SIZE, line + 10);
  } else if (strncasecmp(line, "a=fingerprint:sha-256 ", 22) == 0) {
    copy_cut(s ? s->fingerprint : r->session_fp, SDP_OFFER_FP_SIZE, line + 22);
  } else if (starts(line, "a=setup:")) {
    int setup = setup_of(line + 8);
    if (s) s->setup = setup;
    else r->session_setup = setup;
  } else if (starts(line, "a=candidate:")) {
    if (s) s->candidate_count++;
    r->out->candidate_count++;
  } else if (strcmp(line, "a=ice-lite") == 0) {
    r->out->ice_lite = 1;
  } else {
    return false;
  }
  return true;
}

void section_line(Reader* r, const char* line) {
  SDP_MEDIA* s = r->cur;
  if (starts(line, "a=mid:")) copy_cut(s->mid, sizeof(s->mid), line + 6);
  else if (strcmp(line, "a=sendrecv") == 0) s->direction = SDP_DIR_SENDRECV;
  else if (strcmp(line, "a=sendonly") == 0) s->direction = SDP_DIR_SENDONLY;
  else if (strcmp(line, "a=recvonly") == 0) s->direction = SDP_DIR_RECVONLY;
  else if (strcmp(line, "a=inactive") == 0) s->direction = SDP_DIR_INACTIVE;
  else if (strcmp(line, "a=rtcp-mux") == 0) s->rtcp_mux = 1;
  else if (strcmp(line, "a=rtcp-rsize") == 0) s->rtcp_rsize = 1;
  else if (strcmp(line, "a=bundle-only") == 0) s->bundle_only = 1;
  else if (starts(line, "a=rtpmap:")) sdp_codec_rtpmap(s, line + 9);
  else if (starts(line, "a=fmtp:")) sdp_codec_fmtp(s, line + 7);
  else if (starts(line, "a=rtcp-fb:")) sdp_codec_rtcp_fb(&r->fb, line + 10);
  else if (starts(line, "a=extmap:")) extmap_line(s, line + 9);
  else if (starts(line, "a=ssrc-group:")) ssrc_group(r, line + 13);
  else if (starts(line, "a=ssrc:")) ssrc_line(r, line + 7);
  else if (starts(line, "a=msid:")) copy_cut(s->msid, sizeof(s->msid), line + 7);
}

void read_line(Reader* r, const char* line) {
  if (starts(line, "m=")) {
    media_line(r, line + 2);
    return;
  }
  // After an excess m= line cur is null, so without this test that section's transport lines would
  // be taken for session-level ones.
  if (r->too_many) return;
  if (!r->cur && starts(line, "a=group:BUNDLE")) {
    bundle_line(r, line + 14);
    return;
  }
  if (transport_line(r, line) || !r->cur) return;
  section_line(r, line);
}

bool in_bundle(const Reader* r, const char* mid) {
  if (!mid[0]) return false;
  for (int i = 0; i < r->out->bundle_count; i++)
    if (strcmp(r->bundle[i], mid) == 0) return true;
  return false;
}

// The one transport: session-level values, or those of the first section
// that carries them (the BUNDLE tag when there is a group).
void settle_transport(Reader* r) {
  SDP_OFFER* o = r->out;
  copy_cut(o->ice_ufrag, sizeof(o->ice_ufrag), r->session_ufrag);
  copy_cut(o->ice_pwd, sizeof(o->ice_pwd), r->session_pwd);
  copy_cut(o->fingerprint, sizeof(o->fingerprint), r->session_fp);
  o->setup = r->session_setup;
  // Session values go down to the sections that lack their own. This has to precede the second
  // loop, or a value the offer takes from one section would spread to the others.
  for (int i = 0; i < o->section_count; i++) {
    SDP_MEDIA* s = &o->sections[i];
    s->in_bundle = in_bundle(r, s->mid);
    if (!s->ice_ufrag[0]) copy_cut(s->ice_ufrag, sizeof(s->ice_ufrag), o->ice_ufrag);
    if (!s->ice_pwd[0]) copy_cut(s->ice_pwd, sizeof(s->ice_pwd), o->ice_pwd);
    if (!s->fingerprint[0]) copy_cut(s->fingerprint, sizeof(s->fingerprint), o->fingerprint);
    if (!s->setup) s->setup = o->setup;
  }
  for (int i = 0; i < o->section_count; i++) {
    const SDP_MEDIA* s = &o->sections[i];
    // Only the first section that is neither rejected nor left out of an existing group is asked,
    // even if it lacks a value, so values of different sections are not mixed. Without a
    // session-level ufrag, a rejected section 0 is passed over and section 1's is used.
    if (s->rejected || (o->bundle_count > 0 && !s->in_bundle)) continue;
    if (!o->ice_ufrag[0]) copy_cut(o->ice_ufrag, sizeof(o->ice_ufrag), s->ice_ufrag);
    if (!o->ice_pwd[0]) copy_cut(o->ice_pwd, sizeof(o->ice_pwd), s->ice_pwd);
    if (!o->fingerprint[0]) copy_cut(o->fingerprint, sizeof(o->fingerprint), s->fingerprint);
    if (!o->setup) o->setup = s->setup;
    break;
  }
}

int refuse(SDP_OFFER* o, const char* why) {
  snprintf(o->error, sizeof(o->error), "%s", why);
  return 0;
}

bool any_usable(const SDP_OFFER* o) {
  for (int i = 0; i < o->section_count; i++)
    if (!o->sections[i].rejected) return true;
  return false;
}

}  // namespace

int sdp_read_offer(const char* text, int len, SDP_OFFER* out) {
  if (!out) return 0;
  // Cleared before the first refusal, so a refused offer does not show values from an earlier
  // read.
  memset(out, 0, sizeof(*out));
  if (!text || len <= 0) return refuse(out, "empty offer");
  if (len > SDP_OFFER_TEXT_MAX) return refuse(out, "offer too large");
  if (len < 3 || strncmp(text, "v=0", 3) != 0) return refuse(out, "not an SDP offer (no v=0)");
  Reader r;
  memset(&r, 0, sizeof(r));
  r.out = out;
  char line[SDP_OFFER_LINE_MAX + 1];
  for (int pos = 0; pos < len;) {
    const char* start = text + pos;
    const char* nl = static_cast<const char*>(memchr(start, '\n', size_t(len - pos)));
    int line_len = nl ? int(nl - start) : len - pos;
    int keep = line_len > SDP_OFFER_LINE_MAX ? SDP_OFFER_LINE_MAX : line_len;
    memcpy(line, start, size_t(keep));
    line[keep] = '\0';
    // A NUL inside the line ends it, and so do blanks and CR at its end.
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == ' ' || line[n - 1] == '\t')) line[--n] = '\0';
    read_line(&r, line);
    // Steps by the full length, not by keep: a line of 1500 characters has 1023 examined and pos
    // moves 1501, so its tail is not read as a line of its own. After a last line without a
    // newline pos is len + 1, which ends the loop.
    pos += line_len + 1;
  }
  // The last section has no m= line after it to close it, and settle_transport needs its rejected
  // flag.
  end_section(&r);
  if (r.too_many) return refuse(out, "too many media sections");
  if (out->section_count == 0) return refuse(out, "no media section");
  settle_transport(&r);
  if (!any_usable(out)) return refuse(out, "every media section is rejected");
  // Tested on the settled values, so credentials given only inside a section are enough.
  if (!out->ice_ufrag[0] || !out->ice_pwd[0]) return refuse(out, "no ICE credentials");
  if (!out->fingerprint[0]) return refuse(out, "no sha-256 fingerprint");
  if (out->setup == SDP_SETUP_PASSIVE) return refuse(out, "a=setup:passive: the server is DTLS passive");
  return 1;
}
