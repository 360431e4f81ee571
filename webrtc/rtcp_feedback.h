// Feedback messages in the browser's RTCP (after SRTCP): generic NACK (RFC
// 4585, 6.2.1), picture loss indication (6.3.1), full intra request (RFC
// 5104, 4.3.1) and the receiver's bandwidth estimate (REMB, an application
// layer feedback message "REMB"). One compound gives one record; what does
// not fit into its bounded lists is counted as dropped.
#pragma once
#include <cstdint>

enum {
  RTCP_PT_RTPFB = 205,  // transport layer feedback
  RTCP_PT_PSFB = 206,   // payload-specific feedback
  RTCP_FMT_NACK = 1,    // in RTPFB
  RTCP_FMT_PLI = 1,     // in PSFB
  RTCP_FMT_FIR = 4,     // in PSFB
  RTCP_FMT_AFB = 15,    // in PSFB: application layer (REMB)
  RTCP_MAX_NACK_ITEMS = 96,  // PID/BLP pairs kept per compound (up to 17 packets each)
  RTCP_MAX_KEY_REQUESTS = 8, // PLIs and FIR entries kept per compound
  RTCP_MAX_REMB_SSRCS = 8,
};

// One generic NACK entry: packet pid and, for each set bit i of blp,
// packet pid + i + 1 are lost.
struct RTCP_NACK_ITEM {
  uint32_t media_ssrc;  // the stream the loss is reported for
  uint16_t pid;
  uint16_t blp;
};

// A key picture request: a PLI (seq -1) or one FIR entry (its command
// sequence number 0..255).
struct RTCP_KEY_REQUEST {
  uint32_t media_ssrc;
  int seq;
};

struct RTCP_FEEDBACK {
  int nack_messages;  // generic NACK packets read
  int nack_count;     // entries in nacks
  RTCP_NACK_ITEM nacks[RTCP_MAX_NACK_ITEMS];
  int key_count;
  RTCP_KEY_REQUEST keys[RTCP_MAX_KEY_REQUESTS];
  int remb_valid;     // a REMB came (the last one of the compound is kept)
  uint64_t remb_bps;  // its estimate, bit/s (cut to 2^53)
  int remb_ssrc_count;
  uint32_t remb_ssrcs[RTCP_MAX_REMB_SSRCS];
  int dropped;        // entries that did not fit, and malformed feedback packets
};

// Reads one feedback packet (the whole RTCP packet of size bytes, header
// included, PT 205 or 206) into out, adding to what is there. Returns 1
// when it was a feedback packet of a kind read here, 0 otherwise.
int rtcp_read_feedback(const uint8_t* p, int size, RTCP_FEEDBACK* out);

// Sequence numbers a NACK entry reports lost, in order, into seqs (room for
// 17). Returns their count.
int rtcp_nack_lost(const RTCP_NACK_ITEM* item, uint16_t* seqs);
