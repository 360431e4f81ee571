// A small stock of ready DTLS keys and certificates, made on a background
// thread, so that making a key and signing its certificate (a few
// milliseconds with P-256) is off the path of a new browser connection.
// Every connection still gets a key of its own.
#pragma once
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

// Starts the maker thread keeping `count` entries ready (1 to 8).
int dtls_cert_stock_start(int count);
// Stops the thread and wipes what is left.
void dtls_cert_stock_stop();
// Moves one ready key and certificate into key and crt (both initialised and
// empty). Returns 1 when one was ready, 0 otherwise (the caller makes its own).
int dtls_cert_stock_take(mbedtls_pk_context* key, mbedtls_x509_crt* crt);
// Entries ready now.
int dtls_cert_stock_ready();
