/*
 * Turns GitHub Actions YAML into JSON summaries. The folder reader picks files by suffix and
 * passes each text to read_workflow, which parses it once and hands the document, with node
 * indices into it, to small helpers. Those helpers take an optional index, so a missing key ends
 * as an empty list or null and not as an error.
 */
#include "infrastructure/readers/workflows.hpp"

#include "common/yaml.hpp"

namespace kav::infrastructure {
namespace {

const std::string WORKFLOWS_DIR = ".github/workflows";

using Kind = YamlNode::Kind;

// A text value as a one-item list, a list as its items' text, anything else empty.
Json text_list(const YamlDoc& doc, std::optional<size_t> node) {
  Json out = Json::array();
  if (!node) return out;
  const YamlNode& n = doc.at(*node);
  // A lone scalar counts only when it resolves to a string; one that resolves to another type
  // gives an empty list. Items of a sequence are not filtered this way.
  if (n.kind == Kind::scalar && yaml_scalar(n).is_string()) out.push_back(n.text);
  if (n.kind == Kind::sequence)
    for (size_t item : n.items) out.push_back(yaml_text(doc, item));
  return out;
}

// Keeps the value's own shape, since `runs-on` may be a label, a list or a mapping. A missing key
// and a value that does not convert both become null.
Json passed_through(const YamlDoc& doc, std::optional<size_t> node) {
  if (!node) return nullptr;
  return yaml_to_json(doc, *node).value_or(nullptr);
}

Json triggers(const YamlDoc& doc) {
  // A YAML 1.1 reader takes a bare `on:` key for the boolean true.
  auto on = yaml_get(doc, doc.root, "on");
  if (!on) on = yaml_find(doc, doc.root, [](const Json& k) { return k == true; });
  // For `on: {push: ..., pull_request: ...}` the event names are the keys, giving ["push",
  // "pull_request"] without their filters; `on: push` goes through text_list and gives ["push"].
  if (on && doc.at(*on).kind == Kind::mapping) {
    Json out = Json::array();
    for (const auto& [k, _] : doc.at(*on).pairs) out.push_back(yaml_text(doc, k));
    return out;
  }
  return text_list(doc, on);
}

}  // namespace

Json read_workflow(const std::string& file_name, std::string_view text) {
  const auto doc = parse_yaml(text);
  if (!doc || doc->at(doc->root).kind != Kind::mapping) return nullptr;
  Json jobs = Json::array();
  if (auto all = yaml_get(*doc, doc->root, "jobs"); all && doc->at(*all).kind == Kind::mapping)
    for (const auto& [id, job] : doc->at(*all).pairs) {
      // One malformed job is skipped without losing the rest of the workflow.
      if (doc->at(job).kind != Kind::mapping) continue;
      jobs.push_back(Json{{"id", yaml_text(*doc, id)},
                          {"needs", text_list(*doc, yaml_get(*doc, job, "needs"))},
                          {"runs_on", passed_through(*doc, yaml_get(*doc, job, "runs-on"))},
                          {"if", passed_through(*doc, yaml_get(*doc, job, "if"))}});
    }
  // The file name stands in when `name` is absent, empty or not a scalar.
  Json name = file_name;
  if (auto n = yaml_get(*doc, doc->root, "name"); n && doc->at(*n).kind == Kind::scalar && !doc->at(*n).text.empty())
    name = doc->at(*n).text;
  return Json{{"file", file_name}, {"name", name}, {"triggers", triggers(*doc)}, {"jobs", std::move(jobs)}};
}

Json read_workflows(ProjectFiles& files) {
  const auto names = files.files(WORKFLOWS_DIR);
  Json out = Json::array();
  // Suffixes form the outer loop, so a.yaml and b.yml come out as b.yml, a.yaml.
  for (const char* suffix : {".yml", ".yaml"})
    for (const auto& name : names) {
      if (!name.ends_with(suffix)) continue;
      const auto text = files.read(join_rel(WORKFLOWS_DIR, name));
      if (!text) continue;
      if (Json w = read_workflow(name, *text); !w.is_null()) out.push_back(std::move(w));
    }
  return out;
}

}  // namespace kav::infrastructure
