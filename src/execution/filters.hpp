#pragma once
// WHERE clauses built from fixed column conditions with bound values, and the
// filters several routes share.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/db.hpp"

namespace kav::execution {

class Conditions {
 public:
  // `clause` is fixed SQL with one "?" per value.
  Conditions& add(std::string clause, Json value);
  Conditions& add_if(std::string clause, const std::optional<std::string>& value);
  std::string where() const;  // " WHERE a AND b", or ""
  const Params& params() const { return params_; }

 private:
  std::vector<std::string> clauses_;
  Params params_;
};

// The upper bound that takes in every stamp of the day `date` whatever its
// form ("2024-05-01 23:00:00", "2024-05-01T23:00:00Z", ...): stamps are
// compared as text, and no character sorts after U+10FFFF.
std::string through_day(std::string_view date);

// Filters of the token reports; service and phase ids already normalised.
struct TokenFilter {
  std::string project;
  std::optional<std::string> date_from, date_to, skill_name, service_id, phase_id;
  // recorded_at (or the given stamp column) within the dates, plus the rest.
  Conditions conditions(std::string_view stamp_column = "recorded_at") const;
};

}  // namespace kav::execution
