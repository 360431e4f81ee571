// An OpenSSL DTLS 1.2 client in the test's own process, the browser's side
// of DTLS-SRTP: its own self-signed certificate, use_srtp with the
// profiles it is given, datagrams in and out through queues the test moves
// (over a socket, or straight into a DTLS_SRTP context, reordered or lost
// on the way as the test likes).
#pragma once
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "webrtc/dtls_cert.h"
#include "webrtc/srtp_session.h"

class DtlsTestClient {
 public:
  typedef std::vector<uint8_t> Bytes;

  struct Options {
    std::string profiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";  // "" offers no use_srtp
    bool with_cert = true;
    int mtu = 1200;            // small: the ClientHello leaves in fragments
    bool big_hello = false;    // a long ALPN list makes the ClientHello some 850 bytes
    unsigned first_timeout_us = 500000;  // retransmission time-out, doubling
  };

  DtlsTestClient() {
    EXPECT_EQ(0, dtls_cert_create(&key_, &cert_));
    dtls_cert_fingerprint(cert_, fingerprint_);
  }
  ~DtlsTestClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    EVP_PKEY_free(key_);
    X509_free(cert_);
  }
  DtlsTestClient(const DtlsTestClient&) = delete;
  DtlsTestClient& operator=(const DtlsTestClient&) = delete;

  const char* fingerprint() const { return fingerprint_; }

  // A fresh connection (the queues emptied): the ClientHello waits in out().
  bool start(const Options& o) {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    in_.clear();
    out_.clear();
    done_ = failed_ = false;
    options_ = o;
    ctx_ = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
    if (!o.profiles.empty() && SSL_CTX_set_tlsext_use_srtp(ctx_, o.profiles.c_str()) != 0) return false;
    if (o.with_cert && (SSL_CTX_use_certificate(ctx_, cert_) != 1 || SSL_CTX_use_PrivateKey(ctx_, key_) != 1))
      return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);  // the server's fingerprint is not the subject here
    if (o.big_hello) {
      std::string alpn;
      for (int i = 0; i < 60; i++) {
        std::string p = "proto" + std::to_string(100 + i);
        alpn += char(p.size()) + p;
      }
      SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(alpn.data()), unsigned(alpn.size()));
    }
    ssl_ = SSL_new(ctx_);
    BIO* bio = BIO_new(method());
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl_, o.mtu);
    SSL_set_app_data(ssl_, this);
    SSL_set_info_callback(ssl_, on_alert);
    alert_.clear();
    DTLS_set_timer_cb(ssl_, next_timeout);
    SSL_set_connect_state(ssl_);
    step();
    return true;
  }

  // A datagram from the server, processed at once.
  void feed(const Bytes& d) {
    in_.push_back(d);
    step();
  }
  // Retransmits when the client's time-out ran out.
  void tick() {
    timeval tv = {};
    if (!done_ && ssl_ && DTLSv1_get_timeout(ssl_, &tv) == 1 && tv.tv_sec == 0 && tv.tv_usec == 0)
      DTLSv1_handle_timeout(ssl_);
  }
  // Milliseconds until tick is due, -1 when no timer runs.
  int timeout_ms() {
    timeval tv = {};
    if (done_ || !ssl_ || DTLSv1_get_timeout(ssl_, &tv) != 1) return -1;
    return int(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  }

  // What the client sent since the last call.
  std::vector<Bytes> take() {
    std::vector<Bytes> v(out_.begin(), out_.end());
    out_.clear();
    return v;
  }

  bool done() const { return done_; }
  bool failed() const { return failed_; }
  // The alert the server sent, as OpenSSL names it ("" when none came).
  std::string alert() const { return alert_; }
  uint16_t profile() const {
    const SRTP_PROTECTION_PROFILE* p = done_ ? SSL_get_selected_srtp_profile(ssl_) : nullptr;
    return p ? uint16_t(p->id) : 0;
  }
  Bytes keying_material(int len) const {
    Bytes b(static_cast<size_t>(len));
    const char label[] = "EXTRACTOR-dtls_srtp";
    if (!done_ || SSL_export_keying_material(ssl_, b.data(), b.size(), label, strlen(label), nullptr, 0, 0) != 1)
      return {};
    return b;
  }
  // Master keys (key + salt) of both directions for the negotiated profile.
  void srtp_masters(Bytes* client, Bytes* server) const {
    Bytes material = keying_material(srtp_material_length(profile()));
    client->assign(SRTP_MASTER_BYTES, 0);
    server->assign(SRTP_MASTER_BYTES, 0);
    if (!material.empty()) srtp_keys_from_material(material.data(), profile(), client->data(), server->data());
  }

  void write(const std::string& text) { SSL_write(ssl_, text.data(), int(text.size())); }
  // Application data in what was fed, "" when none.
  std::string read() {
    char buf[2048];
    int n = SSL_read(ssl_, buf, sizeof(buf));
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  // Sends close_notify.
  void close() { SSL_shutdown(ssl_); }
  bool saw_close() {
    read();
    return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
  }

 private:
  void step() {
    if (done_ || failed_ || !ssl_) return;
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      done_ = true;
      return;
    }
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed_ = true;
    ERR_clear_error();
  }

  static unsigned int next_timeout(SSL* ssl, unsigned int us) {
    auto* c = static_cast<DtlsTestClient*>(SSL_get_app_data(ssl));
    return us == 0 ? c->options_.first_timeout_us : us * 2;
  }
  static void on_alert(const SSL* ssl, int where, int ret) {
    if (!(where & SSL_CB_READ_ALERT)) return;
    auto* c = static_cast<DtlsTestClient*>(SSL_get_app_data(ssl));
    c->alert_ = SSL_alert_desc_string_long(ret);
  }

  static int bio_read(BIO* b, char* buf, int size) {
    auto* c = static_cast<DtlsTestClient*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (c->in_.empty()) {
      BIO_set_retry_read(b);
      return -1;
    }
    Bytes d = c->in_.front();
    c->in_.pop_front();
    int n = int(d.size()) < size ? int(d.size()) : size;
    memcpy(buf, d.data(), size_t(n));
    return n;
  }
  static int bio_write(BIO* b, const char* data, int len) {
    auto* c = static_cast<DtlsTestClient*>(BIO_get_data(b));
    c->out_.emplace_back(data, data + len);
    return len;
  }
  static long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test dtls client");
      BIO_meth_set_read(x, bio_read);
      BIO_meth_set_write(x, bio_write);
      BIO_meth_set_ctrl(x, bio_ctrl);
      BIO_meth_set_create(x, bio_create);
      return x;
    }();
    return m;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  char fingerprint_[DTLS_FINGERPRINT_SIZE] = {};
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  Options options_;
  std::deque<Bytes> in_, out_;
  bool done_ = false, failed_ = false;
  std::string alert_;
};
