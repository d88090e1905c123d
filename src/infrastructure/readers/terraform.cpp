/*
 * Extracts stacks, modules, variables and environments from Terraform files by scanning text,
 * without evaluating any expression. The folder walk finds every directory holding .tf files; each
 * becomes a stack built from its primary file and its variables.tf. Block bodies are cut out first
 * by counting braces, then searched line by line for single assignments. Most helpers pass views
 * into the file's text, so that text must stay alive until the JSON has been built. Environments
 * are derived last, from the finished stack records.
 */
#include "infrastructure/readers/terraform.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/text.hpp"

namespace kav::infrastructure {
namespace {

constexpr std::string_view TERRAFORM_DIR = "infrastructure/terraform";
constexpr std::string_view SPACE = " \t";

// Returns at least one line, even for empty text, and drops a trailing carriage return so CRLF
// files parse alike. The views point into the caller's text.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Stops after the last piece; text ending in a line break therefore yields a final empty line.
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

std::string_view skip_space(std::string_view s) {
  const auto p = s.find_first_not_of(SPACE);
  return p == std::string_view::npos ? std::string_view{} : s.substr(p);
}

// The right-hand side of a line "  key = rhs", or nullopt.
std::optional<std::string_view> assignment(std::string_view line, std::string_view key) {
  std::string_view s = skip_space(line);
  if (!s.starts_with(key)) return std::nullopt;
  s.remove_prefix(key.size());
  // The key must be followed by '=' or a blank, so "source_dir = x" is not taken for "source". A
  // match with nothing after '=' returns an empty view, which callers must tell apart from
  // nullopt.
  if (!s.empty() && s.front() != '=' && s.find_first_of(SPACE) != 0) return std::nullopt;
  s = skip_space(s);
  if (s.empty() || s.front() != '=') return std::nullopt;
  return skip_space(s.substr(1));
}

// The text of a double-quoted string at the start of `s` (escapes undone).
std::optional<std::string> quoted(std::string_view s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    // The character after a backslash is copied as it stands, so an escaped quote does not end the
    // string.
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == '"') {
      return out;
    } else {
      out += s[i];
    }
  }
  // An unterminated string counts as no string at all.
  return std::nullopt;
}

// The body is a view without the outer braces; it is valid only as long as the scanned text.
struct Block {
  std::string name;
  std::string_view body;
};

// Blocks opened in the first column by `keyword "NAME" {`; the body runs to
// the brace that balances the opening one, or to the end of the file.
std::vector<Block> blocks(std::string_view text, std::string_view keyword) {
  std::vector<Block> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = std::min(text.find('\n', pos), text.size());
    std::string_view s = text.substr(pos, eol - pos);
    // Scanning resumes on the next line, not after the body. Indented lines inside the body do not
    // begin with the keyword and are passed over.
    pos = eol + 1;
    if (!s.starts_with(keyword)) continue;
    s.remove_prefix(keyword.size());
    if (s.empty() || SPACE.find(s.front()) == std::string_view::npos) continue;
    s = skip_space(s);
    if (s.empty() || s.front() != '"') continue;
    const auto close = s.find('"', 1);
    // A closing quote at index 1 means an empty name.
    if (close == std::string_view::npos || close == 1) continue;
    std::string name(s.substr(1, close - 1));
    std::string_view rest = skip_space(s.substr(close + 1));
    if (rest.empty() || rest.front() != '{') continue;
    // The view lies within text, so the pointer difference is an offset; one more steps past the
    // brace. For 'module "a" {' at offset 0 the brace is at 11 and the body starts at 12.
    const size_t body_start = static_cast<size_t>(rest.data() - text.data()) + 1;
    // An interpolation such as ${x} opens and closes its own brace, so it leaves the depth
    // unchanged.
    int depth = 1;
    size_t i = body_start;
    for (; i < text.size(); ++i) {
      if (text[i] == '{') ++depth;
      if (text[i] == '}' && --depth == 0) break;
    }
    out.push_back({std::move(name), text.substr(body_start, i - body_start)});
  }
  return out;
}

// Returns the predicate's first result that holds a value, so a predicate can reject a matching
// key with an unsuitable value and let the search go on.
template <typename Pred>
std::optional<std::string_view> first_line(std::string_view body, Pred pred) {
  for (auto line : lines_of(body))
    if (auto v = pred(line)) return v;
  return std::nullopt;
}

