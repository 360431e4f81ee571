/*
 * Checks a configuration text against rule tables and prints the findings. xml_check_file reads
 * the file and hands it to the program's check function, which can call xml_check_init,
 * xml_check_parse and xml_check_walk in that order. The walk looks up a rule for each child
 * element, tests repeats and values, and descends into groups. Findings go through the emit
 * callback, here into a vector that is sorted by line before printing. XML_CHECK carries the
 * counters and two texts of equal length: the parser works on buf, while lines are counted in
 * text.
 */
#include "runtime/xml_node_check.h"

#include <strings.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool name_matches(const char* rule, const char* name) {
  if (!name) return false;
  if (rule[0] == '*') {
    // With "*:url" the suffix is ":url", so "rtsp:url" matches but a bare ":url" does not, as
    // something must stand before the suffix.
    size_t rn = strlen(rule + 1);
    size_t nn = strlen(name);
    return nn > rn && strcasecmp(name + nn - rn, rule + 1) == 0;
  }
  return strcasecmp(rule, name) == 0;
}

const XML_RULE* find_rule(const XML_RULE* rules, const char* name) {
  // The first match wins, so an exact name must stand before a wildcard that also covers it. A
  // null table matches nothing.
  for (const XML_RULE* r = rules; r && r->name; r++) {
    if (name_matches(r->name, name)) return r;
  }
  return nullptr;
}

// Earlier sibling element of the same name (any case), or null.
const XML_NODE* earlier_same(const XML_NODE* n) {
  for (const XML_NODE* p = n->prev; p; p = p->prev) {
    if (p->name && strcasecmp(p->name, n->name) == 0) return p;
  }
  return nullptr;
}

// A value as it may be shown in a message: at most 40 characters, control
// characters as '?'.
void shown_value(const XML_NODE* n, char* out, size_t size) {
  const char* t = xml_check_text(n);
  size_t k = 0;
  for (; t[k] && k + 1 < size && k < 40; k++) out[k] = (unsigned char)t[k] < 0x20 ? '?' : t[k];
  out[k] = '\0';
}

void check_decimal(XML_CHECK* c, const XML_NODE* n, const XML_RULE* r, const char* shown) {
  const char* t = xml_check_text(n);
  while (is_blank(*t)) t++;
  char* end = nullptr;
  // strtod sets errno on a range error but does not reset it, so an old ERANGE would spoil a good
  // value.
  errno = 0;
  double v = strtod(t, &end);
  // The test of the first character turns away words such as "inf" and "nan", which strtod itself
  // accepts.
  bool ok = end != t && errno != ERANGE && (t[0] == '+' || t[0] == '-' || (t[0] >= '0' && t[0] <= '9') || t[0] == '.');
  while (ok && is_blank(*end)) end++;
  if (!ok || *end) {
    xml_check_report(c, XML_CHECK_ERROR, n, "<%s> value \"%s\" is not a number", n->name, shown);
  } else if (v < (double)r->min || v > (double)r->max) {
    xml_check_report(c, XML_CHECK_ERROR, n, "<%s> value %s is out of range (%lld to %lld)", n->name, shown, r->min,
                     r->max);
  }
}

void check_number(XML_CHECK* c, const XML_NODE* n, const XML_RULE* r) {
  // Only a value of no length counts as empty; one made of blanks goes on and is reported as not a
  // number.
  if (xml_check_text(n)[0] == '\0') {
    xml_check_report(c, XML_CHECK_WARNING, n, "<%s> is empty: the default is used", n->name);
    return;
  }
  long long v = 0;
  char shown[48];
  shown_value(n, shown, sizeof(shown));
  bool is_switch = r->kind == XML_RULE_SWITCH;
  if (r->kind == XML_RULE_DECIMAL) {
    check_decimal(c, n, r, shown);
    return;
  }
  if (!xml_check_number(n, &v)) {
    xml_check_report(c, XML_CHECK_ERROR, n, "<%s> value \"%s\" is not a number", n->name, shown);
    return;
  }
  // A switch ignores the min and max of its rule, so a table may leave them at zero.
  long long lo = is_switch ? 0 : r->min;
  long long hi = is_switch ? 1 : r->max;
  if (v >= lo && v <= hi) return;
  if (is_switch) {
    xml_check_report(c, XML_CHECK_ERROR, n, "<%s> value %s must be 0 or 1", n->name, shown);
  } else {
    xml_check_report(c, XML_CHECK_ERROR, n, "<%s> value %lld is out of range (%lld to %lld)", n->name, v, lo, hi);
  }
}

