// The connection (SIG_RUA) and session (SIG_SUA) pools, their look-ups and
// the sessions of each connection. Unless said otherwise, call with the
// core lock held.
#pragma once
#include <cstdint>

#include "signaling/meetpoint/sig_types.h"

// Creates both pools (sizes from g_sig_srv.rua_num and sua_num) and the
// index; 1 or 0. No lock needed.
int sig_pools_init();
void sig_pools_deinit();

// Takes a record (in use, cleared, one reference) or null.
SIG_RUA* sig_rua_get_idle_rua();
// Gives the record back to its pool, cleared.
void sig_rua_set_idle_rua(SIG_RUA* rua);
// Takes a session record; sig_sua_set_idle_sua unlinks it from its ends and
// the index and gives it back.
SIG_SUA* sig_sua_get_idle_sua();
void sig_sua_set_idle_sua(SIG_SUA* sua);

// No lock needed.
uint32_t sig_rua_index(SIG_RUA* rua);
// The record at index (in use or not), or null with the index warning.
SIG_RUA* sig_rua_by_index(uint32_t index);
SIG_SUA* sig_sua_by_index(uint32_t index);

// A further holder of a live record (false once it is dead); every hold is
// ended by sig_rua_put, which may be called without the core lock.
bool sig_rua_hold(SIG_RUA* rua);
void sig_rua_put(SIG_RUA* rua);

// Registered, live connection whose id equals id exactly, or null.
SIG_RUA* sig_rua_find_by_id(const char* id);
// Session whose id equals id exactly, or null.
SIG_SUA* sig_sua_find_by_id(const char* id);
// First session whose browser is rua, or null.
SIG_SUA* sig_sua_find_by_browser(SIG_RUA* rua);
// First session of browser rua waiting for its answer, else the first of
// rua, or null.
SIG_SUA* sig_sua_find_offered_by_browser(SIG_RUA* rua);
// Links a filled session to its ends and the index; 0 when its id is taken.
int sig_sua_link(SIG_SUA* sua);
// Releases every session whose browser or device is rua; returns the count.
// ending, when given, is called first for each with the session's other end.
int sig_sua_release_for(SIG_RUA* rua, void (*ending)(SIG_SUA* sua, SIG_RUA* other) = nullptr);
// Number of sessions whose browser is rua.
uint32_t sig_sua_count_for(SIG_RUA* rua);
// Number of sessions whose browser's connection counts as address addr.
uint32_t sig_sua_count_from(const uint8_t addr[16]);
// Number of sessions in use (no lock needed).
uint32_t sig_sua_count();

// Fresh identifiers ("%08X-%04X", behind the instance id and a dash when
// meetpoints share a Redis), unique among the records in use.
void sig_new_rua_id(char* out, uint32_t size);
void sig_new_sua_id(char* out, uint32_t size);
