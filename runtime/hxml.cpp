#include "runtime/hxml.h"

#include <strings.h>

#include <cstring>

#include "runtime/sys_log.h"

namespace {

enum { TAG_OPEN = 0, TAG_SELF_CLOSED = 1, TAG_ERROR = -1 };

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skip_ws(HXML_CTX* p) {
  while (p->ptr < p->xmlend && is_ws(*p->ptr)) p->ptr++;
}

bool at_end(const HXML_CTX* p) { return p->ptr >= p->xmlend; }

bool starts_with(const HXML_CTX* p, const char* s) {
  size_t n = strlen(s);
  return (size_t)(p->xmlend - p->ptr) >= n && memcmp(p->ptr, s, n) == 0;
}

bool at_self_close(const HXML_CTX* p) { return starts_with(p, "/>"); }

// Records why the parse failed (the first reason wins) and returns -1.
int fail(HXML_CTX* p, const char* why) {
  if (!p->error) p->error = why;
  return -1;
}

void clear_attrs(HXML_CTX* p) {
  for (auto& a : p->attr) a = nullptr;
}

void report_start(HXML_CTX* p, const char* name) {
  if (p->startElement) p->startElement(p->userdata, name, p->attr);
}

void report_end_and_pop(HXML_CTX* p) {
  if (p->endElement) p->endElement(p->userdata, p->e_stack[p->e_stack_index]);
  p->e_stack[p->e_stack_index] = nullptr;
  p->e_stack_index--;
}

// Skips "<!--" ... "-->"; ptr is at "<!--".
int skip_comment(HXML_CTX* p) {
  p->ptr += 4;
  while (!starts_with(p, "-->")) {
    if (at_end(p)) return fail(p, "comment not closed");
    p->ptr++;
  }
  p->ptr += 3;
  return 0;
}

// Unquoted value: up to whitespace, ">" or "/>". Double-quoted value: up to
// the next double quote. Returns the value or null at the end of the text;
// *ended tells whether the value's delimiter closed the tag.
const char* parse_attr_value(HXML_CTX* p, int* ended) {
  *ended = -1;
  if (at_end(p)) return nullptr;
  if (*p->ptr == '"') {
    const char* value = ++p->ptr;
    while (!at_end(p) && *p->ptr != '"') p->ptr++;
    if (at_end(p)) {
      fail(p, "attribute value not closed");
      return nullptr;
    }
    *p->ptr++ = '\0';
    return value;
  }
  const char* value = p->ptr;
  while (!at_end(p) && !is_ws(*p->ptr) && *p->ptr != '>' && !at_self_close(p)) p->ptr++;
  if (at_end(p)) {
    fail(p, "start tag not closed");
    return nullptr;
  }
  if (*p->ptr == '>') {
    *ended = TAG_OPEN;
    *p->ptr++ = '\0';
  } else if (*p->ptr == '/') {
    *ended = TAG_SELF_CLOSED;
    *p->ptr = '\0';
    p->ptr += 2;
  } else {
    *p->ptr++ = '\0';
  }
  return value;
}

// Attribute list of a start tag, after the element name. Returns how the tag
// ended, or TAG_ERROR.
int parse_attrs(HXML_CTX* p) {
  int count = 0;
  for (;;) {
    skip_ws(p);
    if (at_end(p)) return fail(p, "start tag not closed");
    if (*p->ptr == '>') {
      p->ptr++;
      return TAG_OPEN;
    }
    if (at_self_close(p)) {
      p->ptr += 2;
      return TAG_SELF_CLOSED;
    }
    // The name runs to "="; a tag end before it drops the remaining words.
    char* name = p->ptr;
    while (!at_end(p) && *p->ptr != '=' && *p->ptr != '>' && !at_self_close(p)) p->ptr++;
    if (at_end(p)) return fail(p, "start tag not closed");
    if (*p->ptr != '=') continue;
    char* name_end = p->ptr;
    while (name_end > name && is_ws(name_end[-1])) name_end--;
    *p->ptr++ = '\0';
    *name_end = '\0';
    skip_ws(p);
    int ended = -1;
    const char* value = parse_attr_value(p, &ended);
    if (!value) return TAG_ERROR;
    if (count < HXML_MAX_ATTR_PAIRS - 1) {
      p->attr[count * 2] = name;
      p->attr[count * 2 + 1] = value;
      count++;
    }
    if (ended != -1) return ended;
  }
}

// Start tag; ptr is just after "<" and any whitespace.
int parse_element_start(HXML_CTX* p) {
  char* name = p->ptr;
  while (!at_end(p) && !is_ws(*p->ptr) && *p->ptr != '>' && !at_self_close(p)) p->ptr++;
  if (at_end(p)) return fail(p, "start tag not closed");
  if (p->e_stack_index + 1 >= HXML_MAX_STACK_DEPTH) return fail(p, "elements nested too deeply");
  p->e_stack[++p->e_stack_index] = name;

  int result;
  if (*p->ptr == '>') {
    *p->ptr++ = '\0';
    result = TAG_OPEN;
  } else if (*p->ptr == '/') {
    *p->ptr = '\0';
    p->ptr += 2;
    result = TAG_SELF_CLOSED;
  } else {
    *p->ptr++ = '\0';
    result = parse_attrs(p);
    if (result == TAG_ERROR) return TAG_ERROR;
  }
  report_start(p, name);
  clear_attrs(p);
  if (result == TAG_SELF_CLOSED) report_end_and_pop(p);
  return result;
}

// End tag; ptr is just after "</" and any whitespace.
int parse_element_end(HXML_CTX* p) {
  char* name = p->ptr;
  while (!at_end(p) && !is_ws(*p->ptr) && *p->ptr != '>') p->ptr++;
  if (at_end(p)) return fail(p, "end tag not closed");
  bool closed = *p->ptr == '>';
  *p->ptr++ = '\0';
  if (!closed) {
    skip_ws(p);
    if (at_end(p) || *p->ptr != '>') return fail(p, "end tag not closed");
    p->ptr++;
  }
  const char* top = p->e_stack_index > 0 ? p->e_stack[p->e_stack_index] : "";
  if (p->e_stack_index <= 0 || strcasecmp(name, top) != 0) {
    log_print(HT_LOG_ERR, "%s, cur name[%s] != stack name[%s]!!!\r\n", "hxml_parse_element_end", name, top);
    return fail(p, "end tag does not match the open element");
  }
  report_end_and_pop(p);
  return 0;
}

// Element text up to the next "<", which must open the element's end tag;
// ptr is at the first non-blank character (after "<![CDATA[" for a CDATA
// section).
int parse_text(HXML_CTX* p, bool cdata) {
  char* text = p->ptr;
  while (!at_end(p) && *p->ptr != '<') p->ptr++;
  if (at_end(p)) return fail(p, "element not closed");
  int len = (int)(p->ptr - text);
  if (cdata) {
    if (len < 3 || memcmp(p->ptr - 3, "]]>", 3) != 0) return fail(p, "CDATA section not closed");
    len -= 3;
    text[len] = '\0';
  }
  *p->ptr++ = '\0';
  if (p->charData) p->charData(p->userdata, text, len);
  if (at_end(p) || *p->ptr != '/') return fail(p, "text and elements mixed in one element");
  p->ptr++;
  skip_ws(p);
  return parse_element_end(p);
}

}  // namespace

