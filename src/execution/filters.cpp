#include "execution/filters.hpp"

namespace kav::execution {

Conditions& Conditions::add(std::string clause, Json value) {
  clauses_.push_back(std::move(clause));
  params_.push_back(std::move(value));
  return *this;
}

Conditions& Conditions::add_if(std::string clause, const std::optional<std::string>& value) {
  if (value) add(std::move(clause), *value);
  return *this;
}

std::string Conditions::where() const {
  std::string out;
  for (const auto& c : clauses_) out += (out.empty() ? " WHERE " : " AND ") + c;
  return out;
}

std::string through_day(std::string_view date) {
  return std::string(date) + "\xF4\x8F\xBF\xBF";
}

Conditions TokenFilter::conditions(std::string_view stamp_column) const {
  const std::string col(stamp_column);  // one of our own column names
  Conditions c;
  c.add("project_name = ?", project);
  c.add_if(col + " >= ?", date_from);
  if (date_to) c.add(col + " <= ?", through_day(*date_to));
  c.add_if("skill_name = ?", skill_name);
  c.add_if("service_id = ?", service_id);
  c.add_if("phase_id = ?", phase_id);
  return c;
}

}  // namespace kav::execution
