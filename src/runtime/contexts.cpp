/*
 * Decides which deployment is in use and works out each peer's base URL. The choice rests on
 * environment variables, the context file in the user data directory and a probe of local ports.
 * The file is read again on each call; a change loads the whole object, replaces the member
 * concerned and writes everything back, so other members survive. resolve_service_url brings the
 * parts together: a variable override first, then the active context, then the local default. The
 * probe result and the hosted base addresses are kept for the life of the process, each behind its
 * own mutex.
 */
#include "runtime/contexts.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/files.hpp"
#include "common/net.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "runtime/paths.hpp"
#include "runtime/peers.hpp"

namespace kav {
namespace {

// An unset variable and an empty one look the same to callers, which is why they test for empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string all_keys_joined() {
  std::vector<std::string> keys;
  for (const auto& p : PEERS) keys.emplace_back(p.key);
  return join(keys, ", ");
}

// A member of the wrong type counts as absent, so a null or numeric tag reads as no tag.
std::optional<std::string> optional_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The directory is made first, as the first write may come before it exists. Modes 0700 and 0600
// keep both directory and file to their owner, and the atomic write keeps a reader from seeing
// half a file.
std::expected<void, std::string> write_context_file(const fs::path& data_dir, const Json& data) {
  if (auto err = make_dirs(data_dir, 0700)) return std::unexpected(*err);
  if (auto err = write_file_atomic(context_file_path(data_dir), dump_compact(data), 0600))
    return std::unexpected(*err);
  return {};
}

// A missing tag is written as null, which optional_string reads back as missing, so a context
// survives the round trip unchanged.
Json contexts_to_json(const std::map<std::string, CustomContext>& contexts) {
  Json out = Json::object();
  for (const auto& [name, c] : contexts) {
    Json urls = Json::object();
    for (const auto& [k, v] : c.urls) urls[k] = v;
    out[name] = Json{{"urls", urls},
                     {"environment", c.environment ? Json(*c.environment) : Json(nullptr)},
                     {"product_mode", c.product_mode ? Json(*c.product_mode) : Json(nullptr)}};
  }
  return out;
}

// Guards g_probe, and is held during the probing itself.
std::mutex g_probe_mu;
// Empty until the first detection; afterwards it holds "saas" or "desktop".
std::optional<std::string> g_probe;

}  // namespace

fs::path context_file_path(const fs::path& data_dir) { return data_dir / "context.json"; }

// The result is an object in every case, so callers can go straight to find() without testing its
// type.
Json read_context_file(const fs::path& data_dir) {
  auto text = read_file(context_file_path(data_dir));
  if (!text) return Json::object();
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return *parsed;
}

std::map<std::string, CustomContext> read_custom_contexts(const fs::path& data_dir) {
  const Json data = read_context_file(data_dir);
  std::map<std::string, CustomContext> out;
  auto it = data.find("custom");
  if (it == data.end() || !it->is_object()) return out;
  for (auto c = it->begin(); c != it->end(); ++c) {
    CustomContext ctx;
    // An entry that is not an object still gets an empty context below, so its name stays known
    // and can be selected or deleted. URLs that are not strings are dropped one by one.
    if (c->is_object()) {
      if (auto u = c->find("urls"); u != c->end() && u->is_object())
        for (auto e = u->begin(); e != u->end(); ++e)
          if (e->is_string()) ctx.urls[e.key()] = e->get<std::string>();
      ctx.environment = optional_string(*c, "environment");
      ctx.product_mode = optional_string(*c, "product_mode");
    }
    out[c.key()] = std::move(ctx);
  }
  return out;
}

std::map<std::string, CustomContext> get_custom_contexts() { return read_custom_contexts(resolve_user_data_dir()); }

// The built-in names come first and are skipped when they turn up in the file, so the list has no
// duplicates. The custom names follow in the map's sorted order.
std::vector<std::string> known_context_names(const fs::path& data_dir) {
  std::vector<std::string> names{"local", "saas"};
  for (const auto& [name, _] : read_custom_contexts(data_dir))
    if (name != "local" && name != "saas") names.push_back(name);
  return names;
}

