// Destructive, in-place, callback-driven XML parser for the configuration
// files. It understands elements, attributes, text, comments and CDATA
// sections; no entities, namespaces or DTD, no mixed content.
//
// The parser writes NUL characters into the buffer to terminate names,
// values and text; every string it reports points into the buffer, which
// must therefore be writable and outlive everything built from it.
#pragma once
#include <cstdint>

enum {
  HXML_MAX_STACK_DEPTH = 1024,  // entry 0 stays empty: 1023 open elements at most
  HXML_MAX_ATTR_PAIRS = 100,    // 99 attributes plus the {null, null} end pair
};

// attr: name0, value0, name1, value1, ..., nullptr, nullptr.
typedef void (*hxml_start_cb)(void* userdata, const char* name, const char** attr);
typedef void (*hxml_end_cb)(void* userdata, const char* name);
typedef void (*hxml_text_cb)(void* userdata, const char* text, int len);

// Parser context: one per parse, normally on the caller's stack. Fill
// xmlstart, xmlend (one past the last character), ptr (usually xmlstart),
// the callbacks (any may be null) and userdata; zero the rest.
struct HXML_CTX {
  char* xmlstart;
  char* xmlend;
  char* ptr;  // cursor
  const char* e_stack[HXML_MAX_STACK_DEPTH];
  int e_stack_index;  // number of open elements
  const char* attr[HXML_MAX_ATTR_PAIRS * 2];
  void* userdata;
  hxml_start_cb startElement;
  hxml_end_cb endElement;
  hxml_text_cb charData;
  // Set on a syntax error: a short reason (static text). The cursor (ptr)
  // then stands where the parser gave up.
  const char* error;
};

// Parses from ptr until the first element has been closed.
// Returns 0 on success (also for input holding only whitespace), -1 on a
// syntax error.
int hxml_parse(HXML_CTX* parse);
