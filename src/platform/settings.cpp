/*
 * Keeps the settings sections as JSON text in global_settings rows and the wizard drafts in
 * wizard_drafts. A section write checks the key, passes credentials through seal_members beside
 * what is already stored, and ends in write_section, inside one WriteTx. Values on their way out
 * go through shown_value, which masks the credentials section and leaves the others alone, so
 * sealed tokens stay internal. The masking and the sealing depend on each other: seal_members
 * recognises an unchanged secret by the very text that shown() gave the reader. Drafts take a
 * plain path of their own, without key check or sealing.
 */
#include "platform/settings.hpp"

#include <algorithm>
#include <set>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "platform/api_keys.hpp"

namespace kav::platform {
namespace {

// A sealed credential as stored: the prefix tells it from a value an older
// release kept in clear.
constexpr std::string_view SEALED = "fernet:";

bool known_section(std::string_view key) {
  return std::find(SETTING_SECTIONS.begin(), SETTING_SECTIONS.end(), key) != SETTING_SECTIONS.end();
}

Error unknown_key(std::string_view key) {
  return detail_error(404, "unknown setting key: '" + std::string(key) + "'");
}

Error no_secret() {
  return detail_error(503,
                      "credentials cannot be stored: neither API_KEYS_SECRET nor JWT_SECRET is configured on the "
                      "Platform service");
}

// The stored text as an object; anything else reads as {}.
Json object_of(const Json& text) {
  if (!text.is_string()) return Json::object();
  auto v = parse_json(text.get<std::string>());
  return v && v->is_object() ? *v : Json::object();
}

std::optional<Json> section_row(Db& db, std::string_view key) {
  return query_row(db, "SELECT value, updated_at FROM global_settings WHERE key = ?", {key});
}

// The prefix alone decides, without trying to decrypt, so a sealed value whose secret has since
// changed still counts as sealed.
bool is_sealed(const std::string& s) {
  return s.starts_with(SEALED);
}

// The secret a stored value holds: opened when sealed, as is when an older
// release kept it in clear; nullopt when it no longer opens.
std::optional<std::string> opened(const std::string& stored) {
  if (!is_sealed(stored)) return stored;
  // The seven characters of "fernet:" are cut off first, because sealed() put them in front of
  // what encrypt_key returned.
  return decrypt_key(std::string_view(stored).substr(SEALED.size()));
}

// Any failure of encrypt_key is reported as the 503 of no_secret(). The prefix added here is what
// is_sealed() later looks for.
Result<std::string> sealed(const std::string& plain) {
  auto token = encrypt_key(plain);
  if (!token) return std::unexpected(no_secret());
  return std::string(SEALED) + *token;
}

// A token that no longer opens is shown as a bare "****". Sending that back matches in
// seal_members too, so the unreadable token is kept and not replaced by the mask.
std::string shown(const std::string& stored) {
  auto plain = opened(stored);
  return plain ? mask_credential(*plain) : "****";
}

// Every non-empty text inside a credentials object, masked.
Json masked(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // An empty text stays empty, so a reader can tell an unset credential from a set one.
    return s.empty() ? value : Json(shown(s));
  }
  if (!value.is_object() && !value.is_array()) return value;
  Json out = value;
  // Recursion keeps the shape of the object: {"a": {"token": "abcdef12"}, "n": 5} becomes {"a":
  // {"token": "****ef12"}, "n": 5}.
  for (auto& v : out) v = masked(v);
  return out;
}

// The members of `incoming` as they are to be stored, beside the section
// `stored` already holds: new secrets sealed, and a value equal to what
// readers are shown for the stored one keeps that secret unchanged.
Result<Json> seal_members(const Json& incoming, const Json& stored) {
  if (incoming.is_string()) {
    const auto& s = incoming.get_ref<const std::string&>();
    if (s.empty()) return incoming;
    // This comparison has to come before the sealing below, or the mask itself would be stored as
    // the secret. With "sk-12345678" stored, a reader sees "****5678"; "****5678" sent back keeps
    // the stored value, while another text falls through and is sealed as new.
    if (stored.is_string() && !stored.get_ref<const std::string&>().empty() && shown(stored.get<std::string>()) == s) {
      const auto& old = stored.get_ref<const std::string&>();
      if (is_sealed(old)) return stored;
      // The kept secret is still in clear, so it is sealed now, from the stored text and not from
      // `s`, which is just its mask.
      auto again = sealed(old);
      if (!again) return std::unexpected(again.error());
      return Json(*again);
    }
    auto fresh = sealed(s);
    if (!fresh) return std::unexpected(fresh.error());
    return Json(*fresh);
  }
  if (incoming.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : incoming.items()) {
      // A member with no stored counterpart is compared with null, which matches no text, so
      // whatever lies below it is sealed as new.
      const Json& before = stored.is_object() && stored.contains(k) ? stored[k] : Json(nullptr);
      auto member = seal_members(v, before);
      if (!member) return member;
      out[k] = std::move(*member);
    }
    return out;
  }
  if (incoming.is_array()) {
    Json out = Json::array();
    for (size_t i = 0; i < incoming.size(); ++i) {
      // Array elements are paired by position: incoming[2] is compared with stored[2], and
      // elements past the stored end with null.
      const Json& before = stored.is_array() && i < stored.size() ? stored[i] : Json(nullptr);
      auto member = seal_members(incoming[i], before);
      if (!member) return member;
      out.push_back(std::move(*member));
    }
    return out;
  }
  // Numbers, booleans and null are stored as sent, and masked() likewise shows them unchanged.
  return incoming;
}

