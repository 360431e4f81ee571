// The connection (SIG_RUA) and session (SIG_SUA) pools and their lookups.
#pragma once
#include <cstdint>

#include "signaling/meetpoint/sig_types.h"

// Creates both pools with their used lists and the per-connection send
// locks; 1 or 0.
int sig_pools_init();
void sig_pools_deinit();

// Takes a record (in use, cleared, on the used list) or null.
SIG_RUA* sig_rua_get_idle_rua();
// Takes the record off the used list and back into its pool, cleared.
void sig_rua_set_idle_rua(SIG_RUA* rua);
SIG_SUA* sig_sua_get_idle_sua();
void sig_sua_set_idle_sua(SIG_SUA* sua);

uint32_t sig_rua_index(SIG_RUA* rua);
// The record at index (in use or not), or null with the index warning.
SIG_RUA* sig_rua_by_index(uint32_t index);

// Registered, live connection whose id equals id exactly, or null.
SIG_RUA* sig_rua_find_by_id(const char* id);
// Session whose id equals id exactly, or null.
SIG_SUA* sig_sua_find_by_id(const char* id);
// First session whose browser is rua, or null.
SIG_SUA* sig_sua_find_by_browser(SIG_RUA* rua);
// First session of browser rua waiting for its answer, else the first of
// rua, or null.
SIG_SUA* sig_sua_find_offered_by_browser(SIG_RUA* rua);
// Releases every session whose browser or device is rua; returns the count.
// ending, when given, is called first for each with the session's other end.
int sig_sua_release_for(SIG_RUA* rua, void (*ending)(SIG_SUA* sua, SIG_RUA* other) = nullptr);
// Number of sessions whose browser is rua.
uint32_t sig_sua_count_for(SIG_RUA* rua);
// Number of sessions whose browser's connection counts as address addr.
uint32_t sig_sua_count_from(const uint8_t addr[16]);
// Number of sessions in use.
uint32_t sig_sua_count();

// Fresh identifiers ("%08X-%04X"), unique among the records in use.
void sig_new_rua_id(char* out, uint32_t size);
void sig_new_sua_id(char* out, uint32_t size);