void check_leaf(XML_CHECK* c, const XML_NODE* n, const XML_RULE* r) {
  if (n->f_child) {
    xml_check_report(c, XML_CHECK_ERROR, n, "<%s> holds elements where a value is expected", n->name);
    return;
  }
  if (r->kind == XML_RULE_TEXT) {
    // The limit is in bytes and inclusive: with max 32, a text of 32 passes and one of 33 gets the
    // warning.
    if (r->max > 0 && (long long)n->dlen > r->max) {
      xml_check_report(c, XML_CHECK_WARNING, n, "<%s> is longer than %lld characters and is cut", n->name, r->max);
    }
    return;
  }
  check_number(c, n, r);
}

void check_repeat(XML_CHECK* c, const XML_NODE* n, const XML_RULE* r) {
  const XML_NODE* before = earlier_same(n);
  if (!before) return;
  if (!(r->flags & XML_RULE_REPEAT)) {
    xml_check_report(c, XML_CHECK_WARNING, n, "<%s> is given again: only the one on line %d is read", n->name,
                     xml_check_line(c, before));
    return;
  }
  // Looks at the direct neighbour only: in the order a, a, b, a the second a follows its like,
  // while the last has b before it and is reported.
  bool follows = n->prev && n->prev->name && strcasecmp(n->prev->name, n->name) == 0;
  if ((r->flags & XML_RULE_RUN) && !follows) {
    xml_check_report(c, XML_CHECK_WARNING, n,
                     "<%s> is not read: entries of <%s> must follow one another (the first is on line %d)", n->name,
                     n->name, xml_check_line(c, before));
  }
}

struct Finding {
  int line;
  int severity;
  // An owned copy, because xml_check_report builds its message in a local buffer that ends with
  // the call.
  std::string message;
};

void keep_finding(void* user, int severity, int line, const char* message) {
  static_cast<std::vector<Finding>*>(user)->push_back({line, severity, message});
}

}  // namespace

char* xml_check_read_file(const char* path, long max_bytes, int* len) {
  FILE* fp = fopen(path, "rb");
  if (!fp) return nullptr;
  char* text = nullptr;
  // Stays -1 when seeking or ftell fails, so the size test below refuses the file.
  long size = -1;
  if (fseek(fp, 0, SEEK_END) == 0) size = ftell(fp);
  if (size >= 0 && size <= max_bytes && fseek(fp, 0, SEEK_SET) == 0) {
    // The extra byte holds the NUL and also gives an empty file a block of its own, so null still
    // means failure.
    text = static_cast<char*>(malloc((size_t)size + 1));
  }
  if (text && fread(text, 1, (size_t)size, fp) != (size_t)size) {
    free(text);
    text = nullptr;
  }
  fclose(fp);
  if (text) {
    text[size] = '\0';
    *len = (int)size;
  }
  return text;
}

int xml_check_file(const char* program, const char* path, long max_bytes, xml_check_text_fn check, FILE* out) {
  int len = 0;
  char* text = xml_check_read_file(path, max_bytes, &len);
  if (!text) {
    fprintf(out, "%s: error: cannot be read (or larger than %ld bytes)\n", path, max_bytes);
    fprintf(out, "%s: configuration file %s test failed\n", program, path);
    return 1;
  }
  std::vector<Finding> findings;
  int warnings = 0;
  int errors = check(text, len, keep_finding, &findings, &warnings);
  // The findings hold their own strings, so the text is no longer needed for printing.
  free(text);
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  for (const Finding& f : findings) {
    const char* kind = f.severity == XML_CHECK_ERROR ? "error" : "warning";
    if (f.line > 0) {
      fprintf(out, "%s:%d: %s: %s\n", path, f.line, kind, f.message.c_str());
    } else {
      fprintf(out, "%s: %s: %s\n", path, kind, f.message.c_str());
    }
  }
  // The verdict rests on the count that check returned; warnings alone leave the result at 0.
  if (errors) {
    fprintf(out, "%s: configuration file %s test failed (%d errors, %d warnings)\n", program, path, errors, warnings);
    return 1;
  }
  fprintf(out, "%s: configuration file %s test is successful (%d warnings)\n", program, path, warnings);
  return 0;
}

void xml_check_init(XML_CHECK* c, const char* text, int len, xml_check_emit_fn emit, void* user) {
  // Also clears buf, so xml_check_line answers 0 until xml_check_parse has set it.
  memset(c, 0, sizeof(*c));
  c->text = text;
  c->len = len;
  c->emit = emit;
  c->user = user;
}