// Accepts a quoted string or a heredoc; anything else on the right-hand side lets the search
// continue, and null means none was found.
Json description_of(std::string_view body) {
  const auto lines = lines_of(body);
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto rhs = assignment(lines[i], "description");
    if (!rhs) continue;
    if (rhs->starts_with("<<")) {
      std::string_view tag = rhs->substr(2);
      // Both "<<EOT" and "<<-EOT" give the marker EOT.
      if (tag.starts_with("-")) tag.remove_prefix(1);
      const std::string marker = strip(tag);
      if (marker.empty()) continue;
      std::vector<std::string> parts;
      // Lines up to the marker, or to the end of the body if it never comes, are trimmed and
      // joined with spaces, blank ones dropped.
      for (size_t j = i + 1; j < lines.size() && strip(lines[j]) != marker; ++j)
        if (std::string t = strip(lines[j]); !t.empty()) parts.push_back(t);
      return join(parts, " ");
    }
    if (auto text = quoted(*rhs)) return *text;
  }
  return nullptr;
}

// Takes the list from the first contains( call: 'contains(["dev", "prod"], var.environment)' gives
// dev and prod. Null means no such literal list, whereas an empty list gives an empty array.
Json allowed_values(std::string_view body) {
  const auto at = body.find("contains(");
  if (at == std::string_view::npos) return nullptr;
  // Nine is the length of "contains(".
  std::string_view s = skip_space(body.substr(at + 9));
  // Spaces and line breaks may stand between the parenthesis and the bracket.
  s = s.substr(std::min(s.find_first_not_of(" \t\r\n"), s.size()));
  if (s.empty() || s.front() != '[') return nullptr;
  const auto close = s.find(']');
  if (close == std::string_view::npos) return nullptr;
  Json out = Json::array();
  for (const auto& item : split(s.substr(1, close - 1), ',')) {
    std::string v = item;
    const auto first = v.find_first_not_of(" \t\r\n\"");
    // Skips the empty piece a trailing comma leaves behind.
    if (first == std::string::npos) continue;
    v = v.substr(first, v.find_last_not_of(" \t\r\n\"") - first + 1);
    out.push_back(v);
  }
  return out;
}

// At least twenty '#' and nothing else but trailing space, so an ordinary comment line is not
// taken for a frame.
bool is_banner(std::string_view line) {
  const std::string t = rstrip(line);
  return t.size() >= 20 && t.find_first_not_of('#') == std::string::npos;
}

std::string base_name(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// tf_files must not be empty, since front() is used when there is no main.tf; read_stacks passes
// only folders with a .tf file. The names arrive sorted, so the fallback is the first in order.
Json read_stack(ProjectFiles& files, const std::string& rel, const std::vector<std::string>& tf_files,
                const Json& services_with_helm) {
  const bool has_main = std::find(tf_files.begin(), tf_files.end(), "main.tf") != tf_files.end();
  const std::string primary = has_main ? "main.tf" : tf_files.front();
  const std::string primary_text = files.read(join_rel(rel, primary)).value_or("");
  Json variables = Json::array();
  if (std::find(tf_files.begin(), tf_files.end(), "variables.tf") != tf_files.end())
    variables = variable_blocks(files.read(join_rel(rel, "variables.tf")).value_or(""));
  Json environments = nullptr;
  // A single allowed value offers no choice, so such a stack is not treated as environment-aware.
  for (const auto& v : variables)
    if (v["name"] == "environment" && v["allowed_values"].is_array() && v["allowed_values"].size() > 1)
      environments = v["allowed_values"];
  const std::string name = base_name(rel);
  // The helm services are attached to every stack alike, except k8s-bootstrap, which gets an empty
  // list.
  return Json{{"name", name},
              {"path", rel},
              {"description", header_description(primary_text)},
              {"modules", module_blocks(primary_text)},
              {"variables", std::move(variables)},
              {"environment_aware", !environments.is_null()},
              {"environments", environments},
              {"applies_to_services", name == "k8s-bootstrap" ? Json::array() : services_with_helm}};
}

}  // namespace

Json module_blocks(std::string_view tf) {
  Json out = Json::array();
  for (const auto& b : blocks(tf, "module")) {
    Json source = nullptr, condition = nullptr;
    // The predicate accepts only a quoted source, which is what allows the result to be
    // dereferenced without a check afterwards.
    if (auto s = first_line(b.body, [](std::string_view l) -> std::optional<std::string_view> {
          auto rhs = assignment(l, "source");
          return rhs && quoted(*rhs) ? rhs : std::nullopt;
        }))
      source = *quoted(*s);
    // The count expression is kept as written: "count = var.on ? 1 : 0" gives "var.on ? 1 : 0".
    if (auto c = first_line(b.body, [](std::string_view l) -> std::optional<std::string_view> {
          auto rhs = assignment(l, "count");
          return rhs && !strip(*rhs).empty() ? rhs : std::nullopt;
        }))
      condition = strip(*c);
    out.push_back(Json{{"name", b.name}, {"source", source}, {"condition", condition}});
  }
  return out;
}

