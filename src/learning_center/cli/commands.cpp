// learning-center-search: ranked how-to documents.
#include "learning_center/cli/commands.hpp"

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/text.hpp"
#include "runtime/contexts.hpp"

namespace kav::learning_center {
namespace {

using namespace kav::cli;

void cmd_learning_center_search(const Args& args) {
  const std::string q = strip(args.str("q").value_or(""));
  if (q.empty()) _err("--q is required");
  QueryParams params{{"q", q}};
  for (const char* key : {"area", "audience"})
    if (auto v = args.str(key); v && !v->empty()) params.emplace_back(key, *v);
  const std::string base = resolve_service_url("LEARNING_CENTER_URL", "learning-center", "http://localhost:7856");
  auto reply = request(base, "GET", "/docs/search", std::nullopt, params);
  if (reply.error) _err("Learning Center service error: " + *reply.error);
  const Json results = reply.data->is_object() && reply.data->contains("results") ? (*reply.data)["results"]
                                                                                    : Json::array();
  if (args.str("format").value_or("json") != "text") {
    _out(results);
    return;
  }
  if (results.empty()) {
    print_line("No results found.");
    return;
  }
  int n = 0;
  for (const auto& r : results) {
    std::vector<std::string> tags;
    if (r.contains("tags") && r["tags"].is_array())
      for (const auto& t : r["tags"]) tags.push_back(t.is_string() ? t.get<std::string>() : dump_line(t));
    print_line(std::to_string(++n) + ". [" + json_str(r, "area") + "] " + json_str(r, "title") +
               " (audience: " + json_str(r, "audience") + ") tags: " + join(tags, ", "));
    print_line("   " + json_str(r, "excerpt"));
    print_line("");
  }
}

constexpr OptSpec SEARCH_OPTS[] = {
    {"--q", Opt::text, true, {}, "search text"},
    {"--area", Opt::text, false, {}, "only this area"},
    {"--audience", Opt::text, false, "human|agent|both", "only documents for this audience"},
    {"--format", Opt::text, false, "json|text", "output form"},
};

constexpr CommandSpec COMMANDS[] = {
    {"learning-center-search", "platform", cmd_learning_center_search, SEARCH_OPTS, {}, "search how-to documents"},
};

}  // namespace

std::span<const cli::CommandSpec> learning_center_commands() { return COMMANDS; }

}  // namespace kav::learning_center
