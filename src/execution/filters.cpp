#include "execution/filters.hpp"

namespace kav::execution {

std::string through_day(std::string_view date) {
  return std::string(date) + "\xF4\x8F\xBF\xBF";
}

Where TokenFilter::where(std::string_view stamp_column) const {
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