Json variable_blocks(std::string_view tf) {
  Json out = Json::array();
  for (const auto& b : blocks(tf, "variable")) {
    Json type = nullptr;
    // Cut at the first blank, which drops a trailing comment: "string # note" becomes "string".
    if (auto t = first_line(b.body, [](std::string_view l) { return assignment(l, "type"); }); t && !t->empty())
      type = std::string(t->substr(0, t->find_first_of(" \t")));
    // Only a literal true counts; a missing line means false.
    const bool sensitive = first_line(b.body, [](std::string_view l) -> std::optional<std::string_view> {
                             auto rhs = assignment(l, "sensitive");
                             return rhs && strip(*rhs) == "true" ? rhs : std::nullopt;
                           }).has_value();
    out.push_back(Json{{"name", b.name},
                       {"type", type},
                       {"description", description_of(b.body)},
                       {"sensitive", sensitive},
                       {"allowed_values", allowed_values(b.body)}});
  }
  return out;
}

// Expects a comment framed by two banners at the very top. Between them, "# Core network" and "#
// and DNS" give "Core network and DNS".
Json header_description(std::string_view tf) {
  const auto lines = lines_of(tf);
  if (lines.empty() || !is_banner(lines[0])) return nullptr;
  std::vector<std::string> parts;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (is_banner(lines[i])) {
      // Two banners in a row frame nothing.
      if (i == 1) return nullptr;
      return join(parts, " ");
    }
    // Code or a blank line before the closing banner means this is no header, so the result is
    // null.
    if (!lines[i].starts_with("#")) return nullptr;
    std::string_view inner = lines[i];
    inner.remove_prefix(std::min(inner.find_first_not_of('#'), inner.size()));
    if (std::string t = strip(inner); !t.empty()) parts.push_back(t);
  }
  return nullptr;
}

// Walks the folders with an explicit stack instead of recursion. Linked folders are not listed and
// the entry count is limited, so the walk ends. A project without the Terraform folder gives an
// empty array.
Json read_stacks(ProjectFiles& files) {
  Json services_with_helm = Json::array();
  for (const auto& service : files.folders("services"))
    if (files.is_file("services/" + service + "/infrastructure/helm/values.yaml")) services_with_helm.push_back(service);
  std::vector<std::pair<std::string, std::vector<std::string>>> found;  // (relative folder, its .tf files)
  std::vector<std::string> pending{std::string(TERRAFORM_DIR)};
  while (!pending.empty()) {
    const std::string rel = pending.back();
    pending.pop_back();
    std::vector<std::string> tf;
    for (const auto& f : files.files(rel))
      if (f.ends_with(".tf")) tf.push_back(f);
    if (!tf.empty()) found.emplace_back(rel, std::move(tf));
    // .terraform is Terraform's working directory, where downloaded modules would otherwise show
    // up as stacks.
    for (const auto& sub : files.folders(rel))
      if (sub != ".terraform") pending.push_back(join_rel(rel, sub));
  }
  // The walk visits the last pushed folder first; sorting by path gives a predictable order.
  std::sort(found.begin(), found.end());
  Json stacks = Json::array();
  for (const auto& [rel, tf] : found) stacks.push_back(read_stack(files, rel, tf, services_with_helm));
  return stacks;
}

// Environments appear in the order first met across the stacks, each name once and matched by
// exact case.
Json stack_environments(const Json& stacks) {
  std::vector<std::string> names;
  for (const auto& s : stacks)
    if (s["environment_aware"] == true)
      for (const auto& e : s["environments"])
        if (std::find(names.begin(), names.end(), e.get<std::string>()) == names.end())
          names.push_back(e.get<std::string>());
  Json out = Json::array();
  for (const auto& name : names) {
    Json members = Json::array();
    for (const auto& s : stacks)
      if (s["environment_aware"] == true &&
          std::find(s["environments"].begin(), s["environments"].end(), Json(name)) != s["environments"].end())
        members.push_back(s["name"]);
    // Stacks without environments are listed under Production, after the aware ones. If net allows
    // Dev and Production and dns is not aware, Dev holds net, and Production holds net and dns.
    // Without an environment of that name they appear nowhere in this result.
    if (name == "Production")
      for (const auto& s : stacks)
        if (s["environment_aware"] != true) members.push_back(s["name"]);
    out.push_back(Json{{"name", name}, {"stacks", std::move(members)}});
  }
  return out;
}

}  // namespace kav::infrastructure
