#include "execution/junit.hpp"

#include <cmath>
#include <cstring>
#include <pugixml.hpp>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace kav::execution {
namespace {

// The text directly inside an element before its first child element.
std::string leading_text(const pugi::xml_node& node) {
  std::string out;
  for (auto child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) break;
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

// A failure or error element's message: its `message` attribute, else its trimmed text.
std::optional<std::string> message_of(const pugi::xml_node& node) {
  if (std::string m = node.attribute("message").value(); !m.empty()) return m;
  if (std::string t = strip(leading_text(node)); !t.empty()) return t;
  return std::nullopt;
}

// Seconds as milliseconds, truncated; nothing when not a finite number.
std::optional<int64_t> millis(const pugi::xml_attribute& time) {
  if (!time) return std::nullopt;
  auto seconds = parse_float(time.value());
  if (!seconds) return std::nullopt;
  const double ms = std::trunc(*seconds * 1000.0);
  if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(ms);
}

std::string without_outer_dots(std::string s) {
  const auto first = s.find_first_not_of('.');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of('.') - first + 1);
}

TestCaseInput read_case(const pugi::xml_node& tc) {
  TestCaseInput c;
  const pugi::xml_attribute name = tc.attribute("name");
  c.name = without_outer_dots(std::string(tc.attribute("classname").value()) + "." + (name ? name.value() : "unknown"));
  c.duration_ms = millis(tc.attribute("time"));
  if (auto f = tc.child("failure")) {
    c.status = "fail";
    c.failure_message = message_of(f);
  } else if (auto e = tc.child("error")) {
    c.status = "error";
    c.failure_message = message_of(e);
  } else if (tc.child("skipped")) {
    c.status = "skip";
  } else {
    c.status = "pass";
  }
  return c;
}

}  // namespace

std::expected<std::vector<TestCaseInput>, std::string> parse_junit(std::string_view xml) {
  pugi::xml_document doc;
  // With parse_doctype a declaration becomes a node we can see and refuse;
  // pugixml never expands entities other than the five predefined ones.
  const auto parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!parsed)
    return std::unexpected(std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));

  // One walk in document order, without recursion: refuse declarations and
  // excessive depth, and collect every testcase element.
  std::vector<TestCaseInput> cases;
  const pugi::xml_node root = doc.document_element();
  const bool single = std::strcmp(root.name(), "testcase") == 0;
  size_t depth = 0;
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (node.type() == pugi::node_doctype) return std::unexpected("document type declarations are not accepted");
    if (node.type() == pugi::node_element && !single && std::strcmp(node.name(), "testcase") == 0)
      cases.push_back(read_case(node));
    if (node.first_child()) {
      if (++depth > MAX_JUNIT_DEPTH)
        return std::unexpected("elements nested deeper than " + std::to_string(MAX_JUNIT_DEPTH) + " levels");
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (node == doc)
        node = pugi::xml_node();
      else
        --depth;
    }
    if (node) node = node.next_sibling();
  }
  if (single) cases.push_back(read_case(root));
  return cases;
}

}  // namespace kav::execution
