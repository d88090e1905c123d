/*
 * Reads YAML through libyaml's event stream into a flat vector of nodes that refer to each other
 * by index, then types scalars and converts nodes to JSON on request. parse_yaml pulls the events
 * and hands them to Builder, which creates a node and hangs it into the innermost open collection.
 * An alias adds the index of an existing node, so the result can share nodes or even loop. That is
 * why yaml_to_json carries its own depth and node limits.
 */
#include "common/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

namespace kav {
namespace {

// Matched by exact spelling, so "yEs" stays text. The empty entry among the nulls covers a key
// with no value, as in `key:`.
constexpr std::string_view YAML11_TRUE[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
constexpr std::string_view YAML11_FALSE[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
constexpr std::string_view YAML11_NULL[] = {"", "~", "null", "Null", "NULL"};

template <typename Range>
bool one_of(const Range& r, std::string_view s) {
  return std::find(std::begin(r), std::end(r), s) != std::end(r);
}

std::optional<Json> yaml_int(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  if (s.empty()) return std::nullopt;
  const bool negative = s.front() == '-';
  std::string_view digits(s);
  if (s.front() == '-' || s.front() == '+') digits.remove_prefix(1);
  int base = 10;
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits.front() == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // The whole text has to be consumed. 12ab and values beyond int64 give nullopt and, having no
  // dot, end as text.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return Json(negative ? -v : v);
}

std::optional<Json> yaml_float(const std::string& s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return Json(INFINITY);
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Json(-INFINITY);
  // Without a dot it is no float, so 1e3 stays text. An empty string also leaves here, before
  // front() is called below.
  if (s.find('.') == std::string::npos) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data() + (s.front() == '+'), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return Json(v);
}

struct Builder {
  YamlLimits limits;
  YamlDoc doc;
  std::vector<size_t> open;                  // collections being filled
  std::map<size_t, std::optional<size_t>> pending_key;  // per open mapping
  std::map<std::string, size_t> anchors;
  bool has_root = false;

  bool add(size_t node) {
    if (open.empty()) {
      doc.root = node;
      has_root = true;
      return true;
    }
    YamlNode& parent = doc.nodes[open.back()];
    if (parent.kind == YamlNode::Kind::sequence) {
      parent.items.push_back(node);
    } else {
      // Nodes reach a mapping as key, value, key, value. The first is parked under the mapping's
      // index and the second completes the pair, so a nested mapping, even one used as a key,
      // leaves the outer one's state alone.
      auto& key = pending_key[open.back()];
      if (!key) {
        key = node;
      } else {
        parent.pairs.emplace_back(*key, node);
        key.reset();
      }
    }
    return true;
  }

  std::optional<size_t> make(YamlNode n, const yaml_char_t* anchor) {
    if (doc.nodes.size() >= limits.max_nodes) return std::nullopt;
    doc.nodes.push_back(std::move(n));
    const size_t index = doc.nodes.size() - 1;
    // Recorded before the node has children, so a collection can alias itself; a reused name
    // points to its latest node.
    if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = index;
    return index;
  }

  // false: stop (error or limit).
  bool on(const yaml_event_t& e, bool& done) {
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        YamlNode n;
        n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        n.plain = e.data.scalar.plain_implicit && e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        auto i = make(std::move(n), e.data.scalar.anchor);
        return i && add(*i);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open.size() >= limits.max_depth) return false;
        YamlNode n;
        n.kind = e.type == YAML_SEQUENCE_START_EVENT ? YamlNode::Kind::sequence : YamlNode::Kind::mapping;
        auto i = make(std::move(n), e.type == YAML_SEQUENCE_START_EVENT ? e.data.sequence_start.anchor
                                                                        : e.data.mapping_start.anchor);
        // Attached before it is opened; the other way round it would be added to itself.
        if (!i || !add(*i)) return false;
        open.push_back(*i);
        return true;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        pending_key.erase(open.back());
        open.pop_back();
        return true;
      case YAML_ALIAS_EVENT: {
        // libyaml's event parser does not resolve aliases, so an undefined one is refused here.
        const auto it = anchors.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        return it != anchors.end() && add(it->second);
      }
      // The first document's end stops the loop. An empty stream arrives here without a root,
      // which parse_yaml turns into nullopt.
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT: done = true; return true;
      default: return true;
    }
  }
};

}  // namespace

std::optional<YamlDoc> parse_yaml(std::string_view text, YamlLimits limits) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return std::nullopt;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Builder b{limits};
  bool ok = true, done = false;
  while (!done) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      ok = false;
      break;
    }
    ok = b.on(event, done);
    // Freed before ok is tested, so a refused event is released too; on has already copied the
    // text it keeps.
    yaml_event_delete(&event);
    if (!ok) break;
  }
  yaml_parser_delete(&parser);
  if (!ok || !b.has_root) return std::nullopt;
  return std::move(b.doc);
}

Json yaml_scalar(const YamlNode& n) {
  if (!n.plain) return n.text;
  if (one_of(YAML11_NULL, n.text)) return nullptr;
  if (one_of(YAML11_TRUE, n.text)) return true;
  if (one_of(YAML11_FALSE, n.text)) return false;
  if (auto i = yaml_int(n.text)) return *i;
  if (auto f = yaml_float(n.text)) return *f;
  return n.text;
}

std::optional<Json> yaml_to_json(const YamlDoc& doc, size_t node, YamlLimits limits) {
  size_t budget = limits.max_nodes;
  // Depth is bounded by the parse; aliases are bounded by the budget.
  auto convert = [&](auto& self, size_t i, size_t depth) -> std::optional<Json> {
    // Each visit costs one unit, so a shared node is paid for every time it is reached. A
    // collection that contains itself runs into the depth limit.
    if (budget == 0 || depth > limits.max_depth) return std::nullopt;
    --budget;
    const YamlNode& n = doc.at(i);
    if (n.kind == YamlNode::Kind::scalar) return yaml_scalar(n);
    if (n.kind == YamlNode::Kind::sequence) {
      Json out = Json::array();
      for (size_t item : n.items) {
        auto v = self(self, item, depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return out;
    }
    Json out = Json::object();
    for (const auto& [k, v] : n.pairs) {
      auto value = self(self, v, depth + 1);
      if (!value) return std::nullopt;
      const Json key = doc.at(k).kind == YamlNode::Kind::scalar ? yaml_scalar(doc.at(k)) : Json(yaml_text(doc, k));
      // A typed key becomes its JSON text: plain `on` gives "true". When keys coincide the last
      // value wins, whereas yaml_find returns the first.
      out[key.is_string() ? key.get<std::string>() : key.dump()] = std::move(*value);
    }
    return out;
  };
  return convert(convert, node, 0);
}

std::string yaml_text(const YamlDoc& doc, size_t node) {
  const YamlNode& n = doc.at(node);
  if (n.kind == YamlNode::Kind::scalar) return n.text;
  auto j = yaml_to_json(doc, node);
  return j ? dump_line(*j) : "";
}

std::optional<size_t> yaml_get(const YamlDoc& doc, size_t mapping, std::string_view key) {
  // Keys are compared after typing, so "on" finds a quoted key but not a plain one, which is a
  // boolean.
  return yaml_find(doc, mapping, [&](const Json& k) { return k.is_string() && k.get<std::string>() == key; });
}

}  // namespace kav
