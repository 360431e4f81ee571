// The byte path that carries RTSP requests to the server and its answers
// and interleaved media back. The RTSP client speaks through this interface
// only, so other carriers (an HTTP tunnel, a WebSocket) plug in beside the
// plain TCP and TLS connection.
#pragma once
#include <cstdint>

// recv result when a read brought no data this time (e.g. a TLS record
// without application data); the caller waits again.
#define RTSP_TP_AGAIN (-2)

// Connect results.
enum {
  RTSP_TP_OPEN_FAILED = 0,
  RTSP_TP_OPEN_OK = 1,
  RTSP_TP_OPEN_AUTH_FAILED = 2,  // the carrier itself refused our credentials
};

class CRtspTransport {
 public:
  virtual ~CRtspTransport() {}
  // Opens the connection (runs on the client's receive thread).
  virtual int open() = 0;
  // Sends one serialized RTSP request whole; bytes sent or -1. May be
  // called from the owner's thread while the receive thread reads.
  virtual int send_msg(const char* data, int len) = 0;
  // Waits up to timeout_ms for data; 1 readable (buffered data counts), 0
  // time-out, -1 error.
  virtual int wait_readable(int timeout_ms) = 0;
  // Reads received bytes of the RTSP stream (answers and '$' frames, as the
  // server sent them): count, 0 closed, -1 error, RTSP_TP_AGAIN.
  virtual int recv_data(char* buf, int size) = 0;
  // From the owner's thread: wakes a blocked wait or read; the receive
  // thread then sees the connection end.
  virtual void interrupt() = 0;
  // Closes and releases the connection (receive thread, or after it ended).
  virtual void close() = 0;
  // Address family of the server (AF_INET or AF_INET6), for the UDP sockets.
  virtual int family() const = 0;
};

// What a carrier needs to reach the server.
struct RTSP_TRANSPORT_ARGS {
  int tls;              // 1 for rtsps, https, wss
  int tls_verify;       // check the server's certificate and name
  const char* scheme;   // "rtsp", "rtsps", "http", "https", "ws", "wss"
  const char* host;
  int port;
  const char* path;     // path with query, "" when none
  const char* user;     // credentials for a carrier that asks itself
  const char* pass;
  int connect_timeout_ms;
};

// Plain TCP or TLS (OpenSSL) connection to the RTSP server.
CRtspTransport* rtsp_tcp_transport_create(const RTSP_TRANSPORT_ARGS* args);

// Carriers for the http/https (tunnel) and ws/wss schemes are registered by
// the module that implements them; without one those schemes are refused.
typedef CRtspTransport* (*RtspTransportFactory)(const RTSP_TRANSPORT_ARGS* args);
void rtsp_set_tunnel_factory(RtspTransportFactory http_factory, RtspTransportFactory ws_factory);
RtspTransportFactory rtsp_get_http_factory();
RtspTransportFactory rtsp_get_ws_factory();
