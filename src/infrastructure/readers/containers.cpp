/*
 * Reads Dockerfiles and Helm values with small line-based parsers and combines them into one
 * record per service. The service walk reads the shared values file once, then looks for both
 * artefacts in each service folder and passes the parsed shared values along as a fallback. Values
 * stay text throughout, and what cannot be found becomes null rather than an error. Limits raised
 * by the file access layer pass through as exceptions.
 */
#include "infrastructure/readers/containers.hpp"

#include <cctype>
#include <vector>

#include "common/text.hpp"

namespace kav::infrastructure {
namespace {

// The cast matters: the ctype functions are undefined for negative values, which bytes of
// non-ASCII text can be where char is signed.
bool is_key_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A scalar at a dotted path; a mapping there counts as absent.
Json scalar_at(const Json& values, std::initializer_list<const char*> path) {
  const Json* at = &values;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return nullptr;
    at = &(*at)[key];
  }
  return at->is_string() ? *at : Json(nullptr);
}

// Absent and empty text are treated alike, so an empty tag also falls back to the shared one.
bool present(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

// The registry comes only from the shared values, the repository only from the service, and the
// tag from the service first. Registry "r", repository "app/api" and tag "1.2" give
// "r/app/api:1.2"; if one of the three is missing, the full reference is null.
Json read_helm(const Json& values, const Json& shared) {
  const Json repository = scalar_at(values, {"image", "repository"});
  Json tag = scalar_at(values, {"image", "tag"});
  if (!present(tag)) tag = scalar_at(shared, {"image", "tag"});
  const Json registry = scalar_at(shared, {"image", "registry"});
  Json full = nullptr;
  if (present(registry) && present(repository) && present(tag))
    full = registry.get<std::string>() + "/" + repository.get<std::string>() + ":" + tag.get<std::string>();
  return Json{{"present", true},
              {"service_name", scalar_at(values, {"service", "name"})},
              {"service_port", scalar_at(values, {"service", "port"})},
              {"health_path", scalar_at(values, {"service", "healthPath"})},
              {"image_repository", repository},
              {"full_image_ref", full}};
}

// The first word of a Dockerfile line when it is `instruction` (any case).
std::optional<std::string_view> instruction_args(std::string_view line, std::string_view instruction) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  // The line must be longer than the instruction, which guarantees a character for front() below.
  if (line.size() <= instruction.size() || !starts_with_icase(line, instruction)) return std::nullopt;
  line.remove_prefix(instruction.size());
  // A blank must follow, so a word that merely begins with the instruction does not match.
  if (line.front() != ' ' && line.front() != '\t') return std::nullopt;
  return line;
}

}  // namespace

// Nesting is tracked by indentation alone. After "image:" at column 0, "  tag: x" goes inside it,
// and a following "service:" at column 0 closes it again.
Json read_flat_values(std::string_view text) {
  Json root = Json::object();
  // The open mappings, innermost last, each with the indentation of its key.
  std::vector<std::pair<int, Json*>> open{{-1, &root}};
  for (const auto& raw : split(text, '\n')) {
    std::string_view line = raw;
    // Everything from the first '#' on is dropped, even inside quotes.
    line = line.substr(0, line.find('#'));
    if (trim_ascii(line).empty()) continue;
    const size_t indent = line.find_first_not_of(" \t");
    size_t i = indent;
    // List items start with '-', so they are passed over here.
    if (!is_key_start(line[i])) continue;
    while (i < line.size() && is_key_char(line[i])) ++i;
    if (i >= line.size() || line[i] != ':') continue;
    const std::string key(line.substr(indent, i - indent));
    // Quotes go first, so a quoted value cut at its '#' is empty too.
    std::string value = strip(line.substr(i + 1));
    const auto first = value.find_first_not_of("\"'");
    value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of("\"'") - first + 1);
    while (open.size() > 1 && static_cast<int>(indent) <= open.back().first) open.pop_back();
    // Mappings at this indentation or deeper have been closed by now. No pointer to a child is
    // thus still in use when its parent gains a key.
    Json& map = *open.back().second;
    // A key without a value opens a mapping. If nothing is nested under it, it stays an empty
    // object, which scalar_at reports as null.
    if (value.empty()) {
      map[key] = Json::object();
      open.emplace_back(static_cast<int>(indent), &map[key]);
    } else {
      // Numbers are kept as text too: a port of 8080 is stored as "8080".
      map[key] = value;
    }
  }
  return root;
}

Json read_dockerfile(std::string_view text) {
  Json base = nullptr;
  Json ports = Json::array();
  for (const auto& raw : split(text, '\n')) {
    // Only the first FROM that names an image counts; in a multi-stage file the later stages do
    // not change the base image. EXPOSE lines are gathered from all stages.
    if (base.is_null())
      if (auto args = instruction_args(raw, "FROM"))
        // Flags such as --platform=... come before the image.
        for (const auto& word : split_whitespace(*args))
          if (!word.starts_with("--")) {
            base = word;
            break;
          }
    if (auto args = instruction_args(raw, "EXPOSE"))
      for (const auto& word : split_whitespace(*args)) {
        const std::string number = word.substr(0, word.find('/'));
        // "8080/tcp" yields 8080, while "$PORT" or a range such as "8000-8010" is skipped. The
        // five-digit cap keeps stoi from overflowing.
        if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos) continue;
        ports.push_back(std::stoi(number));
      }
  }
  return Json{{"present", true}, {"base_image", base}, {"exposed_ports", ports}};
}

Json read_containerization(ProjectFiles& files) {
  // A missing shared file reads as empty text and so as an empty object, leaving each fallback
  // null.
  const Json shared = read_flat_values(files.read("infrastructure/helm/values-shared.yaml").value_or(""));
  Json services = Json::array();
  for (const auto& name : files.folders("services")) {
    const auto dockerfile = files.read("services/" + name + "/infrastructure/docker/Dockerfile");
    const auto values = files.read("services/" + name + "/infrastructure/helm/values.yaml");
    if (!dockerfile && !values) continue;
    services.push_back(Json{{"name", name},
                            {"docker", dockerfile ? read_dockerfile(*dockerfile) : Json{{"present", false}}},
                            {"helm", values ? read_helm(read_flat_values(*values), shared) : Json{{"present", false}}}});
  }
  return Json{{"services", std::move(services)}};
}

}  // namespace kav::infrastructure
