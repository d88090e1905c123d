// context-use, context-show, context-create, context-list: plain-text output.
#include "kav/context_commands.hpp"

#include <cstdlib>
#include <map>
#include <string>

#include "cli/output.hpp"
#include "common/text.hpp"
#include "runtime/contexts.hpp"
#include "runtime/peers.hpp"
#include "runtime/paths.hpp"

namespace kav::cli {
namespace {

// Does not return, so code after a call may rely on the condition that was checked.
[[noreturn]] void fail(const std::string& message) {
  print_err_line("Error: " + message);
  exit_with(1);
}

// An empty tag counts the same as an absent one.
std::string tag_or_none(const std::optional<std::string>& tag) { return tag && !tag->empty() ? *tag : "(none)"; }

void cmd_context_use(const Args& args) {
  const std::string name = strip(args.positional.value_or(""));
  const auto dir = resolve_user_data_dir();
  // Tested after trimming, so a name of spaces alone also ends here with the list of known names.
  if (name.empty()) fail("context name is required (one of: " + join(known_context_names(dir), ", ") + ")");
  // The success line is printed only once the switch has been accepted; a refusal ends the command
  // with its own message.
  if (auto r = set_active_context(name); !r) fail(r.error());
  print_line("Switched to context '" + name + "'.");
}

void print_urls(const std::map<std::string, std::string>& urls) {
  for (const auto& [key, url] : urls) print_line("  " + key + ": " + url);  // std::map: sorted by key
}

// Takes one of three paths by the active name: "saas", "local" or a custom context. The first two
// return early, so the end of the function deals with custom contexts only.
void cmd_context_show(const Args&) {
  const auto dir = resolve_user_data_dir();
  const std::string active = read_active_context(dir);
  std::string first = "Active context: " + active;
  if (active_context_source(dir) == "env") first += " (from KAV_CONTEXT env var)";
  print_line(first);

  // Handled before the local URLs are resolved, as this path does not use them.
  if (active == "saas") {
    print_line("Service URLs (hardcoded, overridable per-service via <X>_SERVICE_URL):");
    std::map<std::string, std::string> urls;
    for (const auto& p : PEERS) urls[std::string(p.key)] = saas_service_url(p.key);
    print_urls(urls);
    return;
  }
  // Serves both remaining paths: printed as it is for "local", and used as the fallback for a
  // custom context.
  const auto local = resolve_local_service_urls();
  if (active == "local") {
    const char* raw = std::getenv("DEPLOY_PROFILE");
    // getenv gives null for an unset variable, and a string must not be built from that. Trimming
    // and lower-casing make " Desktop " count as "desktop".
    const std::string declared = raw ? to_lower(strip(raw)) : "";
    // Only these two values count as declared; any other text is reported as auto-detected, like
    // an unset variable.
    const std::string source = (declared == "saas" || declared == "desktop")
                                   ? "DEPLOY_PROFILE env var"
                                   : "auto-detected (nothing exported DEPLOY_PROFILE -- probed which port set responds)";
    const std::string kind = detect_local_deploy_profile() == "desktop" ? "desktop app" : "Docker/dev stack";
    print_line("Local install: " + kind + " (" + source + ")");
    print_line("Service URLs (overridable per-service via <X>_SERVICE_URL):");
    print_urls(local);
    return;
  }
  const auto contexts = read_custom_contexts(dir);
  // at() throws when the active name has no entry, so this line depends on the active name being
  // in the custom contexts.
  const CustomContext& ctx = contexts.at(active);
  // One tag is enough to print the line; the other then shows as "(none)".
  if ((ctx.environment && !ctx.environment->empty()) || (ctx.product_mode && !ctx.product_mode->empty()))
    print_line("Tags: environment=" + tag_or_none(ctx.environment) + "  product_mode=" + tag_or_none(ctx.product_mode));
  print_line(
      "Service URLs (unconfigured services fall back to 'local' behavior, overridable per-service via "
      "<X>_SERVICE_URL):");
  // The walk follows the keys of the local URLs, so a key found only in the custom context is not
  // printed.
  for (const auto& [key, local_url] : local) {
    if (auto it = ctx.urls.find(key); it != ctx.urls.end())
      print_line("  " + key + ": " + it->second);
    else
      print_line("  " + key + ": " + local_url + "  (not configured -- falling back to local)");
  }
}

void cmd_context_create(const Args& args) {
  const std::string name = strip(args.str("name").value_or(""));
  if (name.empty()) fail("--name is required");
  std::map<std::string, std::string> urls;
  for (const auto& k : PEERS) {
    // Parsed options are looked up by their snake-case names, as with product_mode for
    // --product-mode below.
    const std::string opt = snake_name(std::string(k.key) + "-url");
    // An empty URL counts as not given, so that service is left out of the map and later shows the
    // local fallback.
    if (auto v = args.str(opt); v && !v->empty()) urls[std::string(k.key)] = *v;
  }
  auto given = [&](const char* opt) -> std::optional<std::string> {
    auto v = args.str(opt);
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  const auto environment = given("environment");
  const auto product_mode = given("product_mode");
  if (auto r = create_custom_context(name, urls, environment, product_mode); !r) fail(r.error());
  std::string note;
  if (environment || product_mode)
    note = " (environment=" + tag_or_none(environment) + ", product_mode=" + tag_or_none(product_mode) + ")";
  print_line("Context '" + name + "' saved" + note + ". Run 'kav context-use " + name + "' to switch to it.");
}

void cmd_context_list(const Args&) {
  const auto dir = resolve_user_data_dir();
  const std::string active = read_active_context(dir);
  auto mark = [&](const std::string& name) { return name == active ? "*" : " "; };
  print_line("Contexts:");
  for (const std::string builtin : {"local", "saas"})
    print_line("  " + std::string(mark(builtin)) + " " + builtin + "  (built-in)");
  const auto contexts = read_custom_contexts(dir);
  size_t shown = 0;
  for (const auto& [name, ctx] : contexts) {
    // The built-in names are printed above, so an entry stored under one of them would be listed
    // twice.
    if (name == "local" || name == "saas") continue;
    size_t configured = 0;
    // Only keys of known peers count, which keeps the number comparable with the total printed
    // after it.
    for (const auto& [k, _] : ctx.urls)
      if (is_peer_key(k)) ++configured;
    std::string line = "  " + std::string(mark(name)) + " " + name + "  [" + std::to_string(configured) + "/" +
                       std::to_string(PEERS.size()) + " services configured]";
    std::vector<std::string> tags;
    if (ctx.environment && !ctx.environment->empty()) tags.push_back("environment=" + *ctx.environment);
    if (ctx.product_mode && !ctx.product_mode->empty()) tags.push_back("product_mode=" + *ctx.product_mode);
    if (!tags.empty()) line += "  (" + join(tags, ", ") + ")";
    print_line(line);
    ++shown;
  }
  // Tests the lines printed, not the size of the map, so the hint also appears when the map holds
  // nothing but built-in names.
  if (shown == 0) print_line("  (no custom contexts -- create one with 'kav context-create')");
}

// cmd_context_create derives each URL option from a peer's key plus "-url", so a new entry in
// PEERS needs its option here before it can be set.
constexpr OptSpec CONTEXT_CREATE_OPTS[] = {
    {"--name", Opt::text, true, {}, "context name"},
    {"--environment", Opt::text, false, {}, "environment tag, e.g. Stage"},
    {"--product-mode", Opt::text, false, {}, "product mode tag, e.g. Desktop App"},
    {"--core-url"},
    {"--infrastructure-url"},
    {"--execution-url"},
    {"--security-url"},
    {"--design-url"},
    {"--skills-url"},
    {"--platform-url"},
    {"--planning-url"},
    {"--learning-center-url"},
    {"--gamification-url"},
    {"--tavrel-ui-url"},
    {"--screenshot-url"},
};

constexpr CommandSpec COMMANDS[] = {
    {"context-use", "context", cmd_context_use, {}, "name", "switch the active context"},
    {"context-show", "context", cmd_context_show, {}, {}, "show the active context and its service URLs"},
    {"context-create", "context", cmd_context_create, CONTEXT_CREATE_OPTS, {}, "define or update a custom context"},
    {"context-list", "context", cmd_context_list, {}, {}, "list contexts"},
};

}  // namespace

// The span does not own the table; it stays valid because COMMANDS lives as long as the program.
std::span<const CommandSpec> context_commands() { return COMMANDS; }

}  // namespace kav::cli
