/*
 * Runs email-and-password accounts divided into tenants, with their sessions, access codes,
 * memberships and user administration, all kept in SQL tables. Login, refresh and registration end
 * in issue_session, which makes an access and a refresh token and stores the refresh token's hash;
 * the calling function owns the transaction and commits once that succeeds. Functions that take a
 * UserContext judge the request by the caller's role rank and active tenant, through the small
 * helpers in the anonymous namespace. Refusals are returned as errors with an HTTP status, so the
 * checks must come before the writes they guard.
 */
#include "platform/saas/accounts.hpp"


#include <algorithm>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "platform/api_keys.hpp"
#include "platform/passwords.hpp"
#include "platform/tokens.hpp"
#include "runtime/auth.hpp"

namespace kav::platform::saas {
namespace {

// Shared by the unknown-address and wrong-password cases, so the reply does not tell them apart.
constexpr const char* BAD_LOGIN = "Invalid email or password";
// One text for every refused token, whether malformed, unknown, spent or expired.
constexpr const char* BAD_REFRESH = "Invalid or expired refresh token";
constexpr const char* USER_NOT_FOUND = "User not found";
constexpr const char* TENANT_NOT_FOUND = "Tenant not found";
constexpr size_t MAX_EMAIL = 254;

// Addresses are stored in this form and compared with lower(email), so each address must pass
// through here before a lookup or an insert.
std::string normalize_email(std::string_view e) { return ascii_lower(strip(e)); }

// A rough shape test: one '@' with something on both sides and no blanks or control characters.
// "a@b" passes; "@b", "a@" and "a@b@c" fail. The lambda takes unsigned char because a signed byte
// above 0x7F would be negative and count as <= ' '.
bool plausible_email(const std::string& e) {
  const auto at = e.find('@');
  return e.size() <= MAX_EMAIL && at != std::string::npos && at > 0 && at + 1 < e.size() &&
         e.find('@', at + 1) == std::string::npos &&
         std::none_of(e.begin(), e.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; });
}

bool is_super(const UserContext& c) { return c.role == "super_admin"; }

Json null_or(std::optional<int64_t> v) { return v ? Json(*v) : Json(nullptr); }

// A null value counts as no row, so the query must select something that cannot be null, such as 1
// or an id.
bool row_exists(Db& db, std::string_view sql, const Params& params) { return !query_value(db, sql, params).is_null(); }

// A user belongs to a tenant through the home tenant in users or through a row in user_tenants;
// either one is enough.
bool user_in_tenant(Db& db, int64_t user_id, int64_t tenant_id) {
  return row_exists(db,
                    "SELECT 1 FROM users WHERE id = ? AND tenant_id = ? UNION ALL "
                    "SELECT 1 FROM user_tenants WHERE user_id = ? AND tenant_id = ?",
                    {user_id, tenant_id, user_id, tenant_id});
}

// A reference to the acting user, or null for the installation's own key (user 0 has no row).
Json actor(Db& db, const UserContext& caller) {
  if (caller.user_id > 0 && row_exists(db, "SELECT id FROM users WHERE id = ?", {caller.user_id}))
    return caller.user_id;
  return nullptr;
}

// An equal rank is allowed: an admin may hand out admin, but nothing ranked higher.
Result<void> may_assign_role(const UserContext& caller, std::string_view role) {
  if (caller_rank(role) > caller_rank(caller.role)) return fail(403, "You cannot assign a role above your own");
  return {};
}

// A tenant-scoped admin acts in its active tenant only; super_admin and
// unscoped sessions act anywhere.
Result<void> may_act_in_tenant(const UserContext& caller, std::optional<int64_t> tenant_id) {
  if (is_super(caller) || !caller.active_tenant_id) return {};
  // Both sides are optionals, so "no tenant" differs from an active one. With active tenant 3, a
  // request for 3 passes, while 4 or none gives 403.
  if (tenant_id != caller.active_tenant_id)
    return fail(403, "Your session acts in tenant " + std::to_string(*caller.active_tenant_id) + " only");
  return {};
}

// Loads a user for an administrator to act on. The tenant test comes before the rank test, so a
// scoped admin gets the same 404 for an outsider as for an id that does not exist. The row
// returned is ready for a reply, with is_active as a boolean.
Result<Json> managed_user(Db& db, const UserContext& caller, int64_t user_id) {
  auto row = query_row(db, "SELECT id, email, name, username, role, tenant_id, is_active, created_at FROM users "
                           "WHERE id = ?", {user_id});
  // Users outside a scoped admin's tenant are not shown to it at all.
  if (!row || (!is_super(caller) && caller.active_tenant_id && !user_in_tenant(db, user_id, *caller.active_tenant_id)))
    return fail(404, USER_NOT_FOUND);
  if (!is_super(caller) && caller_rank(json_str(*row, "role")) > caller_rank(caller.role))
    return fail(403, "You cannot manage a user whose role is above your own");
  (*row)["is_active"] = (*row)["is_active"] == 1;
  return *row;
}

// No tenant at all is accepted; a given id must exist.
Result<void> require_tenant(Db& db, std::optional<int64_t> tenant_id) {
  if (tenant_id && !row_exists(db, "SELECT id FROM tenants WHERE id = ?", {*tenant_id})) return fail(404, TENANT_NOT_FOUND);
  return {};
}

// Memberships created along with a user hold at most admin; the super_admin role stays in the
// users row.
std::string membership_role(std::string_view role) { return role == "super_admin" ? "admin" : std::string(role); }

// The hash is made on first use and kept for the life of the process. Its password is random and
// not kept, so no login is meant to match it.
const std::string& dummy_hash() {
  // Unknown addresses cost a bcrypt check too, so timing does not tell which exist.
  static const std::string h = hash_password(random_hex(16));
  return h;
}

// Call this inside a WriteTx and commit only when it returns a value. The session row is what
// refresh_session later looks up.
Result<Json> issue_session(Db& db, int64_t user_id, const std::string& role) {
  auto access = create_access_token(user_id, role, default_active_tenant(db, user_id, role));
  auto refresh = create_refresh_token(user_id);
  // Tested before the insert, so a failed token leaves no session row behind.
  if (!access || !refresh) return fail(503, JWT_SECRET_MISSING);
  // The refresh token itself goes to the client alone; the table gets its SHA-256, which is enough
  // to find it again.
  exec_sql(db,
           "INSERT INTO user_sessions (user_id, hashed_refresh_token, created_at, expires_at, revoked) "
           "VALUES (?, ?, ?, ?, 0)",
           {user_id, sha256_hex(*refresh), now_utc_z(), utc_seconds_z(now() + REFRESH_TOKEN_LIFETIME)});
  return Json{{"access_token", *access},
              {"refresh_token", *refresh},
              {"token_type", "bearer"},
              {"expires_in", std::chrono::duration_cast<std::chrono::seconds>(ACCESS_TOKEN_LIFETIME).count()}};
}

Result<void> check_new_password(std::string_view password) {
  // Length is counted in code points, not bytes: four accented letters take eight bytes in UTF-8
  // but count as four and are refused.
  if (cp_length(password) < MIN_PASSWORD_LENGTH) return fail(422, "Password must be at least 8 characters");
  // bcrypt implementations commonly read the password as a C string, so whatever follows a NUL
  // would not count.
  if (password.find('\0') != std::string_view::npos) return fail(422, "Password must not contain NUL characters");
  return {};
}

// Each run of other characters becomes one '-', with none at either end: " Acme & Co." gives
// "acme-co". A name without letters or digits gives an empty string. A finished slug comes out
// unchanged, which create_tenant uses as its validity test.
std::string slugify(std::string_view name) {
  std::string out;
  for (unsigned char c : ascii_lower(name)) {
    if (std::isalnum(c))
      out += static_cast<char>(c);
    else if (!out.empty() && out.back() != '-')
      out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace

// ---- sessions ----

Result<Json> login(Db& db, std::string_view email, std::string_view password) {
  // Without a signing secret no token can be made, so this ends the call before any password work.
  if (jwt_secret().empty()) return fail(503, JWT_SECRET_MISSING);
  auto row = query_row(db, "SELECT id, hashed_password, role, is_active FROM users WHERE lower(email) = ?",
                       {normalize_email(email)});
  if (!row) {
    // The result is dropped on purpose; the call is made for the time it takes.
    verify_password(password, dummy_hash());
    return fail(401, BAD_LOGIN);
  }
  if (!verify_password(password, json_str(*row, "hashed_password"))) return fail(401, BAD_LOGIN);
  // Asked after the password check, so the account's state is told only to someone who knows the
  // password.
  if ((*row)["is_active"] != 1) return fail(403, "This account is deactivated");
  // Opened after the slow password check, so that the write lock is held just for the session
  // insert.
  WriteTx tx(db);
  auto session = issue_session(db, (*row)["id"].get<int64_t>(), json_str(*row, "role"));
  if (session) tx.commit();
  return session;
}

// Trades a refresh token for a new pair. A token works once: the old session is revoked in the
// same transaction that inserts the new one, and presenting it again counts as misuse.
Result<Json> refresh_session(Db& db, std::string_view refresh_token) {
  if (jwt_secret().empty()) return fail(503, JWT_SECRET_MISSING);
  auto claims = decode_token(refresh_token);
  // An access token is signed too, so the type claim is what keeps it from being used here.
  if (!claims || json_str(*claims, "type") != "refresh") return fail(401, BAD_REFRESH);
  const auto user_id = parse_int(json_str(*claims, "sub"));
  if (!user_id) return fail(401, BAD_REFRESH);
  // The transaction starts before the session is read, so two requests with the same token cannot
  // both find it unspent.
  WriteTx tx(db);
  auto s = query_row(db, "SELECT id, user_id, revoked, expires_at FROM user_sessions WHERE hashed_refresh_token = ?",
                     {sha256_hex(refresh_token)});
  // The stored owner must agree with the token's own subject.
  if (!s || (*s)["user_id"] != *user_id) return fail(401, BAD_REFRESH);
  if ((*s)["revoked"] != 0) {
    // A spent refresh token came back: someone else may hold a copy. End every session of the user.
    exec_sql(db, "UPDATE user_sessions SET revoked = 1 WHERE user_id = ?", {*user_id});
    // This refusal commits, unlike the others: without it the mass revocation would be lost along
    // with the 401.
    tx.commit();
    return fail(401, BAD_REFRESH);
  }
  // The stamps are compared as text, so both must keep the same sortable UTC form. A session
  // expiring at this very moment is already over.
  if (json_str(*s, "expires_at") <= now_utc_z()) return fail(401, BAD_REFRESH);
  // The role is read afresh instead of taken from the token, so a role change shows up at the next
  // refresh and a deactivated user gets nothing.
  auto user = query_row(db, "SELECT role FROM users WHERE id = ? AND is_active = 1", {*user_id});
  if (!user) return fail(401, BAD_REFRESH);
  exec_sql(db, "UPDATE user_sessions SET revoked = 1 WHERE id = ?", {(*s)["id"]});
  auto session = issue_session(db, *user_id, json_str(*user, "role"));
  // If no new pair could be issued, nothing is committed and the old token remains unspent.
  if (session) tx.commit();
  return session;
}

// A token that matches no session updates no row and still gets ok, so logging out twice does no
// harm.
Json logout(Db& db, std::string_view refresh_token) {
  exec_sql(db, "UPDATE user_sessions SET revoked = 1 WHERE hashed_refresh_token = ?", {sha256_hex(refresh_token)});
  return Json{{"ok", true}};
}

Result<Json> register_user(Db& db, std::string_view email_text, std::string_view password, std::string_view access_code,
                           const Json& name) {
  // Role and tenant come from the access code, not from the person registering.
  if (jwt_secret().empty()) return fail(503, JWT_SECRET_MISSING);
  const std::string email = normalize_email(email_text);
  if (!plausible_email(email)) return fail(422, "Invalid email address");
  if (auto ok = check_new_password(password); !ok) return std::unexpected(ok.error());
  // A null expires_at means the code does not expire. Code and time are bound anew on each call,
  // so the later check uses the current time.
  auto usable_code = [&] {
    return query_row(db,
                     "SELECT id, assigned_role, tenant_id, created_by FROM access_codes WHERE code = ? AND revoked = 0 "
                     "AND used_by IS NULL AND used_at IS NULL AND (expires_at IS NULL OR expires_at > ?)",
                     {access_code, now_utc_z()});
  };
  // The code is tested first, so only someone holding a usable code can learn that an address is
  // registered.
  auto refusal = [&]() -> std::optional<Error> {
    if (!usable_code()) return detail_error(400, "Invalid or already used access code");
    if (row_exists(db, "SELECT id FROM users WHERE lower(email) = ?", {email})) return detail_error(409, "Email already registered");
    return std::nullopt;
  };
  // Checked before hashing, which is slow, and again under the write lock,
  // which the hash must not hold up.
  if (auto no = refusal()) return std::unexpected(*no);
  const std::string hashed = hash_password(password);
  WriteTx tx(db);
  if (auto no = refusal()) return std::unexpected(*no);
  // The refusal check just passed inside this transaction, so the code is there and can be
  // dereferenced.
  auto code = usable_code();
  const std::string role = json_str(*code, "assigned_role");
  const Json tenant = (*code)["tenant_id"];
  exec_sql(db,
           "INSERT INTO users (email, hashed_password, role, tenant_id, created_at, is_active, name) "
           "VALUES (?, ?, ?, ?, ?, 1, ?)",
           {email, hashed, role, tenant, now_utc_z(), name});
  const int64_t user_id = last_insert_id(db);
  // A code without a tenant makes a user with no home tenant and no membership.
  if (!tenant.is_null())
    exec_sql(db, "INSERT INTO user_tenants (user_id, tenant_id, role, granted_by) VALUES (?, ?, ?, ?)",
             {user_id, tenant, membership_role(role), (*code)["created_by"]});
  // Marking the code used in the transaction that inserts the user is what makes it good for one
  // account.
  exec_sql(db, "UPDATE access_codes SET used_by = ?, used_at = ? WHERE id = ?", {user_id, now_utc_z(), (*code)["id"]});
  auto session = issue_session(db, user_id, role);
  // Returning before the commit drops the user, the membership and the use of the code together,
  // so the same code can be tried again.
  if (!session) return session;
  tx.commit();
  (*session)["user"] = Json{{"id", user_id}, {"email", email}, {"role", role}, {"tenant_id", tenant}};
  return session;
}

// ---- access codes ----

Result<Json> create_access_code(Db& db, const UserContext& caller, std::string_view role,
                                std::optional<int64_t> tenant_id, std::optional<int64_t> expires_in_days) {
  if (auto ok = may_assign_role(caller, role); !ok) return std::unexpected(ok.error());
  // An omitted tenant falls back to the caller's active one; if there is none either, the code
  // carries no tenant. The checks below run on this resolved value.
  const auto tenant = tenant_id ? tenant_id : caller.active_tenant_id;
  if (auto ok = may_act_in_tenant(caller, tenant); !ok) return std::unexpected(ok.error());
  if (auto ok = require_tenant(db, tenant); !ok) return std::unexpected(ok.error());
  const std::string code = random_hex(16);
  // Days are turned into hours, so 7 gives 168 hours from now. No value gives null, which
  // registration reads as no expiry.
  const Json expires = expires_in_days ? Json(utc_seconds_z(now() + std::chrono::hours(24 * *expires_in_days))) : Json(nullptr);
  exec_sql(db, "INSERT INTO access_codes (code, assigned_role, created_by, expires_at, tenant_id) VALUES (?, ?, ?, ?, ?)",
           {code, role, actor(db, caller), expires, null_or(tenant)});
  return Json{{"id", last_insert_id(db)}, {"code", code}, {"assigned_role", role}, {"tenant_id", null_or(tenant)},
              {"expires_at", expires}};
}

Json list_access_codes(Db& db, const UserContext& caller) {
  const bool scoped = !is_super(caller) && caller.active_tenant_id;
  // The first parameter switches the filter: 0 makes the condition true for all rows, 1 leaves the
  // tenant comparison to decide. A code with a null tenant does not match that comparison, so a
  // scoped admin does not see it.
  Json rows = query_rows(db,
                         "SELECT id, code, assigned_role, tenant_id, created_by, used_by, used_at, expires_at, revoked, "
                         "revoked_at FROM access_codes WHERE ? = 0 OR tenant_id = ? ORDER BY id",
                         {scoped ? 1 : 0, null_or(caller.active_tenant_id)});
  // The full code was shown once, to its creator.
  for (auto& r : rows) r["code"] = mask_key(json_str(r, "code"));
  return rows;
}

Result<Json> revoke_access_code(Db& db, const UserContext& caller, int64_t code_id) {
  auto row = query_row(db, "SELECT tenant_id FROM access_codes WHERE id = ?", {code_id});
  // A code of another tenant, or of none, gets a scoped admin the same 404 as a missing id.
  const bool visible = row && (is_super(caller) || !caller.active_tenant_id || (*row)["tenant_id"] == *caller.active_tenant_id);
  if (!visible) return fail(404, "Access code not found");
  exec_sql(db, "UPDATE access_codes SET revoked = 1, revoked_at = ? WHERE id = ?", {now_utc_z(), code_id});
  return Json{{"ok", true}};
}

// ---- tenants and memberships ----

Result<Json> get_tenant(Db& db, const UserContext& caller, int64_t tenant_id) {
  auto row = query_row(db, "SELECT id, name, slug, created_at, is_active FROM tenants WHERE id = ?", {tenant_id});
  // Membership decides here, not the active tenant, and a non-member gets the same 404 as for a
  // tenant that does not exist.
  if (!row || (!is_super(caller) && !user_in_tenant(db, caller.user_id, tenant_id))) return fail(404, TENANT_NOT_FOUND);
  (*row)["is_active"] = (*row)["is_active"] == 1;
  return *row;
}

Json list_tenants(Db& db, const UserContext& caller) {
  // Others than super_admin see their home tenant and their memberships. A tenant that is both
  // appears once, since the outer query picks tenants by id.
  Json rows = is_super(caller)
                  ? query_rows(db, "SELECT id, name, slug, created_at, is_active FROM tenants ORDER BY name, id")
                  : query_rows(db,
                               "SELECT id, name, slug, created_at, is_active FROM tenants WHERE id IN "
                               "(SELECT tenant_id FROM user_tenants WHERE user_id = ? UNION "
                               "SELECT tenant_id FROM users WHERE id = ?) ORDER BY name, id",
                               {caller.user_id, caller.user_id});
  for (auto& r : rows) r["is_active"] = r["is_active"] == 1;
  return rows;
}

Result<Json> create_tenant(Db& db, std::string_view name_text, const Json& slug_given) {
  const std::string name = strip(name_text);
  if (name.empty()) return fail(422, "Tenant name must not be empty");
  // A given slug is trimmed but not repaired: "Acme Co" is refused because slugify would make it
  // "acme-co". Only an omitted slug is derived from the name.
  const std::string slug = slug_given.is_string() ? strip(slug_given.get<std::string>()) : slugify(name);
  if (slug.empty() || slug != slugify(slug))
    return fail(422, "Tenant slug must be lower-case letters and digits separated by single '-'");
  // The uniqueness check and the insert share the transaction, so no other writer can take the
  // slug in between.
  WriteTx tx(db);
  if (row_exists(db, "SELECT id FROM tenants WHERE slug = ?", {slug})) return fail(409, "Tenant slug already exists");
  const std::string stamp = now_utc_z();
  exec_sql(db, "INSERT INTO tenants (name, slug, created_at, is_active) VALUES (?, ?, ?, 1)", {name, slug, stamp});
  const int64_t id = last_insert_id(db);
  tx.commit();
  return Json{{"id", id}, {"name", name}, {"slug", slug}, {"created_at", stamp}, {"is_active", true}};
}

// Users may list their own memberships whatever their role and see all of them. Others need admin,
// and a scoped admin sees just the rows of its active tenant.
Result<Json> user_memberships(Db& db, const UserContext& caller, int64_t user_id) {
  const bool self = caller.user_id == user_id;
  if (!self && caller_rank(caller.role) < caller_rank("admin")) return fail(403, "Role 'admin' or higher required");
  const bool scoped = !self && !is_super(caller) && caller.active_tenant_id;
  return query_rows(db,
                    "SELECT ut.tenant_id, t.name AS tenant_name, t.slug AS tenant_slug, ut.role, ut.granted_at "
                    "FROM user_tenants ut JOIN tenants t ON t.id = ut.tenant_id "
                    "WHERE ut.user_id = ? AND (? = 0 OR ut.tenant_id = ?) ORDER BY ut.granted_at DESC, t.name",
                    {user_id, scoped ? 1 : 0, null_or(caller.active_tenant_id)});
}

Result<Json> grant_membership(Db& db, const UserContext& caller, int64_t user_id, int64_t tenant_id,
                              std::string_view role) {
  if (auto ok = may_assign_role(caller, role); !ok) return std::unexpected(ok.error());
  if (auto ok = may_act_in_tenant(caller, tenant_id); !ok) return std::unexpected(ok.error());
  if (auto ok = require_tenant(db, tenant_id); !ok) return std::unexpected(ok.error());
  // managed_user would hide a user outside a scoped admin's tenant, and that is the very user a
  // grant may bring in. So only existence and rank are tested here.
  auto row = query_row(db, "SELECT role FROM users WHERE id = ?", {user_id});
  if (!row) return fail(404, USER_NOT_FOUND);
  if (!is_super(caller) && caller_rank(json_str(*row, "role")) > caller_rank(caller.role))
    return fail(403, "You cannot manage a user whose role is above your own");
  // Granting again changes the role and the grantor of the existing row and leaves granted_at
  // alone.
  exec_sql(db,
           "INSERT INTO user_tenants (user_id, tenant_id, role, granted_by) VALUES (?, ?, ?, ?) "
           "ON CONFLICT (user_id, tenant_id) DO UPDATE SET role = excluded.role, granted_by = excluded.granted_by",
           {user_id, tenant_id, role, actor(db, caller)});
  // Read back because granted_at is not among the inserted values.
  return query_row(db, "SELECT user_id, tenant_id, role, granted_by, granted_at FROM user_tenants "
                       "WHERE user_id = ? AND tenant_id = ?", {user_id, tenant_id})
      .value_or(Json::object());
}

Result<Json> revoke_membership(Db& db, const UserContext& caller, int64_t user_id, int64_t tenant_id) {
  if (auto ok = may_act_in_tenant(caller, tenant_id); !ok) return std::unexpected(ok.error());
  // The affected-row count doubles as the existence check, so no separate lookup is needed.
  if (exec_sql(db, "DELETE FROM user_tenants WHERE user_id = ? AND tenant_id = ?", {user_id, tenant_id}) == 0)
    return fail(404, "Membership not found");
  return Json{{"ok", true}};
}

// ---- user administration ----

Result<Json> create_user(Db& db, const UserContext& caller, const Json& body) {
  const std::string email = normalize_email(json_str(body, "email"));
  if (!plausible_email(email)) return fail(422, "Invalid email address");
  const std::string role = json_str(body, "role");
  if (auto ok = may_assign_role(caller, role); !ok) return std::unexpected(ok.error());
  // The active tenant is the default; only an integer tenant_id in the body replaces it. A null
  // one therefore leaves a scoped admin in its own tenant.
  std::optional<int64_t> tenant = caller.active_tenant_id;
  if (auto it = body.find("tenant_id"); it != body.end() && it->is_number_integer()) tenant = it->get<int64_t>();
  if (auto ok = may_act_in_tenant(caller, tenant); !ok) return std::unexpected(ok.error());
  if (auto ok = require_tenant(db, tenant); !ok) return std::unexpected(ok.error());
  // An account without a password cannot sign in until one is set.
  const std::string password = json_str(body, "password");
  std::string hashed;
  // An omitted password skips the length check and leaves the hash empty. Hashing is done before
  // the transaction opens, so it does not hold the write lock.
  if (!password.empty()) {
    if (auto ok = check_new_password(password); !ok) return std::unexpected(ok.error());
    hashed = hash_password(password);
  }
  WriteTx tx(db);
  // Checked inside the transaction, so two requests for one address cannot both get past it.
  if (row_exists(db, "SELECT id FROM users WHERE lower(email) = ?", {email})) return fail(409, "Email already registered");
  const std::string stamp = now_utc_z();
  const Json name = body.value("name", Json(nullptr));
  exec_sql(db,
           "INSERT INTO users (email, hashed_password, role, tenant_id, created_at, is_active, name) "
           "VALUES (?, ?, ?, ?, ?, 1, ?)",
           {email, hashed, role, null_or(tenant), stamp, name});
  const int64_t id = last_insert_id(db);
  // The home tenant is also recorded as a membership, which user_memberships and the joins on
  // user_tenants depend on.
  if (tenant)
    exec_sql(db, "INSERT INTO user_tenants (user_id, tenant_id, role, granted_by) VALUES (?, ?, ?, ?)",
             {id, *tenant, membership_role(role), actor(db, caller)});
  tx.commit();
  return Json{{"id", id},           {"email", email},          {"name", name},      {"username", nullptr},
              {"role", role},       {"tenant_id", null_or(tenant)}, {"is_active", true}, {"created_at", stamp}};
}

Json list_users(Db& db, const UserContext& caller, int64_t limit, int64_t offset) {
  const bool scoped = !is_super(caller) && caller.active_tenant_id;
  const Json t = null_or(caller.active_tenant_id);
  // The tenant filter works as in list_access_codes, but takes in members as well as home users.
  // Ordering by id keeps the pages of LIMIT and OFFSET in a fixed sequence.
  Json rows = query_rows(db,
                         "SELECT id, email, name, username, role, tenant_id, is_active, created_at FROM users "
                         "WHERE ? = 0 OR tenant_id = ? OR id IN (SELECT user_id FROM user_tenants WHERE tenant_id = ?) "
                         "ORDER BY id LIMIT ? OFFSET ?",
                         {scoped ? 1 : 0, t, t, limit, offset});
  for (auto& r : rows) r["is_active"] = r["is_active"] == 1;
  return rows;
}

// Both rank tests are needed: managed_user judges the role the user has now, may_assign_role the
// role it would get. Together they stop an admin from demoting a super_admin or creating one.
Result<Json> set_user_role(Db& db, const UserContext& caller, int64_t user_id, std::string_view role) {
  if (user_id == caller.user_id) return fail(400, "You cannot change your own role");
  auto user = managed_user(db, caller, user_id);
  if (!user) return user;
  if (auto ok = may_assign_role(caller, role); !ok) return std::unexpected(ok.error());
  exec_sql(db, "UPDATE users SET role = ? WHERE id = ?", {role, user_id});
  (*user)["role"] = role;
  // The row loaded before the update is patched and returned, which saves a second read.
  return user;
}

Result<Json> set_user_active(Db& db, const UserContext& caller, int64_t user_id, bool active) {
  // Only switching oneself off is refused, so administrators cannot lock themselves out this way.
  if (!active && user_id == caller.user_id) return fail(400, "You cannot deactivate your own account");
  auto user = managed_user(db, caller, user_id);
  if (!user) return user;
  // The flag and the sessions change together. Reactivation does not bring revoked sessions back;
  // the user has to log in again.
  WriteTx tx(db);
  exec_sql(db, "UPDATE users SET is_active = ? WHERE id = ?", {active ? 1 : 0, user_id});
  // Tokens of an inactive user stop at once; its refresh sessions end too.
  if (!active) exec_sql(db, "UPDATE user_sessions SET revoked = 1 WHERE user_id = ?", {user_id});
  tx.commit();
  (*user)["is_active"] = active;
  return user;
}

}  // namespace kav::platform::saas
