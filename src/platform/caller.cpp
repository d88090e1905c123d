#include "platform/caller.hpp"

#include "common/text.hpp"
#include "common/url.hpp"
#include "platform/failure.hpp"
#include "platform/providers/registry.hpp"
#include "runtime/auth.hpp"
#include "runtime/profile.hpp"

namespace kav::platform {
namespace {

Json claims_of(const UserContext& u) {
  return Json{{"sub", std::to_string(u.user_id)},
              {"role", u.role},
              {"type", "access"},
              {"active_tenant_id", u.active_tenant_id ? Json(*u.active_tenant_id) : Json(nullptr)}};
}

bool from_this_machine(std::string_view remote_addr) {
  if (remote_addr.starts_with("::ffff:")) remote_addr.remove_prefix(7);
  return !remote_addr.empty() && is_loopback_host(remote_addr);
}

}  // namespace

std::optional<http::Response> get_current_user(http::Request& req) {
  if (IS_DESKTOP()) {
    // The desktop service trusts its own machine; reached from elsewhere (a
    // non-default --host) it still wants a credential before it answers as
    // the local user.
    if (!from_this_machine(req.remote_addr)) {
      auto outcome = authenticate(req.header("X-Internal-Key"), req.header("Authorization"));
      if (!outcome.claims) return detail_reply(outcome.message, outcome.status);
    }
    req.claims = claims_of(providers::resolve<providers::IdentityProvider>()->get_identity(Json::object()));
    return std::nullopt;
  }
  // A bearer token names the user even when the service key rides along (a
  // front end forwarding its user's token); the key alone is the installation.
  const auto authorization = req.header("Authorization");
  auto outcome = authorization ? authenticate(std::nullopt, authorization)
                               : authenticate(req.header("X-Internal-Key"), std::nullopt);
  if (!outcome.claims) return detail_reply(outcome.message, outcome.status);
  Json& claims = *outcome.claims;
  if (claims.value("internal", false)) {
    req.claims = Json{{"sub", "0"}, {"role", "super_admin"}, {"type", "access"}, {"active_tenant_id", nullptr},
                      {"internal", true}};
  } else if (strip(authorization->substr(7)).starts_with(PAT_PREFIX)) {
    req.claims = std::move(claims);
  } else {
    req.claims = claims_of(providers::resolve<providers::IdentityProvider>()->get_identity(claims));
  }
  return std::nullopt;
}

UserContext current_user(const http::Request& req) {
  if (!req.claims) return UserContext{};
  return providers::TenantIdentity().get_identity(*req.claims);
}

}  // namespace kav::platform
