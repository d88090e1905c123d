#pragma once
// YAML read with libyaml into a small node tree. libyaml reports every
// scalar untyped; the YAML 1.1 rules are applied here: a plain `on`, `yes`,
// `off`, ... is a boolean, `~` and `null` are null, and numbers are numbers.
// Quoted scalars stay text. Anchors and aliases share one node.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace kav {

struct YamlNode {
  enum class Kind { scalar, sequence, mapping } kind = Kind::scalar;
  std::string text;  // scalars
  bool plain = false;  // an untagged plain scalar, which the YAML 1.1 rules type
  std::vector<size_t> items;                     // sequences
  std::vector<std::pair<size_t, size_t>> pairs;  // mappings, in file order
};

struct YamlDoc {
  std::vector<YamlNode> nodes;
  size_t root = 0;
  const YamlNode& at(size_t i) const { return nodes[i]; }
};

struct YamlLimits {
  size_t max_depth = 64;
  size_t max_nodes = 200000;  // also bounds what aliases expand to
};

// The first document of `text`; nullopt when it does not parse, is empty, or
// exceeds the limits.
std::optional<YamlDoc> parse_yaml(std::string_view text, YamlLimits limits = {});

// A scalar typed by the YAML 1.1 rules (plain scalars only; others are text).
Json yaml_scalar(const YamlNode& n);
// A node as JSON (mapping keys as text: true/false/null for typed keys);
// nullopt when expanding aliases would pass the node limit.
std::optional<Json> yaml_to_json(const YamlDoc& doc, size_t node, YamlLimits limits = {});
// A scalar's text, or a structure written as one line of JSON.
std::string yaml_text(const YamlDoc& doc, size_t node);

// The value of the mapping's first key for which `key_matches(typed key)`
// holds; nullopt when none does or the node is not a mapping.
template <typename Pred>
std::optional<size_t> yaml_find(const YamlDoc& doc, size_t mapping, Pred key_matches) {
  const YamlNode& m = doc.at(mapping);
  if (m.kind != YamlNode::Kind::mapping) return std::nullopt;
  for (const auto& [k, v] : m.pairs)
    if (doc.at(k).kind == YamlNode::Kind::scalar && key_matches(yaml_scalar(doc.at(k)))) return v;
  return std::nullopt;
}
// The value under a text key.
std::optional<size_t> yaml_get(const YamlDoc& doc, size_t mapping, std::string_view key);

}  // namespace kav
