// Reader for parameter lists: name[=value] items separated by ",", ";" or
// "&" (digest authentication headers, RTSP transport headers, URL queries).
#include <cstring>

#include "runtime/text_util.h"

namespace {

struct Cursor {
  const char* text;
  int len;
  int pos;

  bool at_end() const { return pos >= len || text[pos] == '\0'; }
  char peek() const { return at_end() ? '\0' : text[pos]; }
  void skip_blanks() {
    while (!at_end() && (text[pos] == ' ' || text[pos] == '\t')) pos++;
  }
};

bool is_separator(char c) { return c == ',' || c == ';' || c == '&'; }

// Reads the value after "=": quoted up to its closing quote, or unquoted up
// to a separator (trailing blanks dropped). False when a quote is not closed.
bool read_value(Cursor* c, const char** value, int* value_len, bool* quoted) {
  c->skip_blanks();
  *quoted = c->peek() == '"';
  if (*quoted) {
    int start = c->pos + 1;
    int end = start;
    while (end < c->len && c->text[end] != '\0' && c->text[end] != '"') end++;
    if (end >= c->len || c->text[end] != '"') return false;
    *value = c->text + start;
    *value_len = end - start;
    c->pos = end + 1;
    return true;
  }
  int start = c->pos;
  while (!c->at_end() && !is_separator(c->text[c->pos])) c->pos++;
  int end = c->pos;
  while (end > start && (c->text[end - 1] == ' ' || c->text[end - 1] == '\t')) end--;
  *value = c->text + start;
  *value_len = end - start;
  return true;
}

void copy_value(char* out, int out_size, const char* value, int n) {
  if (!out || out_size <= 0) return;
  if (n > out_size - 1) n = out_size - 1;
  memcpy(out, value, size_t(n));
  out[n] = '\0';
}

// After a value, moves past the separator that ends it; false when anything
// else follows a quoted value.
bool skip_after_value(Cursor* c, bool quoted) {
  c->skip_blanks();
  if (c->at_end()) return true;
  if (is_separator(c->peek())) {
    c->pos++;
    return true;
  }
  return !quoted;
}

// The next word, ended also at "&": query items like "flag&b=2" are two
// names although "&" is not a word delimiter. True when the word fit.
bool take_item_name(Cursor* c, char* word, int word_size) {
  int start = c->pos;
  bool fit = get_word(c->text, c->len, &c->pos, word, word_size) == 1;
  if (c->text[start] == '[') return fit;
  const void* amp = memchr(c->text + start, '&', size_t(c->pos - start));
  if (!amp) return fit;
  int n = int(static_cast<const char*>(amp) - (c->text + start));
  c->pos = start + n;
  if (n >= word_size) return false;
  word[n] = '\0';
  return true;
}

}  // namespace

int get_param_value(const char* text, int len, const char* name, char* out, int out_size) {
  if (out && out_size > 0) out[0] = '\0';
  if (!text || !name || name[0] == '\0' || len <= 0) return 0;
  Cursor c{text, len, 0};
  char word[256];
  for (;;) {
    c.skip_blanks();
    while (is_separator(c.peek())) {  // empty items
      c.pos++;
      c.skip_blanks();
    }
    if (c.at_end()) return 0;
    bool fit = take_item_name(&c, word, sizeof(word));
    bool match = fit && strcmp(word, name) == 0;
    c.skip_blanks();
    char next = c.peek();
    if (match) {
      if (c.at_end() || is_separator(next)) return 1;  // present without a value
      if (next != '=') return 0;
      c.pos++;
      const char* value;
      int value_len;
      bool quoted;
      if (!read_value(&c, &value, &value_len, &quoted)) return 0;
      copy_value(out, out_size, value, value_len);
      return 1;
    }
    if (c.at_end()) return 0;
    if (is_separator(next)) {
      c.pos++;
      continue;
    }
    if (next != '=') return 0;
    c.pos++;
    const char* value;
    int value_len;
    bool quoted;
    if (!read_value(&c, &value, &value_len, &quoted)) return 0;
    if (!skip_after_value(&c, quoted)) return 0;
  }
}
