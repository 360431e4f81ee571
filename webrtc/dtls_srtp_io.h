// mbed TLS callbacks of DTLS_SRTP: datagram I/O and key export.
#pragma once
#include <mbedtls/ssl.h>

#include <cstddef>
#include <cstdint>

// Lets mbed TLS send and receive datagrams and turns its master secret into SRTP key material, all
// through the DTLS_SRTP record that each callback gets as ctx.
int dtls_srtp_bio_send(void* ctx, const unsigned char* buf, size_t len);
int dtls_srtp_bio_recv(void* ctx, unsigned char* buf, size_t len, uint32_t timeout_ms);
int dtls_srtp_export_keys(void* ctx, const unsigned char* ms, const unsigned char* kb, size_t maclen, size_t keylen,
                          size_t ivlen, const unsigned char client_random[32], const unsigned char server_random[32],
                          mbedtls_tls_prf_types prf_type);
