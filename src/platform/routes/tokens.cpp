// personal_access_tokens: mint, list, revoke the caller's tokens.
#include <SQLiteCpp/Transaction.h>

#include "platform/caller.hpp"
#include "platform/routes/routers.hpp"
#include "platform/tokens.hpp"
#include "platform/users.hpp"
#include "runtime/profile.hpp"
#include "runtime/server.hpp"

namespace kav::platform {
namespace {

using namespace kav::http;

Response post_token(Request& req, RequestContext& ctx) {
  const auto me = current_user(req);
  const Json name = req.json.value("name", Json(nullptr));
  Db& db = ctx.db();
  SQLite::Transaction tx(db);
  // The installation's own key (user 0) stands for no account to mint for.
  if (!IS_DESKTOP())
    if (auto ok = require_user(db, me.user_id); !ok) return failure_reply(ok.error());
  auto minted = mint_token_for_user(db, me.user_id, name.is_string() ? std::optional(name.get<std::string>()) : std::nullopt,
                                    std::nullopt);
  tx.commit();
  return json_reply(Json{{"token", minted.token}, {"name", name}}, 201);
}

Response get_tokens(Request& req, RequestContext& ctx) {
  return json_reply(list_tokens(ctx.db(), current_user(req).user_id));
}

Response delete_token(Request& req, RequestContext& ctx) {
  if (!revoke_token(ctx.db(), current_user(req).user_id, req.int_param("token_id")))
    return detail_reply("Token not found", 404);
  return json_reply(Json::object());
}

constexpr Field MINT_BODY[] = {{.name = "name", .max_length = 200}};

constexpr Route PERSONAL_ACCESS_TOKENS[] = {
    {"POST", "/personal-access-tokens", post_token, MinRole::viewer, MINT_BODY},
    {"GET", "/personal-access-tokens", get_tokens, MinRole::viewer},
    {"DELETE", "/personal-access-tokens/{token_id:int}", delete_token, MinRole::viewer},
};

}  // namespace

std::span<const Route> personal_access_tokens_routes() { return PERSONAL_ACCESS_TOKENS; }

}  // namespace kav::platform
