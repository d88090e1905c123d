// personal_access_tokens: mint, list, revoke the caller's tokens.
#include "platform/caller.hpp"
#include "platform/routes/routers.hpp"
#include "platform/tokens.hpp"
#include "platform/users.hpp"
#include "runtime/profile.hpp"
#include "runtime/server.hpp"

namespace kav::platform {
namespace {

using namespace kav::http;

// The transaction opens before the account check, so check and mint share it, and commit comes
// last. A missing or null name is passed on as nullopt and comes back in the reply as null.
Result<Json> post_token(Call& c) {
  const auto me = current_user(c.req);
  const Json name = c.req.json.value("name", Json(nullptr));
  Db& db = c.db();
  WriteTx tx(db);
  // The installation's own key (user 0) stands for no account to mint for.
  if (!IS_DESKTOP())
    if (auto ok = require_user(db, me.user_id); !ok) return std::unexpected(ok.error());
  auto minted = mint_token_for_user(db, me.user_id, name.is_string() ? std::optional(name.get<std::string>()) : std::nullopt,
                                    std::nullopt);
  tx.commit();
  return Json{{"token", minted.token}, {"name", name}};
}

Result<Json> get_tokens(Call& c) { return list_tokens(c.db(), current_user(c.req).user_id); }

// The caller's own id goes along with the token id, and a false result becomes a 404 whatever its
// cause.
Result<Json> delete_token(Call& c) {
  if (!revoke_token(c.db(), current_user(c.req).user_id, c.int_param("token_id"))) return fail(404, "Token not found");
  return Json::object();
}

constexpr Column MINT_BODY[] = {{.name = "name", .max_length = 200}};

// Viewer is enough for these routes because the handlers take the user id from the session and not
// from the request. The :int in the path belongs with int_param in delete_token.
constexpr Route PERSONAL_ACCESS_TOKENS[] = {
    Route{"POST", "/personal-access-tokens", post_token, MinRole::viewer, 201}.declares(MINT_BODY),
    {"GET", "/personal-access-tokens", get_tokens, MinRole::viewer},
    {"DELETE", "/personal-access-tokens/{token_id:int}", delete_token, MinRole::viewer},
};

}  // namespace

std::span<const Route> personal_access_tokens_routes() { return PERSONAL_ACCESS_TOKENS; }

}  // namespace kav::platform
