/*
 * Files bug entries for failing and flaky tests through the three calls of an IntakeClient. Both
 * filing functions build a title, a refresh body and a create body, then hand them to one helper
 * that looks the title up and either updates the entry or creates it. The title is the only key an
 * entry is found by, so changing how it is built makes known failures file again. Failed calls
 * come back as a Filing without an id, and a status of 0 is passed on as unreachable so that the
 * caller can stop trying.
 */
#include "execution/test_intake.hpp"

#include <array>
#include <mutex>

#include "common/text.hpp"
#include "execution/junit.hpp"
#include "execution/peers.hpp"

namespace kav::execution {
namespace {

// The words are matched against lowercased text, so they must be lowercase themselves. A row with
// fewer than five words leaves the remaining views empty.
struct Advice {
  std::array<std::string_view, 5> words;
  std::string_view paragraph;
};

// Order decides: the first row with a matching word wins. "AssertionError: expected 200, got 404"
// gets the assertion paragraph, because that row stands before the one for "404".
constexpr Advice ADVICE[] = {
    {{"assertionerror", "assert", "expected", "but was", "got"},
     "The assertion gap suggests the implementation returns a different value than the success criteria defines. "
     "Verify the logic that produces the return value and confirm it matches the expected outcome described in the "
     "success criteria."},
    {{"connection", "timeout", "refused", "unreachable"},
     "A connectivity failure occurred. Check that the target service or dependency is running and reachable from "
     "the test environment. Verify environment configuration (host, port, credentials) matches what the test "
     "expects."},
    {{"keyerror", "attributeerror", "typeerror", "valueerror", "nameerror"},
     "A Python/data-type error occurred. Inspect the data shape flowing into the failing assertion \u2014 a missing "
     "key, wrong type, or None value is likely. Add defensive validation or fix the upstream data source."},
    {{"404", "not found"},
     "A 404 Not Found response was returned. Confirm the route exists and the URL/path parameters match what the "
     "test sends. Check for recent route renames or removals."},
    {{"500", "internal server error", "exception", "traceback"},
     "A server-side exception was raised. Review the server logs for the traceback, identify the failing code path, "
     "and fix the root cause before re-running the test."},
};

// Matches plain substrings, not whole words. "Connection refused" has no word of the first row and
// gets the connectivity paragraph; text that matches nothing gets the general advice quoting the
// criteria.
std::string advice_for(const std::string& observed, const std::string& criteria) {
  const std::string lower = to_lower(observed);
  // Unused slots must be skipped: an empty word is found in every string and would make its row
  // match always.
  for (const auto& a : ADVICE)
    for (auto w : a.words)
      if (!w.empty() && lower.find(w) != std::string::npos) return std::string(a.paragraph);
  return "Review the gap between the expected outcome (" + criteria +
         ") and the observed result. Add logging or breakpoints to the failing code path to identify where the "
         "behaviour diverges from the success criteria.";
}

std::string or_default(const std::string& v, std::string_view fallback) {
  return v.empty() ? std::string(fallback) : v;
}

// Concurrent uploads of the same failure must not both find no entry and
// both file one: filings of one title take turns (titles share a few locks).
std::mutex& title_lock(const std::string& project, const std::string& title) {
  // Function-local and static, so all callers in the process share the same 64 locks. Two titles
  // that hash alike only wait for each other.
  static std::array<std::mutex, 64> locks;
  // The newline keeps project and title apart, so "ab" with "c" does not hash the same text as "a"
  // with "bc".
  return locks[std::hash<std::string>{}(project + '\n' + title) % locks.size()];
}

// Finds the entry by title and refreshes it, or files a new one.
Filing file(const IntakeClient& client, const std::string& project, const std::string& title, const Json& refresh,
            const Json& create) {
  // Held across the client calls until the function returns, which makes lookup and create one
  // step for this title within the process.
  std::lock_guard lk(title_lock(project, title));
  // Three outcomes: an id, nothing when no entry has the title, or a Filing that describes the
  // failed lookup.
  auto lookup = [&]() -> std::expected<std::optional<int64_t>, Filing> {
    auto found = client.find(project, title);
    if (!found) return std::unexpected(Filing{.unreachable = found.error().status == 0});
    const Json entries = found->value("intake", Json::array());
    if (!entries.is_array() || entries.empty()) return std::nullopt;
    const Json id = entries[0].value("id", Json());
    // An entry without a usable id counts as a failure, not as "none found", which would lead to a
    // second entry under the same title.
    if (!id.is_number_integer()) return std::unexpected(Filing{});
    return id.get<int64_t>();
  };
  auto existing = lookup();
  if (!existing) return existing.error();
  if (*existing) {
    auto r = client.update(**existing, refresh);
    if (!r) return Filing{.unreachable = r.error().status == 0};
    return Filing{.id = **existing};
  }
  auto created = client.create(create);
  if (!created) return Filing{.unreachable = created.error().status == 0};
  const Json id = created->value("id", Json());
  if (id.is_number_integer() && id.get<int64_t>() > 0) return Filing{.id = id.get<int64_t>()};
  // Id 0: Planning dropped it as the same entry filed within this minute; use that one.
  auto again = lookup();
  if (!again) return again.error();
  // If the second lookup finds nothing either, the Filing has no id but is not marked unreachable.
  return Filing{.id = *again};
}

}  // namespace

std::string remediation_text(const FailedCase& c) {
  const std::string name = or_default(c.name, "Unknown test");
  const std::string goal = or_default(c.goal, NOT_RECORDED);
  const std::string criteria = or_default(c.success_criteria, NOT_RECORDED);
  const std::string observed = or_default(c.failure_message.value_or(""), "No failure message captured.");
  return "Remediation for: " + name + "\n\nGoal: " + goal + "\nExpected: " + criteria + "\nObserved: " + observed +
         "\n\n" + advice_for(observed, criteria);
}

IntakeClient planning_intake_client() {
  return IntakeClient{
      .find = [](const std::string& project,
                 const std::string& title) { return planning_find_bug_intake(project, title); },
      .update = [](int64_t id, const Json& body) { return planning_update_intake(id, body); },
      .create = [](const Json& body) { return planning_create_intake(body); },
  };
}

Filing file_failure_intake(const IntakeClient& client, const UploadContext& u, const FailedCase& c,
                           const std::string& remediation) {
  const std::string observed = or_default(c.failure_message.value_or(""), "Test did not produce the expected outcome.");
  // The failure message stays out of the title, so a test that fails with a new message still
  // refreshes its entry. Name "login" with goal "User signs in" gives "[test-failure] login: User
  // signs in"; an unrecorded goal is replaced by the name.
  const std::string title =
      "[test-failure] " + c.name + ": " + (c.goal == NOT_RECORDED ? c.name : cp_slice(c.goal, 0, 100));
  std::string description = "Automated test failure detected in story " + u.story_id + " on microservice '" +
                            u.microservice_id + "'.\n\nTest: " + c.name + "\nGoal: " + c.goal +
                            "\nExpected (success criteria): " + c.success_criteria + "\nObserved: " + observed;
  if (!remediation.empty()) description += "\n\n---\n" + remediation;
  const Json fix = remediation.empty() ? Json(nullptr) : Json(remediation);
  // A refresh sends just the three texts that may change between uploads; severity and expectation
  // are sent at creation only.
  return file(client, u.project, title,
              Json{{"description", description}, {"actual", observed}, {"recommended_fix", fix}},
              Json{{"project_name", u.project},
                   {"intake_type", "bug"},
                   {"title", title},
                   {"description", description},
                   {"expected", c.success_criteria},
                   {"actual", observed},
                   {"severity", "medium"},
                   {"recommended_fix", fix}});
}

Filing file_flaky_intake(const IntakeClient& client, const UploadContext& u, const std::string& name) {
  // The suite is not part of the title, so one test name in two suites of a microservice shares an
  // entry.
  const std::string title = "[flaky-test] " + name + " in " + u.microservice_id;
  const std::string description =
      "Persistently flaky test detected.\n\nTest: " + name + "\nMicroservice: " + u.microservice_id +
      "\nSuite: " + u.suite_name + "\nStory: " + u.story_id +
      "\n\nThis test has repeatedly alternated between passing and failing across multiple consecutive ingestion "
      "runs, exceeding the configured flakiness threshold. Consider quarantining this test, investigating "
      "non-deterministic state, or marking it as explicitly flaky.";
  return file(client, u.project, title, Json{{"description", description}},
              Json{{"project_name", u.project},
                   {"intake_type", "bug"},
                   {"title", title},
                   {"description", description},
                   {"severity", "low"}});
}

}  // namespace kav::execution