int xml_check_line(const XML_CHECK* c, const XML_NODE* node) {
  if (!node || !node->name || !c->buf) return 0;
  if (node->name < c->buf || node->name >= c->buf + c->len) return 0;
  // A name points into buf, and its distance from the start is the same in text: a name at buf +
  // 57 is looked up at offset 57 of the unparsed text.
  return xml_line_at(c->text, c->len, (int)(node->name - c->buf));
}

void xml_check_report(XML_CHECK* c, int severity, const XML_NODE* node, const char* fmt, ...) {
  char message[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(message, sizeof(message), fmt, ap);
  va_end(ap);
  // Findings are counted even when there is no emit callback.
  if (severity == XML_CHECK_ERROR) {
    c->errors++;
  } else {
    c->warnings++;
  }
  if (c->emit) c->emit(c->user, severity, xml_check_line(c, node), message);
}

XML_NODE* xml_check_parse(XML_CHECK* c, char* buf) {
  c->buf = buf;
  XML_PARSE_INFO info;
  XML_NODE* root = xml_parse_with_info(buf, c->len, &info);
  if (!root) {
    char message[256];
    if (info.open_offset >= 0) {
      snprintf(message, sizeof(message), "not well-formed XML: %s (inside <%.64s> from line %d)", info.error,
               buf + info.open_offset, xml_line_at(c->text, c->len, info.open_offset));
    } else {
      snprintf(message, sizeof(message), "not well-formed XML: %s", info.error ? info.error : "no element");
    }
    c->errors++;
    int at = info.error_offset;
    // At the end of the text: the line of its last character.
    if (at >= c->len) {
      at = c->len;
      while (at > 0 && is_blank(c->text[at - 1])) at--;
    }
    int line = at >= 0 ? xml_line_at(c->text, c->len, at > 0 && at == c->len ? at - 1 : at) : 0;
    if (c->emit) c->emit(c->user, XML_CHECK_ERROR, line, message);
    return nullptr;
  }
  // Starts where the root element ended; the first byte that is not blank gives one warning and
  // ends the search.
  for (int i = info.end_offset; i >= 0 && i < c->len; i++) {
    if (is_blank(c->text[i])) continue;
    c->warnings++;
    if (c->emit) {
      c->emit(c->user, XML_CHECK_WARNING, xml_line_at(c->text, c->len, i),
              "text after the root element is not read");
    }
    break;
  }
  return root;
}

void xml_check_walk(XML_CHECK* c, const XML_NODE* node, const XML_RULE* rules) {
  if (!node) return;
  for (const XML_NODE* n = node->f_child; n; n = n->next) {
    if (n->type != NTYPE_TAG || !n->name) continue;
    const XML_RULE* r = find_rule(rules, n->name);
    if (!r) {
      xml_check_report(c, XML_CHECK_WARNING, n, "unknown element <%s> inside <%s> is not read", n->name,
                       node->name ? node->name : "");
      // The content of an unknown element is not looked at, so it causes one finding, not one for
      // each element inside.
      continue;
    }
    check_repeat(c, n, r);
    if (r->kind != XML_RULE_GROUP) {
      check_leaf(c, n, r);
      continue;
    }
    if (!n->f_child && xml_check_text(n)[0]) {
      xml_check_report(c, XML_CHECK_WARNING, n, "<%s> holds text where elements are expected", n->name);
    }
    // A group whose children table is null has its elements reported as unknown.
    xml_check_walk(c, n, r->children);
  }
}

const char* xml_check_text(const XML_NODE* node) {
  return node && node->data && node->dlen > 0 ? node->data : "";
}

int xml_check_number(const XML_NODE* node, long long* out) {
  const char* t = xml_check_text(node);
  while (is_blank(*t)) t++;
  if (!*t) return 0;
  errno = 0;
  char* end = nullptr;
  // " 42 " gives 42, while "42x" and "4.2" stop at a character that is not blank and fail; out is
  // written on success only.
  long long v = strtoll(t, &end, 10);
  if (end == t || errno == ERANGE) return 0;
  while (is_blank(*end)) end++;
  if (*end) return 0;
  *out = v;
  return 1;
}

int xml_check_switch_on(const XML_NODE* parent, const char* name) {
  const XML_NODE* n = xml_node_get(const_cast<XML_NODE*>(parent), name);
  if (!n || !n->data) return 0;
  // Tests the lowest bit, so "1" and "3" are on, "0" and "2" are off, and text without a leading
  // number reads as 0.
  return (strtol(n->data, nullptr, 10) & 1) ? 1 : 0;
}
