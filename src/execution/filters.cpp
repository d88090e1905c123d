/*
 * Turns request values into pieces of SQL queries: trimmed text, page offsets and the WHERE clause
 * of the token reports, whose values are bound as parameters.
 */
#include "execution/filters.hpp"

#include <algorithm>
#include <cstdint>

#include "common/text.hpp"

namespace kav::execution {

std::string through_day(std::string_view date) {
  return std::string(date) + "\xF4\x8F\xBF\xBF";
}

int64_t page_offset(int64_t page, int64_t page_size) {
  int64_t offset = 0;
  // Page 3 of size 50 gives 100; pages 0 and below count as page 1.
  if (__builtin_mul_overflow(std::max<int64_t>(1, page) - 1, page_size, &offset)) return INT64_MAX;
  return offset;
}

std::optional<std::string> required_text(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  std::string v = strip(body[key].get<std::string>());
  if (v.empty()) return std::nullopt;
  return v;
}

Where TokenFilter::where(std::string_view stamp_column) const {
  // Joined into the SQL text because a column name cannot be bound, so it must never come from a
  // request.
  const std::string col(stamp_column);  // one of our own column names
  Where c;
  c.add("project_name = ?", project);
  c.add_if(col + " >= ?", date_from);
  if (date_to) c.add(col + " <= ?", through_day(*date_to));
  c.add_if("skill_name = ?", skill_name);
  c.add_if("service_id = ?", service_id);
  c.add_if("phase_id = ?", phase_id);
  return c;
}

}  // namespace kav::execution
