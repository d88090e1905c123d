/*
 * Builds the UserContext of a caller: TenantIdentity reads it from the token payload,
 * RemoteIdentity returns a fixed one.
 */
#include "platform/providers/seams.hpp"
#include "runtime/auth.hpp"

namespace kav::providers {
namespace {

std::optional<int64_t> as_int(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  return json_int(*it);
}

}  // namespace

UserContext TenantIdentity::get_identity(const Json& jwt_payload) const {
  // A payload without a usable sub gives user 0, while a missing active_tenant_id stays nullopt.
  return UserContext{as_int(jwt_payload, "sub").value_or(0), json_str(jwt_payload, "role"),
                     as_int(jwt_payload, "active_tenant_id")};
}

UserContext RemoteIdentity::get_identity(const Json&) const {
  return UserContext{DESKTOP_USER_ID, "super_admin", std::nullopt};
}

}  // namespace kav::providers
