// Keeps credentials out of the log: the user information of a URL
// ("scheme://user:pass@host") and secret query parameters are shown as "***"
// wherever a URL is written.
#pragma once

#define URL_MASK_SIZE 1024

// Copies text into out (size bytes, always terminated; longer text is cut)
// with the user information of every URL in it, and the values of the query
// parameters passphrase, password, passwd, pass and pwd, replaced by "***".
// The authority of a URL runs from "://" to the first '/', '?', blank or
// control character; everything before its last '@' is user information.
// Returns out.
const char* url_mask(const char* text, char* out, int size);

// Copies url into out without its user information. Returns 1 when there was
// user information to remove, 0 otherwise (out then holds the URL as given,
// cut to size - 1 characters).
int url_strip_userinfo(const char* url, char* out, int size);

// A masked copy for one log call: log_print(..., MaskedUrl(url).c_str()).
class MaskedUrl {
 public:
  explicit MaskedUrl(const char* text) { url_mask(text, m_szText, sizeof(m_szText)); }
  const char* c_str() const { return m_szText; }

 private:
  char m_szText[URL_MASK_SIZE];
};
