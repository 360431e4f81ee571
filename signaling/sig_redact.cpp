#include "signaling/sig_redact.h"

#include <cstring>

namespace {

// A TURN user name is half of a credential (with time-limited credentials it
// is the part that names the grant): it goes too.
const char* const kSecretMembers[] = {"\"authorization\"", "\"credential\"", "\"ticket\"", "\"username\""};

// Length of the member name at p that names a secret, else 0.
size_t secret_name_at(const char* p, const char* end) {
  for (const char* name : kSecretMembers) {
    size_t n = strlen(name);
    if (size_t(end - p) >= n && memcmp(p, name, n) == 0) return n;
  }
  return 0;
}

const char kIcePwd[] = "a=ice-pwd:";
constexpr size_t kIcePwdLen = sizeof(kIcePwd) - 1;

// End of the JSON string that starts at p (the opening quote), past its closing quote.
const char* skip_string(const char* p, const char* end) {
  for (p++; p < end; p++) {
    if (*p == '\\') {
      p++;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return end;
}

// An ICE password ends with its SDP line: at a backslash (the escaped line
// end of a JSON string), a quote or a raw line end.
bool ends_pwd(char c) { return c == '\\' || c == '"' || c == '\r' || c == '\n'; }

// Copies the JSON string [p, next) through put, every ICE password in it masked.
template <typename Put>
void put_string(const char* p, const char* next, Put put) {
  while (p < next) {
    const char* hit = nullptr;
    for (const char* q = p; q + kIcePwdLen <= next; q++) {
      if (*q == 'a' && memcmp(q, kIcePwd, kIcePwdLen) == 0) {
        hit = q;
        break;
      }
    }
    if (hit == nullptr) {
      put(p, size_t(next - p));
      return;
    }
    put(p, size_t(hit - p) + kIcePwdLen);
    put("***", 3);
    p = hit + kIcePwdLen;
    while (p < next && !ends_pwd(*p)) p++;
  }
}

}  // namespace

char* sig_redact_json(const char* text, size_t len, char* out, size_t out_size) {
  if (out_size == 0) return out;
  size_t o = 0;
  auto put = [&](const char* s, size_t n) {
    size_t room = out_size - 1 - o;
    if (n > room) n = room;
    memcpy(out + o, s, n);
    o += n;
  };
  const char* p = text;
  const char* end = text + len;
  while (p < end) {
    size_t name = *p == '"' ? secret_name_at(p, end) : 0;
    if (name == 0) {
      const char* next = *p == '"' ? skip_string(p, end) : p + 1;
      put_string(p, next, put);
      p = next;
      continue;
    }
    const char* v = p + name;
    while (v < end && (*v == ' ' || *v == ':' || *v == '\t' || *v == '\r' || *v == '\n')) v++;
    put(p, size_t(v - p));
    if (v < end && *v == '"') {
      put("\"***\"", 5);
      p = skip_string(v, end);
    } else {
      p = v;
    }
  }
  out[o] = '\0';
  return out;
}
