// RTP/JPEG (RFC 2435): the first fragment of a frame gets the JPEG headers
// rebuilt in front of it; fragments must follow each other without a gap
// (their offsets tell), and the marker ends the picture.
#include <cstring>

#include "media/rtp_depack.h"
#include "media/rtp_depack_internal.h"
#include "media/rtp_depack_jpeg_hdr.h"
#include "runtime/sys_log.h"

using namespace rtp_depack;

namespace {

const char kFragTooBig[] = "%s, fragment packet too big %d!!!\r\n";

struct MainHeader {
  uint32_t offset;
  int type;
  int q;
  int width;
  int height;
  int dri;
  int pos;  // payload position behind the headers read
};

bool read_main_header(const RTP_CODEC_DEPACK* c, const uint8_t* p, int len, MainHeader* h) {
  if (len < 8) return false;
  h->offset = (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  h->type = p[4];
  h->q = p[5];
  h->width = p[6] * 8;
  h->height = p[7] * 8;
  if (h->width == 0) h->width = c->jpeg.width ? c->jpeg.width : 2048;
  if (h->height == 0) h->height = c->jpeg.height ? c->jpeg.height : 2048;
  h->dri = 0;
  h->pos = 8;
  if (h->type >= 64) {
    if (len < 12) return false;
    h->dri = (p[8] << 8) | p[9];
    h->pos = 12;
  }
  return true;
}

// Chooses the quantization tables of a frame's first packet: carried in the
// packet (Q >= 128, cached for later frames that send length 0), or made
// from Q. False when the frame cannot be decoded.
bool frame_tables(RTP_CODEC_DEPACK* c, const uint8_t* p, int len, MainHeader* h, uint8_t* tables,
                  int* table_len) {
  if (h->q < 128) {
    jpeg_make_qtables(h->q, tables);
    *table_len = 128;
    return true;
  }
  if (len - h->pos < 4 || p[h->pos] != 0) return false;
  int precision = p[h->pos + 1];
  int qlen = (p[h->pos + 2] << 8) | p[h->pos + 3];
  h->pos += 4;
  if (qlen > len - h->pos) return false;
  if (qlen == 0) {  // tables of an earlier frame with the same Q
    if (c->jpeg.table_q != h->q || c->jpeg.table_len == 0) return false;
    memcpy(tables, c->jpeg.tables, size_t(c->jpeg.table_len));
    *table_len = c->jpeg.table_len;
    return true;
  }
  if (precision != 0 || (qlen != 64 && qlen != 128)) return false;  // 16-bit tables are not baseline
  memcpy(tables, p + h->pos, size_t(qlen));
  memcpy(c->jpeg.tables, p + h->pos, size_t(qlen));
  c->jpeg.table_q = h->q;
  c->jpeg.table_len = qlen;
  *table_len = qlen;
  h->pos += qlen;
  return true;
}

bool start_frame(RTP_CODEC_DEPACK* c, const uint8_t* p, int len, MainHeader* h) {
  unit_discard(c);  // an unfinished frame before this one lost its end
  int base_type = h->type & 0x3F;
  if (base_type > 1) return false;
  uint8_t tables[128];
  int table_len = 0;
  if (!frame_tables(c, p, len, h, tables, &table_len)) return false;
  if (c->rtp.buf_len < JPEG_MAX_HEADER_LEN + 2) return false;
  uint8_t hdr[JPEG_MAX_HEADER_LEN];
  int n = jpeg_make_headers(hdr, base_type, h->width, h->height, tables, table_len, h->dri);
  if (n <= 0) return false;
  unit_put(c, hdr, n);
  c->jpeg.scan_start = n;
  c->unit_flags |= RTP_UNIT_F_OPEN;
  return true;
}

}  // namespace

int mjpeg_data_rx(RTP_CODEC_DEPACK* c, const uint8_t* p, int len) {
  if (!c || !p) return 0;
  if (!unit_packet_begin(c, false)) return 0;
  MainHeader h;
  if (!read_main_header(c, p, len, &h)) return 0;
  if (h.offset == 0) {
    if (!start_frame(c, p, len, &h)) {
      unit_drop(c);
      return 0;
    }
  } else if (!(c->unit_flags & RTP_UNIT_F_OPEN) || h.offset != uint32_t(c->rtp.offset - c->jpeg.scan_start)) {
    unit_drop(c);  // a fragment of this frame went missing
    return 0;
  }
  if (!unit_append(c, p + h.pos, len - h.pos, false, "mjpeg_data_rx", kFragTooBig, 2)) return 0;
  if (!has_marker(c)) return 1;
  int n = c->rtp.offset;
  if (n < 2 || c->rtp.buf[n - 2] != 0xFF || c->rtp.buf[n - 1] != 0xD9) {
    static const uint8_t kEoi[2] = {0xFF, 0xD9};
    unit_put(c, kEoi, 2);
  }
  unit_deliver(c);
  return 1;
}
