// Text helpers shared by the protocol parsers: base64, URLs, parameter lists
// and the word rule of header lines.
#pragma once
#include <cstdint>

int base64_encode(const uint8_t* src, int len, char* out, int out_size);
int base64_decode(const char* src, int len, uint8_t* out, int out_size);

// out needs room for len + 1 characters; reading stops at len or a NUL.
int url_decode(char* out, const char* in, int len);
// Outputs: scheme 12, user 64, password 64, host 64 characters; port -1 when
// absent. Null outputs are skipped.
void url_split(const char* url, char* scheme, int scheme_size, char* user, int user_size, char* pass, int pass_size,
               char* host, int host_size, int* port);
int get_param_value(const char* text, int len, const char* name, char* out, int out_size);

// Word rule: skips blanks and tabs, then takes a word that ends at one of the
// delimiters (blank, tab, CR, LF , : { } ( ) NUL ' " ? < > = ;) or, when it
// starts with "[", runs to "]" (or the end of the text) without the
// brackets. A word of length 0 is the delimiter itself, taken as a
// one-character word. At the end of the text (len reached or NUL) the word is
// empty, *pos stays there and the result is 1. Returns 1 when the word fit,
// 0 when it was word_size characters or longer (word then holds its first
// word_size - 1 characters). *pos advances past the word (and the closing
// "]"); text is read up to len.
int get_word(const char* text, int len, int* pos, char* word, int word_size);
bool is_word_delimiter(char c);
