// Datagram plumbing of DTLS_SRTP: the BIO through which OpenSSL reads the
// one datagram handed in and writes each record flight's datagrams into the
// context's queue, and the queue's draining.
#pragma once
#include <openssl/bio.h>

struct DTLS_SRTP;

// A new BIO over ctx (null on failure); SSL_set_bio takes it.
BIO* dtls_srtp_bio_new(DTLS_SRTP* ctx);
// Forgets the queued datagrams.
void dtls_srtp_clear_queue(DTLS_SRTP* ctx);
