#pragma once
// Reading the loosely typed members Planning's callers send: ids that come
// as numbers or digit text, tags kept as JSON text, optional free text.
#include <string_view>

#include "common/json.hpp"

namespace kav::planning {

// A stored `tags` value decoded to a list; unreadable text decodes to [].
Json decode_tags(const Json& stored);
// An integer member (or integer text); null when absent or not one.
Json int_member(const Json& body, std::string_view key);
// A text member trimmed; null when absent, not text, or blank.
Json trimmed_or_null(const Json& body, std::string_view key);

}  // namespace kav::planning
