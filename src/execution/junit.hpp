#pragma once
// Reading JUnit XML reports into test cases. The reader takes no document
// type declaration (so no entity of the sender's can be expanded and no file
// is ever read through one) and refuses documents nested deeper than
// MAX_JUNIT_DEPTH elements.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kav::execution {

inline constexpr std::string_view NOT_RECORDED = "(not recorded)";
inline constexpr size_t MAX_JUNIT_DEPTH = 256;

struct TestCaseInput {
  std::string name;
  std::string status;  // pass, fail, skip, error
  std::optional<int64_t> duration_ms;
  std::optional<std::string> failure_message;
  std::string goal{NOT_RECORDED};
  std::string success_criteria{NOT_RECORDED};
};

// The cases in document order, or what is wrong with the document.
std::expected<std::vector<TestCaseInput>, std::string> parse_junit(std::string_view xml);

}  // namespace kav::execution
