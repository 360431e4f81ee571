// Text helpers shared by the protocol parsers: base64, URLs, parameter lists
// and the word rule of header lines.
#pragma once
#include <cstdint>

int base64_encode(const uint8_t* src, int len, char* out, int out_size);
int base64_decode(const char* src, int len, uint8_t* out, int out_size);

int url_decode(char* out, const char* in, int len);
// Outputs: scheme 12, user 64, password 64, host 64 characters; port -1 when
// absent. Null outputs are skipped.
void url_split(const char* url, char* scheme, int scheme_size, char* user, int user_size, char* pass, int pass_size,
               char* host, int host_size, int* port);
int get_param_value(const char* text, int len, const char* name, char* out, int out_size);

// Word rule: skips blanks and tabs, then takes a word that ends at one of the
// delimiters (blank, tab, CR, LF , : { } ( ) NUL ' " ? < > = ;) or, when it
// starts with "[", runs to "]" without the brackets. A word of length 0 is
// the delimiter itself. Returns 1 when a word was taken into word (cut to
// word_size - 1), 0 when the word was word_size characters or longer. *pos
// advances past the word (and the closing "]"); text is read up to len.
int get_word(const char* text, int len, int* pos, char* word, int word_size);
bool is_word_delimiter(char c);
