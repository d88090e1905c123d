/*
 * Looks up and changes single rows of the users table: profile, avatar and project grants. A
 * missing user or avatar comes back as a 404 result, whereas the desktop path creates the missing
 * row instead. Only the profile update opens a transaction of its own; the other writes run
 * directly on the connection they are given.
 */
#include "platform/users.hpp"


#include "common/clock.hpp"
#include "common/files.hpp"
#include "runtime/paths.hpp"
#include "runtime/profile.hpp"

namespace kav::platform {
namespace {

constexpr const char* USER_NOT_FOUND = "User not found";

// The address the user gave `kav login` on this machine, if any.
std::optional<std::string> local_login_email() {
  // A missing file, bad JSON, an absent address or a thrown error all end as no address, so the
  // caller can fall back to its placeholder.
  try {
    auto text = read_file(resolve_user_data_dir() / "qel_credentials.json");
    if (!text) return std::nullopt;
    auto j = parse_json(*text);
    if (!j || !j->is_object()) return std::nullopt;
    std::string email = json_str(*j, "email");
    if (email.empty()) return std::nullopt;
    return email;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool user_exists(Db& db, int64_t user_id) {
  return !query_value(db, "SELECT id FROM users WHERE id = ?", {user_id}).is_null();
}

}  // namespace

void ensure_desktop_user(Db& db, int64_t user_id) {
  // Returning here also avoids reading the credential file once the row exists.
  if (user_exists(db, user_id)) return;
  const std::string placeholder = "user" + std::to_string(user_id) + "@localhost.localdomain";
  std::string email = local_login_email().value_or(placeholder);
  // Another row may already hold that address; the placeholder keeps the row creatable.
  if (email != placeholder && !query_value(db, "SELECT id FROM users WHERE email = ?", {email}).is_null())
    email = placeholder;
  // OR IGNORE makes a row that appeared since the check above, or a uniqueness conflict, a no-op
  // rather than an error. The row is created active, as super_admin and without a tenant.
  exec_sql(db,
           "INSERT OR IGNORE INTO users (id, email, hashed_password, role, tenant_id, created_at, is_active) "
           "VALUES (?, ?, '', 'super_admin', NULL, ?, 1)",
           {user_id, email, now_utc_z()});
}

void ensure_caller_row(Db& db, const providers::UserContext& caller) {
  if (IS_DESKTOP()) ensure_desktop_user(db, caller.user_id);
}

Result<void> require_user(Db& db, int64_t user_id) {
  if (!user_exists(db, user_id)) return fail(404, USER_NOT_FOUND);
  return {};
}

std::string avatar_url(int64_t user_id) { return "/api/users/" + std::to_string(user_id) + "/avatar"; }

// The left join keeps a user who has no tenant, with tenant_name null. The query asks only whether
// avatar data is present, so the image itself is not loaded, and the URL is null when there is
// none.
Result<Json> get_profile(Db& db, int64_t user_id) {
  auto row = query_row(db,
                       "SELECT u.id, u.email, u.name, u.username, u.role, u.tenant_id, t.name AS tenant_name, "
                       "u.is_active, u.created_at, u.avatar_data IS NOT NULL AS has_avatar "
                       "FROM users u LEFT JOIN tenants t ON t.id = u.tenant_id WHERE u.id = ?",
                       {user_id});
  if (!row) return fail(404, USER_NOT_FOUND);
  Json& r = *row;
  return Json{{"id", r["id"]},
              {"email", r["email"]},
              {"name", r["name"]},
              {"username", r["username"]},
              {"role", r["role"]},
              {"tenant_id", r["tenant_id"]},
              {"tenant_name", r["tenant_name"]},
              {"is_active", r["is_active"] == 1},
              {"created_at", r["created_at"]},
              {"avatar_url", r["has_avatar"] == 1 ? Json(avatar_url(user_id)) : Json(nullptr)}};
}

Result<void> update_profile(Db& db, int64_t user_id, const Json& body) {
  // Both columns are written each time, so a body with only a name also sets the username to null.
  // The body must be a JSON object, as value() throws on other types.
  const Json name = body.value("name", Json(nullptr));
  const Json username = body.value("username", Json(nullptr));
  // Read and write under one write lock, so two callers cannot both claim a name.
  WriteTx tx(db);
  if (!user_exists(db, user_id)) return fail(404, USER_NOT_FOUND);
  // A null username skips the check, so several users can be without one. Leaving out the caller's
  // own id lets a user save the profile again with the same username.
  if (!username.is_null() &&
      !query_value(db, "SELECT id FROM users WHERE username = ? AND id != ?", {username, user_id}).is_null())
    return fail(409, "Username already taken");
  exec_sql(db, "UPDATE users SET name = ?, username = ? WHERE id = ?", {name, username, user_id});
  tx.commit();
  return {};
}

// The user is not looked up first, so an unknown id is not refused here.
Json list_project_grants(Db& db, int64_t user_id) {
  return query_rows(db,
                    "SELECT project_name, role, tenant_id, granted_at FROM project_access WHERE user_id = ? "
                    "ORDER BY project_name",
                    {user_id});
}

Result<void> store_avatar(Db& db, int64_t user_id, const std::string& png) {
  if (!user_exists(db, user_id)) return fail(404, USER_NOT_FOUND);
  SQLite::Statement st(db, "UPDATE users SET avatar_data = ?, avatar_mime = 'image/png' WHERE id = ?");
  // Binding with an explicit length stores the bytes as a blob, so zero bytes inside the image do
  // not cut it short.
  st.bind(1, png.data(), static_cast<int>(png.size()));
  st.bind(2, user_id);
  st.exec();
  return {};
}

Result<void> delete_avatar(Db& db, int64_t user_id) {
  if (!user_exists(db, user_id)) return fail(404, USER_NOT_FOUND);
  // Data and type are cleared together. Deleting when no avatar is set still succeeds.
  exec_sql(db, "UPDATE users SET avatar_data = NULL, avatar_mime = NULL WHERE id = ?", {user_id});
  return {};
}

Result<Avatar> load_avatar(Db& db, int64_t user_id) {
  SQLite::Statement st(db, "SELECT avatar_data, avatar_mime FROM users WHERE id = ? AND avatar_data IS NOT NULL");
  st.bind(1, user_id);
  // An unknown user and a user without an avatar give the same 404, because the query finds no row
  // in either case.
  if (!st.executeStep()) return fail(404, "No avatar set");
  // The column's memory belongs to the statement, so the bytes are copied into the result before
  // the statement goes away.
  const auto blob = st.getColumn(0);
  Avatar a{std::string(static_cast<const char*>(blob.getBlob()), static_cast<size_t>(blob.getBytes())),
           st.getColumn(1).isNull() ? std::string() : st.getColumn(1).getString()};
  // A row with no recorded type is served as PNG, the type store_avatar writes.
  if (a.mime.empty()) a.mime = "image/png";
  return a;
}

}  // namespace kav::platform
