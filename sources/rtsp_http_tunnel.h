// RTSP through an HTTP tunnel, for cameras and servers that offer RTSP only
// inside HTTP: a GET connection on which the server sends its RTSP answers
// and interleaved media, and a POST connection on which the client's
// requests go base64-encoded, tied together by x-sessioncookie (http and
// https). It plugs into the RTSP client as a carrier, beside RTSP over
// WebSocket (sources/rtsp_ws_transport.h).
#pragma once
#include "sources/rtsp_transport.h"

// The tunnel's POST body budget (its Content-Length); a new POST with the
// same cookie carries the requests after it is used up.
constexpr int RTSP_TUNNEL_POST_BUDGET = 32767;
// Largest RTSP request sent through the tunnel (4096 base64 characters).
constexpr int RTSP_TUNNEL_REQUEST_MAX = 3072;

CRtspTransport* rtsp_http_tunnel_create(const RTSP_TRANSPORT_ARGS* args);

// Registers both carriers with the RTSP client (http, https, ws, wss).
void rtsp_http_carriers_register();
