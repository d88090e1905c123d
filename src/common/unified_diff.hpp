#pragma once
// Unified diffs of two texts, line endings kept, in the layout of the common
// `diff -u` tools: "--- a", "+++ b", hunks "@@ -1,3 +1,4 @@" with `context`
// unchanged lines around each change. Equal texts give "".
#include <string>
#include <string_view>
#include <vector>

namespace kav {

// The lines of a text, each with its own ending ("a\n", "b\r\n", "c").
std::vector<std::string> split_lines_keep_ends(std::string_view text);

std::string unified_diff(std::string_view from, std::string_view to, std::string_view from_label,
                         std::string_view to_label, int context = 3);

}  // namespace kav
