#pragma once
// Token accounting: ingestion and the reports over token_events, token_usage
// and skill_runs. Totals are input + output; cache tokens are kept apart.
#include <expected>
#include <optional>
#include <string>

#include "execution/filters.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::execution {

inline constexpr int64_t MAX_TOKEN_COUNT = 100000000;

// A token count as callers may send it: a JSON integer, or text that is
// exactly the decimal form of one once surrounding blanks are stripped
// (" 12 " yes; "012", "1.0", "+5" no). Booleans and fractions are refused.
// The error is the message for the field ("must be an integer", "must be >= 0", ...).
std::expected<int64_t, std::string> parse_token_count(const Json& value);

// 201 data {"token_usage_id", "token_event_id", "total_tokens"}, or 400
// {"error": "validation failed", "details": {"fields": {...}}} naming every bad field.
Result<Json> ingest_token_usage(Db& db, const Json& body);

// scope: "epic", "milestone", anything else groups by story.
Json token_summary(Db& db, const TokenFilter& f, const std::string& scope);
Json token_charts(Db& db, const TokenFilter& f);
// code_review_bugs with a token figure, highest first.
Json bug_token_usage(Db& db, const std::string& project);
Json token_invocations(Db& db, const std::string& project, const std::optional<std::string>& skill_name, int64_t limit);
Json skill_invocation_counts(Db& db, const std::string& project, const std::optional<std::string>& from,
                             const std::optional<std::string>& to);
Json list_token_usage(Db& db, const std::string& project, const std::optional<std::string>& skill_name, int64_t limit);
Json list_token_events(Db& db, const std::string& project, const std::optional<std::string>& service_id,
                       const std::optional<std::string>& phase_id, int64_t limit);

}  // namespace kav::execution
