// link: runtime
// The XML reader on arbitrary text: parse, walk the tree, free it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/xml_node.h"

namespace {

// Touches every name and data string so that ASan checks them.
size_t walk(const XML_NODE* root) {
  size_t total = 0;
  const XML_NODE* n = root;
  while (n) {
    total += strlen(n->name);
    if (n->data) total += n->dlen;
    for (const XML_NODE* a = n->f_attrib; a; a = a->next) total += strlen(a->name) + strlen(a->data);
    if (n->f_child) {
      n = n->f_child;
      continue;
    }
    while (n && !n->next && n != root) n = n->parent;
    if (!n || n == root) break;
    n = n->next;
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  // The parser terminates strings in place: it needs a writable copy.
  std::vector<char> buf(data, data + size);
  buf.push_back('\0');
  XML_NODE* root = xxx_hxml_parse(buf.data(), (int)size);
  if (!root) return 0;
  volatile size_t sink = walk(root);
  (void)sink;
  xml_node_get(root, "log_enable");
  xml_node_free(root);
  return 0;
}