namespace {
// Returns the name together with its source, so both public readers follow the same rules. A name
// that is not known does not cause an error but moves on to the next source: with KAV_CONTEXT set
// to a deleted context, the persisted choice is tried, then the default.
std::pair<std::string, std::string> active_with_source(const fs::path& data_dir) {
  const auto names = known_context_names(data_dir);
  auto known = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  const std::string from_env = strip(env("KAV_CONTEXT"));
  if (!from_env.empty() && known(from_env)) return {from_env, "env"};
  const Json data = read_context_file(data_dir);
  if (auto it = data.find("active"); it != data.end() && it->is_string() && known(it->get<std::string>()))
    return {it->get<std::string>(), "persisted"};
  return {std::string(DEFAULT_CONTEXT), "default"};
}
}  // namespace

std::string read_active_context(const fs::path& data_dir) { return active_with_source(data_dir).first; }
std::string get_active_context() { return read_active_context(resolve_user_data_dir()); }
std::string active_context_source(const fs::path& data_dir) { return active_with_source(data_dir).second; }

// Changes only the persisted choice. While KAV_CONTEXT holds a known name, that still wins in
// active_with_source.
std::expected<void, std::string> set_active_context(std::string_view name) {
  const fs::path dir = resolve_user_data_dir();
  const auto names = known_context_names(dir);
  if (std::find(names.begin(), names.end(), name) == names.end())
    return std::unexpected("unknown context: '" + std::string(name) + "' (must be one of: " + join(names, ", ") + ")");
  Json data = read_context_file(dir);
  data["active"] = std::string(name);
  return write_context_file(dir, data);
}

// Creates a context or merges into an existing one. The name and keys are checked before the file
// is read, and a refusal leaves the file untouched.
std::expected<void, std::string> create_custom_context(std::string_view raw_name,
                                                       const std::map<std::string, std::string>& urls,
                                                       const std::optional<std::string>& environment,
                                                       const std::optional<std::string>& product_mode) {
  const std::string name = strip(raw_name);
  if (name.empty()) return std::unexpected("context name is required");
  if (name == "local" || name == "saas")
    return std::unexpected("'" + name + "' is a reserved built-in context name (local, saas) and cannot be redefined");
  if (!is_safe_path_component(name))
    return std::unexpected("invalid context name '" + name + "': must not contain a path separator");
  // Unknown keys are collected rather than refused one at a time, so a single message names them
  // all.
  std::vector<std::string> unknown;
  for (const auto& [k, _] : urls)
    if (!is_peer_key(k)) unknown.push_back(k);
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    return std::unexpected("unknown service key(s): " + join(unknown, ", ") + " (must be one of: " + all_keys_joined() +
                           ")");
  }
  const fs::path dir = resolve_user_data_dir();
  Json data = read_context_file(dir);
  auto contexts = read_custom_contexts(dir);
  // Has to be settled before contexts[name] below, which inserts the name if it is missing.
  const bool exists = contexts.contains(name);
  if (!exists && urls.empty() && !environment && !product_mode)
    return std::unexpected(
        "at least one service URL or an --environment/--product-mode tag is required to create a new context");
  CustomContext& ctx = contexts[name];
  // Only what the caller gave is overwritten: passing one URL for an existing context keeps its
  // other URLs and both tags.
  for (const auto& [k, v] : urls) ctx.urls[k] = v;
  if (environment) ctx.environment = environment;
  if (product_mode) ctx.product_mode = product_mode;
  data["custom"] = contexts_to_json(contexts);
  return write_context_file(dir, data);
}

std::expected<void, std::string> delete_custom_context(std::string_view name) {
  const fs::path dir = resolve_user_data_dir();
  Json data = read_context_file(dir);
  auto contexts = read_custom_contexts(dir);
  if (!contexts.erase(std::string(name))) return std::unexpected("no custom context named '" + std::string(name) + "'");
  data["custom"] = contexts_to_json(contexts);
  // Left in place, the deleted name would be passed over as unknown, but creating a context with
  // the same name later would quietly make it active again.
  if (auto it = data.find("active"); it != data.end() && it->is_string() && it->get<std::string>() == name)
    data["active"] = "local";
  return write_context_file(dir, data);
}

