// Browser sessions as the rest of the program sees them. The session table
// (records, peer connections, media) plugs in behind these functions; until
// it does, no session is ever created and these keep the program whole.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// Creates the session pool and its used list; 1 on success.
int rtc_sua_pool_init();
// Destroys the session list and the session pool.
void rtc_sua_pool_deinit();
// Releases every session in use (stop sequence, after the main task ended).
void rtc_sua_release_all();

// A connect request was acknowledged: create the session, its media source
// and its peer connection from the params. Returns the session's pool index,
// or 0xFFFFFFFF when none was made.
uint32_t signal_handle_connect_param(const cJSON* params);
// Pool index of the session in use with this id, or 0xFFFFFFFF.
uint32_t rtc_sua_find(const char* session_id);
// Applies the browser's SDP answer to the session (index from rtc_sua_find)
// with the remote SSRCs read from it (found: bit 0 video, bit 1 audio).
// Returns 1 when applied.
int rtc_sua_handle_answer(uint32_t idx, const char* answer, int found, uint32_t video_ssrc, uint32_t audio_ssrc);

// Main-task handling of session messages.
void rtc_sua_on_ice_state(uint32_t idx, uint32_t state);
void rtc_sua_on_timer();
void rtc_sua_stop(uint32_t idx);
