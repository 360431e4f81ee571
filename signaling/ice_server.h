// One ICE server as it travels from meetpoint's configuration through the
// "iceServers" member of a connect to velocast's ICE agent. Header only, so
// that the signaling messages, velocast and the WebRTC peer share the type.
#pragma once

// Longest user name and credential meetpoint hands out; longer ones are cut
// when read from its configuration, never on the way to the ICE agent.
constexpr int ICE_SERVER_TEXT_MAX = 64;

struct ICE_SERVER {
  char url[256];  // "stun:host[:port]" or "turn:host[:port][?transport=udp]"
  char username[ICE_SERVER_TEXT_MAX + 1];
  char credential[ICE_SERVER_TEXT_MAX + 1];
};
