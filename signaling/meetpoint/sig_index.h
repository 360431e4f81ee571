// Look-ups of the records by key: connection id -> connection, session id
// -> session, and the sessions the browsers of one address hold. Keys are
// views of the ids inside the records, so a look-up allocates nothing.
// Every call is made with the core lock held.
#pragma once
#include <cstdint>

#include "signaling/meetpoint/sig_types.h"

int sig_index_init();
void sig_index_deinit();

// Registered connection rua under its id; 0 when the id is taken.
int sig_index_add_rua(SIG_RUA* rua);
void sig_index_del_rua(SIG_RUA* rua);
SIG_RUA* sig_index_rua(const char* id);
bool sig_index_rua_id_used(const char* id);

int sig_index_add_sua(SIG_SUA* sua);
void sig_index_del_sua(SIG_SUA* sua);
SIG_SUA* sig_index_sua(const char* id);

// Sessions of browsers counted as address addr.
void sig_index_addr_change(const uint8_t addr[16], int delta);
uint32_t sig_index_addr_sessions(const uint8_t addr[16]);
