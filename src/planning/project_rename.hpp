#pragma once
// Planning's leg of a project rename: every project-scoped table moves to the
// new name in one transaction; rows that would collide stay behind and are
// reported, never merged or overwritten.
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::planning {

// "EPIC-<digits>-S<digits>" and nothing else.
bool is_story_id(std::string_view text);

Result<Json> rename_project(Db& db, const std::string& old_name, const Json& new_name);

}  // namespace kav::planning
