// Checks a configuration file against a table of the elements it may hold:
// syntax errors, unknown and repeated elements, numbers and their ranges,
// switches and text lengths, each reported with its line number. The
// programs add their own checks (files, URLs, combinations) on the tree.
#pragma once
#include <cstdint>
#include <cstdio>

#include "runtime/xml_node.h"

enum {
  XML_RULE_GROUP = 0,   // holds elements (children: its own table)
  XML_RULE_TEXT = 1,    // text of at most max bytes (0: any length)
  XML_RULE_INT = 2,     // a whole decimal number from min to max
  XML_RULE_SWITCH = 3,  // 0 or 1
  XML_RULE_DECIMAL = 4, // a number with or without decimals, from min to max
};

// XML_RULE.flags
enum : uint32_t {
  XML_RULE_REPEAT = 1u << 0,  // may appear more than once
  // Repeated entries are read only while they follow each other: one after
  // another element is not read.
  XML_RULE_RUN = 1u << 1,
};

struct XML_RULE {
  const char* name;  // null ends a table; "*:url" matches any "<prefix>:url"
  int kind;          // XML_RULE_*
  long long min;     // XML_RULE_INT
  long long max;     // XML_RULE_INT; XML_RULE_TEXT: most bytes kept (0: no limit)
  const XML_RULE* children;  // XML_RULE_GROUP
  uint32_t flags;
};

enum { XML_CHECK_ERROR = 0, XML_CHECK_WARNING = 1 };

// Receives one finding; line is 1-based (0: the file as a whole).
typedef void (*xml_check_emit_fn)(void* user, int severity, int line, const char* message);

struct XML_CHECK {
  const char* text;  // the file as read, for line numbers
  int len;
  const char* buf;   // the writable copy handed to the parser
  xml_check_emit_fn emit;
  void* user;
  int errors;
  int warnings;
};

// Sets up a check of text (len bytes) reporting through emit.
void xml_check_init(XML_CHECK* c, const char* text, int len, xml_check_emit_fn emit, void* user);
// Parses buf, a writable copy of the text (len bytes and a NUL), and
// reports a syntax error or text after the root element. The root or null.
XML_NODE* xml_check_parse(XML_CHECK* c, char* buf);
// Line of a node of the tree that xml_check_parse returned.
int xml_check_line(const XML_CHECK* c, const XML_NODE* node);
// Reports a finding at node (null: the whole file).
void xml_check_report(XML_CHECK* c, int severity, const XML_NODE* node, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Checks the elements inside node against rules, and inside each group
// against its own table.
void xml_check_walk(XML_CHECK* c, const XML_NODE* node, const XML_RULE* rules);

// A program's check of a configuration text (as rtc_config_check does):
// returns the errors, *warnings the warnings.
typedef int (*xml_check_text_fn)(const char* text, int len, xml_check_emit_fn emit, void* user, int* warnings);

// Reads the file (at most max_bytes), runs check on it and prints the
// findings in line order ("<path>:<line>: error: ...") and a verdict
// ("<program>: configuration file <path> test is successful" or "... test
// failed") to out. 0 when the file can be used, 1 when it cannot be read
// or has errors.
int xml_check_file(const char* program, const char* path, long max_bytes, xml_check_text_fn check, FILE* out);
// The file's bytes with a NUL after them (free them); null when it cannot
// be read or is larger than max_bytes.
char* xml_check_read_file(const char* path, long max_bytes, int* len);

// Element text, or "" when it has none.
const char* xml_check_text(const XML_NODE* node);
// 1 when the whole text (blanks around it allowed) is a decimal number.
int xml_check_number(const XML_NODE* node, long long* out);
// 1 when the switch child is there and its number is odd (as the readers
// take it).
int xml_check_switch_on(const XML_NODE* parent, const char* name);
