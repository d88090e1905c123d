/*
 * Holds the parsed options of one command and turns them into what the command needs. Values are
 * stored by snake_case name through set and append, and the typed getters all read them through
 * find. With a spec attached, missing_needs reports the first required option left blank, and body
 * builds the JSON to send by each option's send rule. A separate gate refuses SaaS-only commands
 * in the desktop profile.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "cli/output.hpp"
#include "runtime/profile.hpp"

namespace kav::cli {

// Keeps one entry per name: a second set replaces the value and leaves its position as it was.
void Args::set(std::string snake_name, ArgValue v) {
  for (auto& [k, old] : values_)
    if (k == snake_name) {
      old = std::move(v);
      return;
    }
  values_.emplace_back(std::move(snake_name), std::move(v));
}

// The pointer leads into values_, so do not keep it across a set or append.
const ArgValue* Args::find(std::string_view name) const {
  for (const auto& [k, v] : values_)
    if (k == name) return &v;
  return nullptr;
}

// An integer is turned into text, 42 into "42". A number with a fraction, a flag or a list counts
// as absent.
std::optional<std::string> Args::str(std::string_view name) const {
  const ArgValue* v = find(name);
  if (!v) return std::nullopt;
  if (auto s = std::get_if<std::string>(v)) return *s;
  if (auto i = std::get_if<int64_t>(v)) return std::to_string(*i);
  return std::nullopt;
}

// Text is not parsed, so a stored "42" gives nothing here.
std::optional<int64_t> Args::integer(std::string_view name) const {
  const ArgValue* v = find(name);
  if (!v) return std::nullopt;
  if (auto i = std::get_if<int64_t>(v)) return *i;
  return std::nullopt;
}

std::optional<double> Args::number(std::string_view name) const {
  const ArgValue* v = find(name);
  if (!v) return std::nullopt;
  if (auto d = std::get_if<double>(v)) return *d;
  if (auto i = std::get_if<int64_t>(v)) return static_cast<double>(*i);
  return std::nullopt;
}

bool Args::flag(std::string_view name) const {
  const ArgValue* v = find(name);
  if (!v) return false;
  if (auto b = std::get_if<bool>(v)) return *b;
  return false;
}

// A single text or integer comes back as a list of one.
std::vector<std::string> Args::all(std::string_view name) const {
  const ArgValue* v = find(name);
  if (!v) return {};
  if (auto list = std::get_if<std::vector<std::string>>(v)) return *list;
  if (auto s = str(name)) return {*s};
  return {};
}

// Adds to an existing list. A single value already stored under the name is dropped, not made the
// first element.
void Args::append(std::string snake_name, std::string value) {
  for (auto& [k, old] : values_)
    if (k == snake_name) {
      if (auto list = std::get_if<std::vector<std::string>>(&old)) {
        list->push_back(std::move(value));
        return;
      }
      old = std::vector<std::string>{std::move(value)};
      return;
    }
  values_.emplace_back(std::move(snake_name), std::vector<std::string>{std::move(value)});
}

bool Args::has(std::string_view name) const { return find(name) != nullptr; }

// Returns non-empty text or ends the command. The option is spelled back for the message,
// project_name becoming --project-name.
std::string Args::value(std::string_view name) const {
  auto v = str(name);
  if (!v || v->empty()) {
    std::string option = "--" + std::string(name);
    std::replace(option.begin(), option.end(), '_', '-');
    _err(option + " is required");
  }
  return *v;
}

Json Args::body() const {
  Json out = Json::object();
  if (!spec) return out;
  for (const auto& o : spec->options) {
    // An option without a field name is for the command itself and is not sent.
    if (o.field.empty()) continue;
    const std::string key = snake_name(o.name);
    const ArgValue* v = find(key);
    // Stays null when the option is absent or holds no value.
    Json value = nullptr;
    if (v) {
      if (auto s = std::get_if<std::string>(v)) value = *s;
      else if (auto i = std::get_if<int64_t>(v)) value = *i;
      else if (auto d = std::get_if<double>(v)) value = *d;
      else if (auto b = std::get_if<bool>(v)) value = *b;
      else if (auto list = std::get_if<std::vector<std::string>>(v))
        value = *list;
    }
    // Inside this switch, continue moves on to the next option and leaves the field out, while
    // break goes on to store it.
    switch (o.send) {
      case Send::given:
        if (!v) continue;
        break;
      case Send::always: break;
      case Send::null_if_empty:
        // Empty text and the number 0 become null; false and an empty list stay as they are.
        if (value == "" || value == 0) value = nullptr;
        break;
      case Send::non_empty:
        // Only an absent option or blank text is left out, so 0 and false are still sent.
        if (!v || (value.is_string() && value.get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos))
          continue;
        break;
    }
    out[std::string(o.field)] = std::move(value);
  }
  return out;
}

// The names in needs are looked up unchanged, so they must be in snake_case. Text made only of
// blanks counts as missing, but 0 and false do not.
std::optional<std::string> Args::missing_needs() const {
  if (!spec) return std::nullopt;
  for (auto name : spec->needs) {
    const ArgValue* v = find(name);
    const auto* s = v ? std::get_if<std::string>(v) : nullptr;
    const bool blank = !v || std::holds_alternative<std::monostate>(*v) ||
                       (s && s->find_first_not_of(" \t\r\n") == std::string::npos);
    if (!blank) continue;
    if (!spec->needs_message.empty()) return std::string(spec->needs_message);
    std::string option = "--" + std::string(name);
    std::replace(option.begin(), option.end(), '_', '-');
    return option + " is required";
  }
  return std::nullopt;
}

// Strips all leading dashes and then replaces the inner ones: --dry-run becomes dry_run.
std::string snake_name(std::string_view option) {
  while (!option.empty() && option.front() == '-') option.remove_prefix(1);
  std::string s(option);
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// Prints the reason and returns false, leaving it to the caller to stop. The profile is asked for
// only when the command is in the set.
bool check_saas_only_gate(std::string_view command, const std::set<std::string_view>& saas_only) {
  if (saas_only.contains(command) && IS_DESKTOP()) {
    print_err_line("'" + std::string(command) +
                   "' targets a SaaS-only endpoint and is not available in desktop profile (DEPLOY_PROFILE=desktop).");
    return false;
  }
  return true;
}

}  // namespace kav::cli