// One step of the main loop at "<": a comment, an end tag, or a start tag
// with the text or the next tag that follows it. Returns 1 when an element
// was closed, 0 when only a comment was skipped, -1 on error.
static int parse_markup(HXML_CTX* p) {
  for (;;) {  // ptr is at "<"
    if (starts_with(p, "<!--")) return skip_comment(p);
    p->ptr++;
    skip_ws(p);
    if (!at_end(p) && *p->ptr == '/') {
      p->ptr++;
      skip_ws(p);
      return parse_element_end(p) < 0 ? -1 : 1;
    }
    int tag = parse_element_start(p);
    if (tag == TAG_ERROR) return -1;
    if (tag == TAG_SELF_CLOSED) return 1;
    skip_ws(p);
    if (at_end(p)) return fail(p, "element not closed");
    bool cdata = starts_with(p, "<![CDATA[");
    if (*p->ptr == '<' && !cdata) continue;  // the next tag
    if (cdata) p->ptr += 9;
    return parse_text(p, cdata) < 0 ? -1 : 1;
  }
}

int hxml_parse(HXML_CTX* p) {
  if (!p || !p->ptr || !p->xmlend) return -1;
  for (;;) {
    skip_ws(p);
    if (at_end(p)) return p->e_stack_index == 0 ? 0 : fail(p, "element not closed");
    if (*p->ptr != '<') {
      bool outside = p->e_stack_index == 0;
      return fail(p, outside ? "text outside the root element" : "text and elements mixed in one element");
    }
    int r = parse_markup(p);
    if (r < 0) return -1;
    if (r == 1 && p->e_stack_index == 0) return 0;  // text after the root is not examined
  }
}
