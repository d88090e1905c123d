#include "planning/fields.hpp"

#include <cmath>

#include "common/numbers.hpp"

namespace kav::planning {

std::string required_text(const Json& body, std::string_view key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string body_project(const Json& body) {
  std::string p = required_text(body, "project_name");
  return p.empty() ? required_text(body, "project") : p;
}

FieldResult text_value(const Json& v, std::string_view field) {
  if (v.is_null() || v.is_string()) return v;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return format_float(v.get<double>());
  return api_error(400, std::string(field) + " must be a string");
}

FieldResult int_value(const Json& v, std::string_view field) {
  if (v.is_null() || v.is_number_integer()) return v;
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return v.get<int64_t>();
  if (v.is_number_float() && std::isfinite(v.get<double>()) && v.get<double>() == std::trunc(v.get<double>()) &&
      std::fabs(v.get<double>()) < 9e18)
    return static_cast<int64_t>(v.get<double>());
  if (v.is_string())
    if (auto n = parse_int(v.get<std::string>())) return *n;
  return api_error(400, std::string(field) + " must be an integer");
}

FieldResult number_value(const Json& v, std::string_view field) {
  if (v.is_null() || v.is_number()) return v;
  if (v.is_string()) {
    if (auto n = parse_int(v.get<std::string>())) return *n;
    if (auto d = parse_float(v.get<std::string>()); d && std::isfinite(*d)) return *d;
  }
  return api_error(400, std::string(field) + " must be a number");
}

FieldResult flag_value(const Json& v, std::string_view field) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() != 0 ? 1 : 0;
  if (v.is_string())
    if (auto n = parse_int(v.get<std::string>())) return *n != 0 ? 1 : 0;
  return api_error(400, std::string(field) + " must be 0 or 1");
}

}  // namespace kav::planning