// Credentials an older release stored in clear, sealed in place.
Result<Json> seal_clear(const Json& value, int& count) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Skipping sealed values makes the pass repeatable: a second run over the same section adds
    // nothing to `count`.
    if (s.empty() || is_sealed(s)) return value;
    auto done = sealed(s);
    if (!done) return std::unexpected(done.error());
    ++count;
    return Json(*done);
  }
  if (!value.is_object() && !value.is_array()) return value;
  Json out = value;
  for (auto& v : out) {
    auto member = seal_clear(v, count);
    // The first failure gives up the whole value. `count` may be above zero by then, so the caller
    // has to look at the result before the count.
    if (!member) return member;
    v = std::move(*member);
  }
  return out;
}

Json shown_value(std::string_view key, const Json& value) {
  return key == CREDENTIAL_SECTION ? masked(value) : value;
}

// Replaces the whole stored value; merging is the caller's work. The stamp is returned so that the
// reply carries the same updated_at as the row.
std::string write_section(Db& db, std::string_view key, const Json& value) {
  const std::string stamp = now_local_seconds();
  exec_sql(db,
           "INSERT INTO global_settings (key, value, updated_at) VALUES (?, ?, ?) "
           "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
           {key, dump_compact(value), stamp});
  return stamp;
}

bool is_text(const Json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string();
}

}  // namespace

std::string mask_credential(std::string_view secret) {
  const std::u32string cps = utf8_to_u32(secret);
  // Counted in code points, so a multi-byte character is not cut in half. "abcdef" keeps 4 of 6
  // and gives "****cdef", "ab" gives "****ab", and an empty secret gives "****".
  const size_t keep = std::min<size_t>(4, cps.size());
  return "****" + u32_to_utf8(std::u32string_view(cps).substr(cps.size() - keep));
}

// Works in three passes and returns the first problem found: the shape and ids of the nodes, then
// the parent references, then cycles. A parent may be listed after its child, so the ids must be
// complete before references are checked. A payload without "nodes" is accepted.
std::optional<std::string> file_tree_refusal(const Json& section) {
  auto nodes_it = section.find("nodes");
  if (nodes_it == section.end()) return std::nullopt;
  const Json& nodes = *nodes_it;
  if (!nodes.is_array()) return "\"nodes\" must be an array";
  std::map<std::string, const Json*> by_id;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Json& n = nodes[i];
    const std::string at = "node[" + std::to_string(i) + "]";
    if (!n.is_object()) return at + " must be an object";
    if (!is_text(n, "id") || n["id"].get_ref<const std::string&>().empty())
      return at + " missing required string \"id\"";
    if (!is_text(n, "name")) return at + " missing required string \"name\"";
    const std::string id = n["id"].get<std::string>();
    if (by_id.contains(id)) return "duplicate node id: " + id;
    by_id[id] = &n;
  }
  std::map<std::string, std::string> parent_of;
  for (const Json& n : nodes) {
    const std::string id = n["id"].get<std::string>();
    auto p = n.find("parentId");
    // A missing or null parentId marks a root. It gets no entry in parent_of, and that is what
    // ends the walk in the last pass.
    if (p == n.end() || p->is_null()) continue;
    if (!p->is_string()) return "node \"" + id + "\" parentId must be a string or null";
    if (!by_id.contains(p->get<std::string>()))
      return "node \"" + id + "\" references unknown parentId \"" + p->get<std::string>() + "\"";
    parent_of[id] = p->get<std::string>();
  }
  // Walks from each node up to its root; an id met twice on the way is a cycle. With a under b and
  // b under a, the walk from a sees a, b, then a again and names "a". The node named is the first
  // one repeated, which need not be the one the walk began at.
  for (const Json& n : nodes) {
    std::set<std::string> seen;
    std::string at = n["id"].get<std::string>();
    while (true) {
      if (!seen.insert(at).second) return "cycle detected involving node \"" + at + "\"";
      auto up = parent_of.find(at);
      if (up == parent_of.end()) break;
      at = up->second;
    }
  }
  return std::nullopt;
}

Json list_settings(Db& db) {
  Json out = Json::object();
  for (const auto& row : query_rows(db, "SELECT key, value, updated_at FROM global_settings ORDER BY key")) {
    const std::string key = row["key"].get<std::string>();
    // Text that does not parse is listed as {}. Rows are taken as they are found, without checking
    // their key against SETTING_SECTIONS.
    auto value = row["value"].is_string() ? parse_json(row["value"].get<std::string>()) : std::nullopt;
    out[key] = Json{{"value", shown_value(key, value.value_or(Json::object()))}, {"updated_at", row["updated_at"]}};
  }
  return out;
}

