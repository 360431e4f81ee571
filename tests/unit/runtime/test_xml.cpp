/*
 * Runs the XML parser over small documents and checks the node tree, the log lines and the parse
 * events that come out. ParsedXml owns text and tree for one document, and the helpers below it
 * flatten children and attributes into values that can be compared. Further tests build trees by
 * hand with xml_node_add and xml_attr_add to check lookup, unlinking and freeing. The last group
 * fills an HXML_CTX itself and calls hxml_parse directly, below the tree layer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/hxml.h"
#include "runtime/sys_log.h"
#include "runtime/xml_node.h"
#include "tests/unit/common/test_util.h"

namespace {

// Owns a writable copy of the text (the parser works in place) and the tree.
class ParsedXml {
 public:
  // The NUL goes into the buffer but is not counted in the length handed to the parser. push_back
  // may move the storage, so data() is taken only afterwards, and buf_ must not change once the
  // parser has run.
  explicit ParsedXml(const std::string& text) : buf_(text.begin(), text.end()) {
    buf_.push_back('\0');
    root_ = xxx_hxml_parse(buf_.data(), (int)text.size());
  }
  // The destructor body runs before the members are destroyed, so buf_ still exists while the tree
  // is being freed.
  ~ParsedXml() { xml_node_free(root_); }
  // Null when parsing failed or the text held no element. The tree stays owned by this object, so
  // callers must not free it.
  XML_NODE* root() const { return root_; }

 private:
  std::vector<char> buf_;
  XML_NODE* root_;
};

std::string data_of(const XML_NODE* n) { return n && n->data ? std::string(n->data, n->dlen) : "<none>"; }

// Follows the forward links only; prev and l_child need checks of their own. The node must not be
// null.
std::vector<XML_NODE*> children(const XML_NODE* n) {
  std::vector<XML_NODE*> out;
  for (XML_NODE* c = n->f_child; c; c = c->next) out.push_back(c);
  return out;
}

// Checks the type of each attribute node, and that dlen agrees with the terminating NUL, while it
// collects the pairs. These are EXPECT checks, so a bad entry is reported and the walk goes on.
std::vector<std::pair<std::string, std::string>> attrs(const XML_NODE* n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (XML_NODE* a = n->f_attrib; a; a = a->next) {
    EXPECT_EQ(NTYPE_ATTRIB, a->type);
    EXPECT_EQ(strlen(a->data), a->dlen);
    out.emplace_back(a->name, a->data);
  }
  return out;
}

// Opens and closes the same element depth times: nested(2) gives "<e><e></e></e>".
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; i++) s += "<e>";
  for (int i = 0; i < depth; i++) s += "</e>";
  return s;
}

TEST(XmlTree, RootWithChildrenInDocumentOrder) {
  // The line breaks, tab and blanks between the tags must leave no trace: the root gets two
  // children and no text nodes.
  ParsedXml x("<cfg>\r\n\t<a>one</a>\n <b>two</b>\n</cfg>");
  ASSERT_NE(nullptr, x.root());
  EXPECT_STREQ("cfg", x.root()->name);
  EXPECT_EQ(nullptr, x.root()->parent);
  EXPECT_EQ(1u, x.root()->finish);
  auto kids = children(x.root());
  ASSERT_EQ(2u, kids.size());
  EXPECT_STREQ("a", kids[0]->name);
  EXPECT_EQ("one", data_of(kids[0]));
  EXPECT_STREQ("b", kids[1]->name);
  EXPECT_EQ("two", data_of(kids[1]));
  EXPECT_EQ(x.root()->l_child, kids[1]);
  EXPECT_EQ(kids[0], kids[1]->prev);
  EXPECT_EQ(x.root(), kids[0]->parent);
  EXPECT_EQ(1u, kids[0]->finish);
  EXPECT_EQ(3u, strlen(kids[0]->data));  // terminated in place
}

TEST(XmlTree, ElementText) {
  struct Case {
    const char* xml;
    const char* data;  // "<none>" for no data
  } cases[] = {
      {"<r> x </r>", "x "},  // leading whitespace skipped, trailing kept
      {"<r>\r\n\tv a l</r>", "v a l"},
      {"<r></r>", "<none>"},
      {"<r/>", "<none>"},
      {"<r \t/>", "<none>"},
      {"<r> \r\n\t </r>", "<none>"},
      {"<r><![CDATA[a & b > c]]></r>", "a & b > c"},
      {"<r>  <![CDATA[ keep ]]></r>", " keep "},
      {"<r><![CDATA[]]></r>", ""},
      {"<r>a&amp;b</r>", "a&amp;b"},  // no entity decoding
      {"<r>'single' \"double\"</r>", "'single' \"double\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    ParsedXml x(c.xml);
    ASSERT_NE(nullptr, x.root());
    // The right side is a std::string, so this compares contents, not pointers. For "<r> x </r>"
    // the data is "x " and dlen is 2.
    EXPECT_EQ(c.data, data_of(x.root()));
    if (x.root()->data) {
      EXPECT_EQ(strlen(x.root()->data), x.root()->dlen);
    }
  }
}

// Parsing ends when the root element closes, which is why the garbage, the text and the stray end
// tag behind it do no harm.
TEST(XmlTree, AcceptedDocuments) {
  struct Case {
    const char* xml;
    const char* root;
    // Direct children only: the nested a, b, c document counts as 1.
    int children;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<cfg><a>1</a></cfg>", "cfg", 1},
      {"  \r\n<?xml version=\"1.0\" encoding=\"utf-8\"?><cfg/>", "cfg", 0},
      {"<cfg><!-- c1 --><a>1</a>\n<!-- c2 -->\n<b>2</b><!--c3--></cfg>", "cfg", 2},
      {"<!-- before --> <cfg/>", "cfg", 0},
      {"<cfg><a>1</A></CFG>", "cfg", 1},  // end tags compare ignoring case
      {"<cfg><a>1</a ></cfg\t>", "cfg", 1},
      {"< cfg >< a/></ cfg>", "cfg", 1},
      {"<cfg/>trailing <<< garbage", "cfg", 0},
      {"<cfg></cfg>text</x>", "cfg", 0},
      {"<cfg><a><b><c/></b></a></cfg>", "cfg", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    ParsedXml x(c.xml);
    ASSERT_NE(nullptr, x.root());
    EXPECT_STREQ(c.root, x.root()->name);
    EXPECT_EQ((size_t)c.children, children(x.root()).size());
  }
}

TEST(XmlTree, RejectedDocumentsAreLogged) {
  const char* cases[] = {
      "<r>text<child/></r>",     // no mixed content
      "<r><![CDATA[a<b]]></r>",  // "<" ends a CDATA section
      "<r><![CDATA[abc</r>",     // no "]]>"
      "<r><a>1</a>tail</r>",     // text after a child
      "<r><a>1</a>",             // end of text with an open element
      "<r>",                     // idem
      "<r",                      // end inside a start tag
      "<r a=\"1></r>",           // missing closing quote
      "<r a=",                   // end inside an attribute
      "<r><!-- open </r>",       // unterminated comment
      "text<r/>",                // no "<"
      "</r>",                    // end tag with nothing open
      "<r>x</r",                 // end inside an end tag
      "<r>x</r y>",              // junk in an end tag
      "<r>x<b</r>",              // text then a start tag
  };
  for (const char* xml : cases) {
    SCOPED_TRACE(xml);
    // Must exist before ParsedXml, because the parse and its logging happen inside that
    // constructor.
    LogCapture log(HT_LOG_ERR);
    ParsedXml x(xml);
    EXPECT_EQ(nullptr, x.root());
    // Matching starts at "] : " so that whatever stands earlier in the log line does not matter.
    EXPECT_TRUE(log.contains("] : [ERROR] xxx_hxml_parse, err[-1]\r\n")) << log.text();
  }
}

// "host" comes from the end tag and "port" from the element still open. The inner function logs
// the two names and the outer one then logs its own failure, so both lines are expected.
TEST(XmlTree, MismatchedEndTagLogsBothNames) {
  LogCapture log(HT_LOG_ERR);
  ParsedXml x("<cfg><port>80</host></cfg>");
  EXPECT_EQ(nullptr, x.root());
  EXPECT_TRUE(log.contains("[ERROR] hxml_parse_element_end, cur name[host] != stack name[port]!!!\r\n")) << log.text();
  EXPECT_TRUE(log.contains("[ERROR] xxx_hxml_parse, err[-1]\r\n"));
}

// A null root is not by itself an error: for empty text hxml_parse returns 0, as the
// CallbackEvents table shows.
TEST(XmlTree, EmptyTextHasNoRoot) {
  for (const char* xml : {"", " \r\n\t", "<?xml version=\"1.0\"?>  "}) {
    SCOPED_TRACE(xml);
    ParsedXml x(xml);
    EXPECT_EQ(nullptr, x.root());
  }
}

// An unquoted value ends at a blank, at ">" or at the "/" directly before ">", so "a/b" stays
// whole while "v/" loses its slash. In k='a b' the value therefore stops at "'a", and the leftover
// "b'" is a bare word at the end, which is dropped.
TEST(XmlTree, Attributes) {
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* xml;
    Attrs expected;
  } cases[] = {
      {"<r q=\"a b\" u=v bare/>", {{"q", "a b"}, {"u", "v"}}},  // bare word at the end dropped
      {"<r bare k=\"v\"/>", {{"bare k", "v"}}},                 // bare word joins the next name
      {"<r k = \"v\" >x</r>", {{"k", "v"}}},                    // blanks around "=" removed
      {"<r k=v>x</r>", {{"k", "v"}}},
      {"<r k=v/>", {{"k", "v"}}},
      {"<r k=a/b>x</r>", {{"k", "a/b"}}},
      {"<r k='a b'/>", {{"k", "'a"}}},  // single quotes are plain characters
      {"<r k=\"<&>\"/>", {{"k", "<&>"}}},
      {"<r k=\"\"/>", {{"k", ""}}},
      {"<r a=\"1\"b=\"2\"/>", {{"a", "1"}, {"b", "2"}}},
      {"<r>x</r>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    ParsedXml x(c.xml);
    ASSERT_NE(nullptr, x.root());
    EXPECT_EQ(c.expected, attrs(x.root()));
    // Splitting the attributes must leave the element name intact, even where the name is directly
    // followed by "/" or ">" or a blank.
    EXPECT_STREQ("r", x.root()->name);
  }
  ParsedXml x("<r><item Name=\"cam\" id=3/></r>");
  // Both lookups ignore case: "ITEM" finds item, and "name" below finds the attribute written as
  // Name.
  XML_NODE* item = xml_node_get(x.root(), "ITEM");
  ASSERT_NE(nullptr, item);
  ASSERT_NE(nullptr, xml_attr_get(item, "name"));
  EXPECT_STREQ("cam", xml_attr_get(item, "name")->data);
  EXPECT_EQ(item, xml_attr_get(item, "id")->parent);
  EXPECT_EQ(nullptr, xml_attr_get(item, "missing"));
}

// Attributes beyond the limit are dropped without failing the parse: a0 to a98 remain of the 120.
// The child c shows that the parser still finds the end of the long tag.
TEST(XmlTree, AtMost99AttributesPerTag) {
  std::string xml = "<r";
  for (int i = 0; i < 120; i++) xml += " a" + std::to_string(i) + "=" + std::to_string(i);
  xml += "><c/></r>";
  ParsedXml x(xml);
  ASSERT_NE(nullptr, x.root());
  auto list = attrs(x.root());
  ASSERT_EQ(99u, list.size());
  EXPECT_EQ("a98", list.back().first);
  EXPECT_EQ(1u, children(x.root()).size());
}

// Checks both sides of the limit: 1023 open elements are accepted and 1024 are refused.
TEST(XmlTree, NestingDepthLimit) {
  {
    ParsedXml x(nested(1023));
    ASSERT_NE(nullptr, x.root());
    // Starts at 1 for the root itself; each step down to a first child adds one level.
    int depth = 1;
    for (XML_NODE* n = x.root(); n->f_child; n = n->f_child) depth++;
    EXPECT_EQ(1023, depth);
  }
  LogCapture log(HT_LOG_ERR);
  ParsedXml x(nested(1024));
  EXPECT_EQ(nullptr, x.root());
  EXPECT_TRUE(log.contains("xxx_hxml_parse, err[-1]"));
}

TEST(XmlTree, NodeGetIgnoresCaseAndTakesTheFirst) {
  ParsedXml x("<cfg><Port>1</Port><port>2</port><host>h</host></cfg>");
  ASSERT_NE(nullptr, x.root());
  // Both Port and port match, and the first in document order wins, so the data is "1" rather than
  // "2".
  EXPECT_EQ("1", data_of(xml_node_get(x.root(), "PORT")));
  EXPECT_EQ("h", data_of(xml_node_get(x.root(), "host")));
  EXPECT_EQ(nullptr, xml_node_get(x.root(), "missing"));
  EXPECT_EQ(nullptr, xml_node_get(nullptr, "port"));
  EXPECT_EQ(nullptr, xml_node_get(x.root(), nullptr));
}

TEST(XmlNodeFree, UnlinksFromParentAndSiblings) {
  struct Case {
    // Index of the child to free: first, middle and last each touch different links, including
    // f_child and l_child of the parent.
    int victim;
    const char* remaining;
  } cases[] = {{0, "bc"}, {1, "ac"}, {2, "ab"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.victim);
    XML_NODE* root = xml_node_add(nullptr, "root");
    XML_NODE* kids[3];
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; i++) kids[i] = xml_node_add(root, names[i]);
    // The victim gets an attribute and a child of its own, so that freeing it also has to release
    // what hangs below it.
    xml_attr_add(kids[c.victim], "k", "v");
    xml_node_add(kids[c.victim], "grandchild");
    xml_node_free(kids[c.victim]);
    std::string seen;
    for (XML_NODE* n = root->f_child; n; n = n->next) seen += n->name;
    EXPECT_EQ(c.remaining, seen);
    std::string back;
    // Walks from the last child backwards and prepends each name, so intact prev links give the
    // same string as the forward walk. With b freed it meets c, then a, and builds "ac".
    for (XML_NODE* n = root->l_child; n; n = n->prev) back = n->name + back;
    EXPECT_EQ(c.remaining, back);
    xml_node_free(root);
  }
}

// Attributes form a list apart from the children. Freeing the middle one must join a to c and
// leave l_attrib on c.
TEST(XmlNodeFree, AttributeNodeUnlinksFromList) {
  XML_NODE* root = xml_node_add(nullptr, "root");
  xml_attr_add(root, "a", "1");
  XML_NODE* b = xml_attr_add(root, "b", "2");
  xml_attr_add(root, "c", "3");
  EXPECT_EQ(1u, b->dlen);
  xml_node_free(b);
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ((Attrs{{"a", "1"}, {"c", "3"}}), attrs(root));
  EXPECT_STREQ("c", root->l_attrib->name);
  xml_node_free(root);
  xml_node_free(nullptr);
}

TEST(XmlNodeFree, DeepAndWideTreesWithoutRecursion) {
  // Far deeper than the parser allows: freeing must not use the C stack.
  XML_NODE* root = xml_node_add(nullptr, "root");
  XML_NODE* cur = root;
  // Each round adds an attribute, a leaf and the next level, about 600000 nodes in all. The leaf
  // comes before "deep", so freeing has to move on to a sibling as well as down at each level.
  for (int i = 0; i < 200000; i++) {
    xml_attr_add(cur, "k", "v");
    xml_node_add(cur, "leaf");
    cur = xml_node_add(cur, "deep");
  }
  xml_node_free(root);  // ASan reports any leak
}

// hxml_parse with its own callbacks: the order and content of the events.
struct Events {
  std::string log;
};

// attr holds names and values in turn and ends with a null name followed by a null value. For <a
// x=1> it is "x", "1", null, null, which is logged as "S(a x=1)".
void on_start(void* u, const char* name, const char** attr) {
  Events* e = (Events*)u;
  e->log += "S(" + std::string(name);
  int i = 0;
  for (; attr[i]; i += 2) e->log += " " + std::string(attr[i]) + "=" + attr[i + 1];
  EXPECT_EQ(nullptr, attr[i + 1]);
  e->log += ")";
}
void on_end(void* u, const char* name) { ((Events*)u)->log += "E(" + std::string(name) + ")"; }
// The text arrives both NUL-terminated and with its length, and the two must agree.
void on_text(void* u, const char* text, int len) {
  EXPECT_EQ(strlen(text), (size_t)len);
  ((Events*)u)->log += "T(" + std::string(text, len) + ")";
}

// Events already delivered are not taken back when the parse fails later: "<a><b></a>" returns -1
// after two start events. An end tag that does not match raises no end event.
TEST(HxmlParse, CallbackEvents) {
  struct Case {
    const char* xml;
    int ret;
    const char* events;
  } cases[] = {
      {"<a x=1><b/><c y=\"2\">t </c></a>", 0, "S(a x=1)S(b)E(b)S(c y=2)T(t )E(c)E(a)"},
      {"<a><b/></a> ignored", 0, "S(a)S(b)E(b)E(a)"},
      {"<a/><b/>", 0, "S(a)E(a)"},
      {"<a>", -1, "S(a)"},
      {"<a><b></a>", -1, "S(a)S(b)"},
      {"", 0, ""},
      {"<?xml?><a/>", -1, "S(?xml?)S(a)E(a)"},  // only the tree reader skips a declaration
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    std::string text = c.xml;
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    Events ev;
    HXML_CTX ctx = {};
    ctx.xmlstart = ctx.ptr = buf.data();
    // One past the last character of the text, so the added NUL lies outside the range to parse.
    ctx.xmlend = buf.data() + text.size();
    ctx.userdata = &ev;
    ctx.startElement = on_start;
    ctx.endElement = on_end;
    ctx.charData = on_text;
    EXPECT_EQ(c.ret, hxml_parse(&ctx));
    EXPECT_EQ(c.events, ev.log);
  }
}

// Each text breaks off in a different state of the parser. All of them are errors except the
// single blank, which holds no markup and returns 0.
TEST(HxmlParse, NeverReadsPastTheEnd) {
  // The buffer is exactly the text, with no terminating NUL: ASan watches.
  const char* cases[] = {"<",     "<a",     "<a ",     "<a b", "<a b=", "<a b=\"", "<a b=c",       "<a>", "<a> x",
                         "<a></", "<a></a", "<a></a ", "<!-",  "<!--",  "<!-- -",  "<a><![CDATA[", "<a/", " "};
  for (const char* xml : cases) {
    SCOPED_TRACE(xml);
    size_t n = strlen(xml);
    // A heap block of exactly n bytes, so that reading even one byte more leaves the allocation
    // and ASan reports it.
    char* buf = new char[n];
    memcpy(buf, xml, n);
    // The callbacks stay null here although "<a>" reaches a start event, so the parser also has to
    // work without them.
    HXML_CTX ctx = {};
    ctx.xmlstart = ctx.ptr = buf;
    ctx.xmlend = buf + n;
    int ret = hxml_parse(&ctx);
    EXPECT_EQ(std::string(xml) == " " ? 0 : -1, ret);
    delete[] buf;
  }
}

}  // namespace
