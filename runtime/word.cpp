// The word rule of the message parsers: one word of a header or parameter
// line at a time.
#include <cstring>

#include "runtime/text_util.h"

bool is_word_delimiter(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case ',': case ':':
    case '{': case '}': case '(': case ')': case '\0': case '\'':
    case '"': case '?': case '<': case '>': case '=': case ';':
      return true;
    default:
      return false;
  }
}

namespace {

// Copies n characters cut to word_size - 1; 1 when they all fit.
int take_word(const char* src, int n, char* word, int word_size) {
  if (word_size <= 0) return 0;
  int copy = n < word_size ? n : word_size - 1;
  memcpy(word, src, size_t(copy));
  word[copy] = '\0';
  return n < word_size ? 1 : 0;
}

}  // namespace

int get_word(const char* text, int len, int* pos, char* word, int word_size) {
  if (word && word_size > 0) word[0] = '\0';
  if (!text || !pos || !word || word_size <= 0) return 0;
  int p = *pos < 0 ? 0 : *pos;
  while (p < len && (text[p] == ' ' || text[p] == '\t')) p++;
  *pos = p;
  if (p >= len || text[p] == '\0') return 1;  // end of text: empty word

  if (text[p] == '[') {
    int start = p + 1;
    int end = start;
    while (end < len && text[end] != '\0' && text[end] != ']') end++;
    *pos = (end < len && text[end] == ']') ? end + 1 : end;
    return take_word(text + start, end - start, word, word_size);
  }
  if (is_word_delimiter(text[p])) {
    *pos = p + 1;
    return take_word(text + p, 1, word, word_size);
  }
  int end = p;
  while (end < len && !is_word_delimiter(text[end])) end++;
  *pos = end;
  return take_word(text + p, end - p, word, word_size);
}
