#pragma once
// Declared fields of a request body or query string, checked before the
// handler runs. A refusal lists every offending field at once:
//   422 {"detail": [{"type": ..., "loc": ["body", "name"], "msg": ...}, ...]}
// The offending input is never echoed back (it may be a password).
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "runtime/http_types.hpp"

namespace kav::http {

enum class FieldType : uint8_t { string, integer, number, boolean, object, array };

struct Field {
  std::string_view name;
  FieldType type = FieldType::string;
  bool required = false;
  bool nullable = true;  // an explicit null is accepted (and kept) for an optional field
  int64_t min = std::numeric_limits<int64_t>::min();  // integers
  int64_t max = std::numeric_limits<int64_t>::max();
  size_t max_length = std::numeric_limits<size_t>::max();  // strings, in code points
  std::string_view choices = {};  // strings: "a|b|c" names every accepted value
};

// One entry of a 422 detail list.
Json field_error(Json loc, std::string_view type, std::string_view msg, Json ctx = nullptr);

// Checks and normalises `values` (an object) in place: integers given as
// integral numbers or digit text become integers, query text becomes the
// declared type. Returns the error entries (empty when all is well). Members
// that are not declared are left alone.
Json check_fields(Json& values, std::span<const Field> fields, std::string_view location);

// A JSON request body against its declared fields; `out` receives the object.
Json check_body(std::string_view body, Json& out, std::span<const Field> fields);

// The query string's first value per declared name, typed; `out` receives them.
Json check_query(const std::vector<std::pair<std::string, std::string>>& query, Json& out,
                 std::span<const Field> fields);

Response validation_reply(const Json& errors);

}  // namespace kav::http
