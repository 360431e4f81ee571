/*
 * Turns XML text into a linked tree and searches, extends and frees that tree. xml_parse_with_info
 * skips blanks and a declaration, then runs hxml_parse with three callbacks that share an
 * XML_BUILDER: the start callback adds a node under cur and makes it cur, text goes to cur, and
 * the end callback moves cur back to the parent. Nodes borrow their strings from the buffer, so it
 * must outlive the tree. A syntax error or a failed element allocation frees the partial tree and
 * yields null.
 */
#include "runtime/xml_node.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "runtime/hxml.h"
#include "runtime/sys_log.h"

namespace {

// Tree builder state handed to the parser callbacks.
struct XML_BUILDER {
  XML_NODE* root;
  XML_NODE* cur;
  int failed;  // an element could not be allocated: the tree is incomplete
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void builder_start(void* userdata, const char* name, const char** attr) {
  XML_BUILDER* b = (XML_BUILDER*)userdata;
  if (b->failed) return;
  // For the first element cur is still null, so the node is made without a parent and becomes the
  // root below.
  XML_NODE* node = xml_node_add(b->cur, name);
  if (!node) {
    b->failed = 1;
    return;
  }
  for (int i = 0; attr[i] && attr[i + 1]; i += 2) xml_attr_add(node, attr[i], attr[i + 1]);
  if (!b->root) b->root = node;
  b->cur = node;
}

void builder_end(void* userdata, const char* name) {
  XML_BUILDER* b = (XML_BUILDER*)userdata;
  if (b->failed || !b->cur) return;
  b->cur->finish = 1;
  // The root has no parent, so cur stays on it after its end tag.
  if (b->cur->parent) b->cur = b->cur->parent;
}

void builder_text(void* userdata, const char* text, int len) {
  XML_BUILDER* b = (XML_BUILDER*)userdata;
  if (b->failed || !b->cur) return;
  // Stores a pointer, not a copy; a later call for the same element replaces the earlier text.
  b->cur->data = text;
  b->cur->dlen = (uint32_t)len;
}

void free_attrs(XML_NODE* node) {
  XML_NODE* attr = node->f_attrib;
  while (attr) {
    XML_NODE* next = attr->next;
    free(attr);
    attr = next;
  }
  node->f_attrib = node->l_attrib = nullptr;
}

// Removes node from its parent's child or attribute list.
void unlink_node(XML_NODE* node) {
  XML_NODE* parent = node->parent;
  bool attrib = node->type == NTYPE_ATTRIB;
  // No previous neighbour means the node heads its list, so the parent's first pointer has to move
  // instead; the last pointer is handled the same way below.
  if (node->prev) {
    node->prev->next = node->next;
  } else if (parent) {
    (attrib ? parent->f_attrib : parent->f_child) = node->next;
  }
  if (node->next) {
    node->next->prev = node->prev;
  } else if (parent) {
    (attrib ? parent->l_attrib : parent->l_child) = node->prev;
  }
  node->parent = node->prev = node->next = nullptr;
}

void fill_info(XML_PARSE_INFO* info, const HXML_CTX* ctx, const char* base, int ret, const XML_BUILDER& b) {
  // Offsets count from the caller's text, not from the place after a skipped declaration, so they
  // can be passed to xml_line_at.
  int at = (int)(ctx->ptr - base);
  if (ret == 0 && b.failed) info->error = "out of memory";
  if (ret == 0 && !b.root) info->error = "no element";
  if (ret == 0) {
    info->end_offset = at;
    return;
  }
  info->error = ctx->error ? ctx->error : "not well-formed";
  info->error_offset = at;
  if (ctx->e_stack_index > 0 && ctx->e_stack[ctx->e_stack_index]) {
    info->open_offset = (int)(ctx->e_stack[ctx->e_stack_index] - base);
  }
}

}  // namespace

XML_NODE* xml_node_add(XML_NODE* parent, const char* name) {
  XML_NODE* node = (XML_NODE*)calloc(1, sizeof(XML_NODE));
  if (!node) {
    log_print(HT_LOG_ERR, "%s, memory alloc fail!!!\r\n", "xml_node_add");
    return nullptr;
  }
  node->type = NTYPE_TAG;
  node->name = name;
  if (!parent) return node;
  node->parent = parent;
  node->prev = parent->l_child;
  if (parent->l_child) {
    parent->l_child->next = node;
  } else {
    parent->f_child = node;
  }
  parent->l_child = node;
  return node;
}

XML_NODE* xml_attr_add(XML_NODE* node, const char* name, const char* value) {
  if (!node || !name || !value) return nullptr;
  XML_NODE* attr = (XML_NODE*)calloc(1, sizeof(XML_NODE));
  if (!attr) {
    log_print(HT_LOG_ERR, "%s, memory alloc fail!!!\r\n", "xml_attr_add");
    return nullptr;
  }
  attr->type = NTYPE_ATTRIB;
  attr->name = name;
  attr->data = value;
  attr->dlen = (uint32_t)strlen(value);
  attr->parent = node;
  attr->prev = node->l_attrib;
  if (node->l_attrib) {
    node->l_attrib->next = attr;
  } else {
    node->f_attrib = attr;
  }
  node->l_attrib = attr;
  return attr;
}

void xml_node_free(XML_NODE* node) {
  if (!node) return;
  unlink_node(node);
  if (node->type == NTYPE_ATTRIB) {
    free(node);
    return;
  }
  // Post-order walk without recursion: descend to a leaf, free it (it is
  // its parent's first child), then continue from its parent.
  XML_NODE* cur = node;
  for (;;) {
    while (cur->f_child) cur = cur->f_child;
    free_attrs(cur);
    // The subtree's top has to be recognised before its parent is read: it was unlinked above, so
    // its parent is null.
    if (cur == node) break;
    XML_NODE* parent = cur->parent;
    // Taking the freed child off the list makes the next descent start at its sibling: with
    // children A and B, A goes first, then B, then the node itself.
    parent->f_child = cur->next;
    if (cur->next) {
      cur->next->prev = nullptr;
    } else {
      parent->l_child = nullptr;
    }
    free(cur);
    cur = parent;
  }
  free(node);
}

XML_NODE* xml_node_get(XML_NODE* parent, const char* name) {
  if (!parent || !name) return nullptr;
  for (XML_NODE* child = parent->f_child; child; child = child->next) {
    if (child->name && strcasecmp(child->name, name) == 0) return child;
  }
  return nullptr;
}

XML_NODE* xml_attr_get(XML_NODE* node, const char* name) {
  if (!node || !name) return nullptr;
  for (XML_NODE* attr = node->f_attrib; attr; attr = attr->next) {
    if (attr->name && strcasecmp(attr->name, name) == 0) return attr;
  }
  return nullptr;
}

XML_NODE* xxx_hxml_parse(char* p_xml, int len) { return xml_parse_with_info(p_xml, len, nullptr); }

int xml_line_at(const char* text, int len, int offset) {
  if (!text || offset <= 0) return 1;
  int end = offset < len ? offset : len;
  int line = 1;
  for (int i = 0; i < end; i++) {
    if (text[i] == '\n') line++;
  }
  return line;
}

XML_NODE* xml_parse_with_info(char* p_xml, int len, XML_PARSE_INFO* info) {
  if (info) *info = XML_PARSE_INFO{nullptr, -1, -1, -1};
  if (!p_xml || len < 0) {
    log_print(HT_LOG_ERR, "%s, err[%d]\r\n", "xxx_hxml_parse", -1);
    if (info) info->error = "no text";
    return nullptr;
  }
  char* end = p_xml + len;
  char* start = p_xml;
  while (start < end && is_ws(*start)) start++;
  // One leading declaration; without its "?>" the text is parsed as it is.
  if (end - start >= 2 && start[0] == '<' && start[1] == '?') {
    for (char* q = start + 2; q + 1 < end; q++) {
      if (q[0] == '?' && q[1] == '>') {
        start = q + 2;
        break;
      }
    }
  }

  XML_BUILDER builder = {};
  static_assert(sizeof(HXML_CTX) < 16384, "parser context lives on the stack");
  HXML_CTX ctx = {};
  ctx.xmlstart = start;
  ctx.xmlend = end;
  ctx.ptr = start;
  ctx.userdata = &builder;
  ctx.startElement = builder_start;
  ctx.endElement = builder_end;
  ctx.charData = builder_text;

  int ret = hxml_parse(&ctx);
  if (ret != 0) log_print(HT_LOG_ERR, "%s, err[%d]\r\n", "xxx_hxml_parse", ret);
  if (info) fill_info(info, &ctx, p_xml, ret, builder);
  // The root may be null here, which xml_node_free accepts.
  if (ret != 0 || builder.failed) {
    xml_node_free(builder.root);
    return nullptr;
  }
  return builder.root;
}