// Both tags must match, ignoring case and surrounding white space, and a context that lacks either
// tag is not considered. An empty argument finds nothing.
std::optional<std::string> find_context_for(std::string_view environment, std::string_view product_mode) {
  const std::string env_want = to_lower(strip(environment));
  const std::string pm_want = to_lower(strip(product_mode));
  if (env_want.empty() || pm_want.empty()) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& [name, ctx] : get_custom_contexts()) {
    if (!ctx.environment || !ctx.product_mode) continue;
    if (to_lower(strip(*ctx.environment)) == env_want && to_lower(strip(*ctx.product_mode)) == pm_want) {
      if (found) return std::nullopt;  // ambiguous: leave the active context alone
      found = name;
    }
  }
  return found;
}

std::string detect_local_deploy_profile() {
  // Held across the port probes, so callers arriving together wait for one result instead of each
  // probing. The first call can therefore wait on two connection attempts.
  std::lock_guard lk(g_probe_mu);
  if (g_probe) return *g_probe;
  const std::string declared = to_lower(strip(env("DEPLOY_PROFILE")));
  // Any other declared value is ignored and the ports decide.
  if (declared == "saas" || declared == "desktop") {
    g_probe = declared;
  } else if (tcp_port_open("127.0.0.1", peer("tavrel-ui").port, PROBE_TIMEOUT_MS)) {
    g_probe = "saas";
  } else if (tcp_port_open("127.0.0.1", peer("tavrel-ui").port + DESKTOP_PORT_OFFSET, PROBE_TIMEOUT_MS)) {
    g_probe = "desktop";
  } else {
    // Nothing answering also counts as a result and is kept, so a stack started later does not
    // change the profile within this process.
    g_probe = "saas";
  }
  return *g_probe;
}

void reset_probe_for_tests() {
  std::lock_guard lk(g_probe_mu);
  g_probe.reset();
}

namespace {
// Yields a base with a scheme and no trailing slash, so that callers can append "/" and a key. A
// bare host name gets https. The cache is keyed by variable name, so a change to the environment
// after the first call has no effect.
std::string host_base(const char* var, const char* fallback) {
  static std::mutex mu;
  static std::map<std::string, std::string> cache;  // read once per process
  std::lock_guard lk(mu);
  auto it = cache.find(var);
  if (it != cache.end()) return it->second;
  std::string v = strip(env(var));
  if (v.empty()) v = fallback;
  if (v.find("://") == std::string::npos) v = "https://" + v;
  while (!v.empty() && v.back() == '/') v.pop_back();
  cache[var] = v;
  return v;
}
}  // namespace

// The UI and its screenshot service live on the app host; the other keys become a path on the API
// host.
std::string saas_service_url(std::string_view key) {
  const std::string app = host_base("KAV_SAAS_APP_HOST", "https://app.kavrin.example");
  if (key == "tavrel-ui") return app;
  if (key == "screenshot") return app + "/screenshot";
  return host_base("KAV_SAAS_API_HOST", "https://api.kavrin.example") + "/" + std::string(key);
}

// A non-empty override is returned exactly as it is set. A custom context need not list each
// service: with only one URL in it, the other keys fall through to the local default, shifted if
// the desktop profile is running.
std::string resolve_service_url(std::string_view env_var, std::string_view service_key,
                                std::string_view local_default) {
  if (!env_var.empty()) {
    const std::string v = env(std::string(env_var).c_str());
    if (!v.empty()) return v;
  }
  const fs::path dir = resolve_user_data_dir();
  const std::string active = read_active_context(dir);
  if (active == "saas") return saas_service_url(service_key);
  if (active != "local") {
    auto contexts = read_custom_contexts(dir);
    if (auto it = contexts.find(active); it != contexts.end()) {
      if (auto u = it->second.urls.find(std::string(service_key)); u != it->second.urls.end()) return u->second;
    }
  }
  // Shifts the port by DESKTOP_PORT_OFFSET, so a default on port 8000 becomes 9000.
  if (detect_local_deploy_profile() == "desktop") return shift_url_port(local_default, DESKTOP_PORT_OFFSET);
  return std::string(local_default);
}

// Does not look at the active context either, so the result is the local stack even while another
// context is selected.
std::map<std::string, std::string> resolve_local_service_urls() {
  std::map<std::string, std::string> out;
  const bool desktop = detect_local_deploy_profile() == "desktop";
  for (const auto& p : PEERS)
    out[std::string(p.key)] = desktop ? shift_url_port(p.default_url, DESKTOP_PORT_OFFSET) : std::string(p.default_url);
  return out;
}

}  // namespace kav
