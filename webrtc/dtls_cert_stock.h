// A small stock of ready DTLS keys and certificates, made on a background
// thread, so that making a key and signing its certificate is off the path
// of a new browser connection. Every connection still gets a key of its
// own.
#pragma once
#include <openssl/evp.h>
#include <stdint.h>
#include <openssl/x509.h>

// Starts the maker thread keeping `count` entries ready (1 to 8).
int dtls_cert_stock_start(int count);
// Stops the thread and frees what is left.
void dtls_cert_stock_stop();
// Moves one ready key and certificate to the caller (*key and *crt then own
// one reference each). Returns 1 when one was ready, 0 otherwise (the caller
// makes its own).
int dtls_cert_stock_take(EVP_PKEY** key, X509** crt);
// Entries ready now.
int dtls_cert_stock_ready();
// Entries handed out since start.
uint64_t dtls_cert_stock_taken();