Json global_settings(Db& db) {
  Json out = Json::object();
  for (auto key : SETTING_SECTIONS) {
    auto row = section_row(db, key);
    // A section without a row appears as {}, so the reply has an entry for each name in
    // SETTING_SECTIONS.
    out[std::string(key)] = shown_value(key, row ? object_of((*row)["value"]) : Json::object());
  }
  return out;
}

Result<Json> patch_global_settings(Db& db, const Json& body) {
  if (!body.is_object() || body.size() != 1) return fail(422, "request body must contain exactly one section key");
  const std::string key = body.begin().key();
  const Json& payload = body.begin().value();
  if (!known_section(key)) return std::unexpected(unknown_key(key));
  if (!payload.is_object()) return fail(422, "section payload must be a JSON object");
  if (key == "default_file_tree")
    if (auto why = file_tree_refusal(payload)) return fail(400, *why);
  // Opened before the row is read, so that the section merged into and the section written belong
  // to one transaction.
  WriteTx tx(db);
  auto row = section_row(db, key);
  Json merged = row ? object_of((*row)["value"]) : Json::object();
  Json sent = payload;
  if (key == CREDENTIAL_SECTION) {
    auto sealed_members = seal_members(payload, merged);
    if (!sealed_members) return std::unexpected(sealed_members.error());
    sent = std::move(*sealed_members);
  }
  // The merge is one level deep: {"a": 1, "b": {"x": 1}} patched with {"b": {"y": 2}} gives {"a":
  // 1, "b": {"y": 2}}. A null is stored as null and does not remove the member.
  for (const auto& [k, v] : sent.items()) merged[k] = v;
  const std::string stamp = write_section(db, key, merged);
  tx.commit();
  return Json{{"ok", true}, {"key", key}, {"value", shown_value(key, merged)}, {"updated_at", stamp}};
}

Result<Json> get_setting(Db& db, std::string_view key) {
  if (!known_section(key)) return std::unexpected(unknown_key(key));
  auto row = section_row(db, key);
  if (!row) return fail(404, "not found");
  return Json{
      {"key", key}, {"value", shown_value(key, object_of((*row)["value"]))}, {"updated_at", (*row)["updated_at"]}};
}

Result<Json> put_setting(Db& db, std::string_view key, const Json& value) {
  if (!known_section(key)) return std::unexpected(unknown_key(key));
  WriteTx tx(db);
  // Unlike the patch, this replaces the section, so members missing from `value` are gone. The old
  // row is read for credentials alone, where masks sent back have to be matched.
  Json stored = value;
  if (key == CREDENTIAL_SECTION) {
    auto row = section_row(db, key);
    auto sealed_value = seal_members(value, row ? object_of((*row)["value"]) : Json::object());
    if (!sealed_value) return std::unexpected(sealed_value.error());
    stored = std::move(*sealed_value);
  }
  const std::string stamp = write_section(db, key, stored);
  tx.commit();
  return Json{{"key", key}, {"value", shown_value(key, stored)}, {"updated_at", stamp}};
}

int seal_stored_credentials(Db& db) {
  if (api_keys_secret().empty()) return 0;
  WriteTx tx(db);
  auto row = section_row(db, CREDENTIAL_SECTION);
  if (!row || !(*row)["value"].is_string()) return 0;
  auto value = parse_json((*row)["value"].get<std::string>());
  if (!value) return 0;
  int count = 0;
  auto done = seal_clear(*value, count);
  // One value that cannot be sealed leaves the whole section unwritten, and with nothing to seal
  // the row is not touched.
  if (!done || count == 0) return 0;
  // updated_at is left alone, since the settings themselves have not changed.
  exec_sql(db, "UPDATE global_settings SET value = ? WHERE key = ?", {dump_compact(*done), CREDENTIAL_SECTION});
  tx.commit();
  return count;
}

Result<Json> save_wizard_draft(Db& db, const std::string& name, const Json& state) {
  const std::string stamp = now_local_seconds();
  exec_sql(
      db,
      "INSERT INTO wizard_drafts (session_token, state_json, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT (session_token) DO UPDATE SET state_json = excluded.state_json, updated_at = excluded.updated_at",
      {name, dump_compact(state), stamp});
  return Json{{"name", name}, {"updated_at", stamp}};
}

Result<Json> get_wizard_draft(Db& db, const std::string& name) {
  auto row = query_row(db, "SELECT state_json, updated_at FROM wizard_drafts WHERE session_token = ?", {name});
  if (!row) return fail(404, "draft not found");
  // A stored state that is not a JSON object reads back as {}.
  return Json{{"name", name}, {"state", object_of((*row)["state_json"])}, {"updated_at", (*row)["updated_at"]}};
}

void delete_wizard_draft(Db& db, const std::string& name) {
  // Deleting a name that has no draft is no error; the statement then matches no row.
  exec_sql(db, "DELETE FROM wizard_drafts WHERE session_token = ?", {name});
}

}  // namespace kav::platform
