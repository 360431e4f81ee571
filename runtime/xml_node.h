// In-place XML tree built on hxml: element nodes with attribute lists.
// Names and data point into the parsed buffer and are never freed here.
#pragma once
#include <cstdint>

enum : uint32_t {
  NTYPE_TAG = 0,     // element
  NTYPE_ATTRIB = 1,  // attribute
};

struct XML_NODE {
  const char* name;  // element or attribute name
  uint32_t type;     // NTYPE_TAG or NTYPE_ATTRIB
  const char* data;  // element text or attribute value, or null
  uint32_t dlen;     // length of data in bytes
  uint32_t finish;   // 1 once the element's end tag has been seen
  XML_NODE* parent;  // null for the root; the owning element for attributes
  XML_NODE* f_child;
  XML_NODE* l_child;
  XML_NODE* prev;  // siblings; for attributes: neighbours in the attribute list
  XML_NODE* next;
  XML_NODE* f_attrib;
  XML_NODE* l_attrib;
};

// Parses len bytes of p_xml in place (one leading "<?...?>" declaration is
// skipped) and returns the root element, or null on a syntax error (logged)
// or when the text holds no element. Free the tree with xml_node_free.
XML_NODE* xxx_hxml_parse(char* p_xml, int len);

// Where a parse ended, as byte offsets into the text given to the parser.
struct XML_PARSE_INFO {
  const char* error;  // null when the text parsed; else a short reason
  int error_offset;   // the parser's position at the error, or -1
  int open_offset;    // the innermost element still open at the error (its name), or -1
  int end_offset;     // just past the root element: what follows is not read
};

// xxx_hxml_parse that also tells where it stopped (info may be null).
XML_NODE* xml_parse_with_info(char* p_xml, int len, XML_PARSE_INFO* info);
// 1-based line of the byte at offset in text (len bytes; offsets past the
// end count to the end).
int xml_line_at(const char* text, int len, int offset);

// Frees the node with its attributes and its whole subtree after unlinking
// it from its parent and siblings. Works without recursion. Null is allowed.
void xml_node_free(XML_NODE* node);

// First child element of parent whose name equals name ignoring case, or null.
XML_NODE* xml_node_get(XML_NODE* parent, const char* name);
// First attribute of node whose name equals name ignoring case, or null.
XML_NODE* xml_attr_get(XML_NODE* node, const char* name);

// Allocates a zeroed element node and appends it as the last child of parent
// (when parent is not null). Returns null when out of memory (logged).
XML_NODE* xml_node_add(XML_NODE* parent, const char* name);
// Appends an attribute node (data = value) to node's attribute list.
// Returns null when out of memory (logged).
XML_NODE* xml_attr_add(XML_NODE* node, const char* name, const char* value);
