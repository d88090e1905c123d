#pragma once
// Reading values out of request bodies. A reader answers the value to store
// or a 400 refusal naming the field, so a bad value never reaches SQLite.
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "runtime/result.hpp"

namespace kav::planning {

using FieldResult = std::expected<Json, ApiError>;

// A non-empty string member, else "" (required fields are checked together).
std::string required_text(const Json& body, std::string_view key);
// The project a body names: `project_name`, else `project`.
std::string body_project(const Json& body);

// Text columns take strings and numbers (stored as text) or null.
FieldResult text_value(const Json& v, std::string_view field);
// Integer columns take integers, integer strings or null.
FieldResult int_value(const Json& v, std::string_view field);
// token_usage and other numeric columns: numbers, numeric strings or null.
FieldResult number_value(const Json& v, std::string_view field);
// 0/1 flags: booleans, integers or integer strings (non-zero is 1).
FieldResult flag_value(const Json& v, std::string_view field);

}  // namespace kav::planning
