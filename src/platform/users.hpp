#pragma once
// The caller's own account: the desktop user's row, profile, project grants
// and avatar.
#include <cstdint>
#include <string>

#include "platform/failure.hpp"
#include "platform/providers/seams.hpp"
#include "runtime/db.hpp"

namespace kav::platform {

// Under desktop the caller is a fixed identity that nobody registers: create
// its row on first need (e-mail from the local credential file, else a
// placeholder), leave an existing row alone. Does not commit.
void ensure_desktop_user(Db& db, int64_t user_id);
// ensure_desktop_user for the desktop caller; nothing under saas.
void ensure_caller_row(Db& db, const providers::UserContext& caller);
// 404 "User not found" unless the row exists.
Result<void> require_user(Db& db, int64_t user_id);

std::string avatar_url(int64_t user_id);

Result<Json> get_profile(Db& db, int64_t user_id);
// `body` holds the optional `name` and `username`; an absent one is stored as null.
Result<void> update_profile(Db& db, int64_t user_id, const Json& body);
Json list_project_grants(Db& db, int64_t user_id);

Result<void> store_avatar(Db& db, int64_t user_id, const std::string& png);
Result<void> delete_avatar(Db& db, int64_t user_id);
struct Avatar {
  std::string bytes;
  std::string mime;
};
Result<Avatar> load_avatar(Db& db, int64_t user_id);

}  // namespace kav::platform
