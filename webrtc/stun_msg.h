// STUN messages (RFC 5389) as used by the ICE agent and the STUN/TURN server
// queries: building, parsing, MESSAGE-INTEGRITY and FINGERPRINT.
#pragma once
#include <cstddef>
#include <cstdint>

#include "webrtc/udp_sock.h"

enum {
  STUN_HEADER_SIZE = 20,
  STUN_MAX_SIZE = 256,  // no message is ever larger
  STUN_TID_SIZE = 12,
};

constexpr uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
constexpr uint32_t STUN_FINGERPRINT_XOR = 0x5354554E;

// Classes (message type AND 0x0110).
enum {
  STUN_CLASS_REQUEST = 0x000,
  STUN_CLASS_INDICATION = 0x010,
  STUN_CLASS_SUCCESS = 0x100,
  STUN_CLASS_ERROR = 0x110,
};

// Methods.
enum {
  STUN_METHOD_BINDING = 1,
  STUN_METHOD_ALLOCATE = 3,
};

// Message types sent.
enum {
  STUN_BINDING_REQUEST = 0x0001,
  STUN_BINDING_SUCCESS = 0x0101,
  STUN_ALLOCATE_REQUEST = 0x0003,
};

// Attribute types.
enum {
  STUN_ATTR_MAPPED_ADDRESS = 0x0001,
  STUN_ATTR_USERNAME = 0x0006,
  STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
  STUN_ATTR_ERROR_CODE = 0x0009,
  STUN_ATTR_LIFETIME = 0x000D,
  STUN_ATTR_REALM = 0x0014,
  STUN_ATTR_NONCE = 0x0015,
  STUN_ATTR_XOR_RELAYED_ADDRESS = 0x0016,
  STUN_ATTR_REQUESTED_TRANSPORT = 0x0019,
  STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
  STUN_ATTR_PRIORITY = 0x0024,
  STUN_ATTR_USE_CANDIDATE = 0x0025,
  STUN_ATTR_FINGERPRINT = 0x8028,
  STUN_ATTR_ICE_CONTROLLED = 0x8029,
  STUN_ATTR_ICE_CONTROLLING = 0x802A,
  STUN_ATTR_NETWORK_COST = 0xC057,
};

// Credential kinds of stun_msg_finish.
enum {
  STUN_CREDENTIAL_SHORT_TERM = 1,  // the password is the HMAC key
  STUN_CREDENTIAL_LONG_TERM = 2,   // key = MD5("user:realm:password")
};

// A mapped or relayed address as carried in a message.
struct STUN_ADDR {
  uint8_t family;  // 1 IPv4, 2 IPv6, 0 when absent
  uint16_t port;   // host byte order
  uint32_t ip;     // network byte order (IPv4)
  uint8_t ip6[16];  // IPv6
};

struct STUN_MSG {
  int32_t msg_class;  // STUN_CLASS_*
  int32_t method;     // STUN_METHOD_*
  uint32_t fingerprint;
  uint8_t message_integrity[20];
  char username[128];
  char realm[64];
  char nonce[64];
  int32_t error_code;  // class * 100 + number from ERROR-CODE, 0 when absent
  uint32_t priority;   // PRIORITY, 0 when absent
  STUN_ADDR mapped_addr;
  STUN_ADDR relayed_addr;
  uint8_t bytes[STUN_MAX_SIZE];  // header then attributes, as on the wire
  uint64_t length;               // bytes used in `bytes`
};

// Decodes class and method and walks the attributes of msg->bytes
// (msg->length bytes) into the record's fields. Attributes are read only
// within both the header's length and the bytes present. Returns 0, or -1
// when the header is missing or not a STUN header.
int stun_msg_parse(STUN_MSG* msg);

// Appends MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT. Long-term
// credentials take user name and realm from msg->username and msg->realm.
// Returns 0, or -1 when there is no room for the two attributes.
int stun_msg_finish(STUN_MSG* msg, int credential, const char* password, size_t password_len);

// 0 when FINGERPRINT and MESSAGE-INTEGRITY (keyed with the password, as the
// last two attributes) are both right, -1 otherwise.
int stun_msg_validate(const uint8_t* bytes, size_t length, const char* password);

// Building: a header (type, transaction ID, no attributes) then attributes.
void stun_msg_init(STUN_MSG* msg, uint16_t type, const uint8_t tid[STUN_TID_SIZE]);
// Appends one attribute with zero padding to 4 bytes; 0, or -1 when it
// does not fit into 256 bytes.
int stun_msg_add_attr(STUN_MSG* msg, uint16_t type, const void* value, size_t len);
int stun_msg_add_u32(STUN_MSG* msg, uint16_t type, uint32_t value);
int stun_msg_add_u64(STUN_MSG* msg, uint16_t type, uint64_t value);
// MAPPED-ADDRESS (plain) or XOR-MAPPED-ADDRESS (xor = true) of an IPv4 or
// IPv6 address (the transaction ID must be in place for an IPv6 one).
int stun_msg_add_address(STUN_MSG* msg, uint16_t type, const TRANSPORT_ADDR* addr, bool xor_cookie);

// True when the bytes look like STUN: at least a header whose bytes 4 to 7
// hold the magic cookie.
bool stun_is_message(const uint8_t* bytes, size_t length);
// The transaction ID of a message (bytes 8 to 19).
const uint8_t* stun_msg_tid(const uint8_t* bytes);
// Fresh random transaction ID.
void stun_new_transaction_id(uint8_t tid[STUN_TID_SIZE]);
// Bytes from the kernel's random generator.
void stun_random_bytes(void* out, size_t len);
// CRC-32 (IEEE 802.3, reflected, as used by FINGERPRINT before the XOR).
uint32_t stun_crc32(const uint8_t* data, size_t len);
