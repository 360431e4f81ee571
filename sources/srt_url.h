// srt://host:port?streamid=... as the SRT client takes it.
#pragma once

#define SRT_HOST_LEN 128
#define SRT_STREAMID_LEN 256

// Splits an srt URL (scheme without regard to case, optional user
// information, host or bracketed IPv6 literal, port, path with query). The
// stream id is the value of the "streamid" query parameter up to the next
// '&', percent-decoded ('+' stays as it is), cut to SRT_STREAMID_LEN - 1
// characters; empty when there is none. Returns 1, or 0 when the scheme is
// not srt, the host is empty or no port above 0 is given.
int srt_parse_url(const char* url, char* host, int host_size, int* port, char* streamid, int streamid_size);
