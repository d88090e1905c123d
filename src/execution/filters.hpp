#pragma once
// The filters several routes share.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "runtime/sql.hpp"

namespace kav::execution {

// The upper bound that takes in every stamp of the day `date` whatever its
// form ("2024-05-01 23:00:00", "2024-05-01T23:00:00Z", ...): stamps are
// compared as text, and no character sorts after U+10FFFF.
std::string through_day(std::string_view date);

// Paging offset (max(1, page) - 1) * page_size without overflow: a page past
// any real table reads nothing.
int64_t page_offset(int64_t page, int64_t page_size);

// A member that is text with something besides white space, trimmed; nullopt otherwise.
std::optional<std::string> required_text(const Json& body, const char* key);

// Filters of the token reports; service and phase ids already normalised.
struct TokenFilter {
  std::string project;
  std::optional<std::string> date_from, date_to, skill_name, service_id, phase_id;
  // recorded_at (or the given stamp column) within the dates, plus the rest.
  Where where(std::string_view stamp_column = "recorded_at") const;
};

}  // namespace kav::execution
