// learning-center-search: ranked how-to documents.
#include "learning_center/cli/commands.hpp"

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/text.hpp"

namespace kav::learning_center {
namespace {

using namespace kav::cli;

void cmd_learning_center_search(const Args& args) {
  // The parser's needs check in main runs before this handler, so q has been supplied by now.
  QueryParams params{{"q", strip(args.value("q"))}};
  // Optional filters are sent only when they hold text, so an empty --area means no filter.
  for (const char* key : {"area", "audience"})
    if (auto v = args.str(key); v && !v->empty()) params.emplace_back(key, *v);
  auto reply = request(peer("learning-center"), {.path = "/docs/search", .query = params});
  if (!reply) _err("Learning Center service error: " + http_error_text(reply.error()));
  // A successful reply without "results" is treated as an empty list, which prints as an empty
  // array or as "No results found."
  const Json results = reply->is_object() && reply->contains("results") ? (*reply)["results"]
                                                                                    : Json::array();
  // JSON is the default form; only the exact value "text" selects the readable listing.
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
    // Tags that are not strings are shown as their JSON text, because get<std::string> would throw
    // on them.
    if (r.contains("tags") && r["tags"].is_array())
      for (const auto& t : r["tags"]) tags.push_back(t.is_string() ? t.get<std::string>() : dump_line(t));
    // With area guides, title First Run, audience both and tags a and b this gives "1. [guides]
    // First Run (audience: both) tags: a, b".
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

// Names the option without its dashes; main refuses to run the command while it is missing.
constexpr std::string_view NEEDS_Q[] = {"q"};

constexpr CommandSpec COMMANDS[] = {
    {"learning-center-search", "platform", cmd_learning_center_search, SEARCH_OPTS, {}, "search how-to documents",
     NEEDS_Q},
};

}  // namespace

std::span<const cli::CommandSpec> learning_center_commands() { return COMMANDS; }

}  // namespace kav::learning_center
