#pragma once
// Uploaded test-suite results: each run with its cases, every test's
// stability over a rolling window, flaky tests, fix recommendations and the
// bug intake entries filed in Planning for failing and persistently flaky tests.
#include <optional>
#include <string>

#include "execution/test_intake.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::execution {

// An upload body (JSON cases or a JUnit document): 201 data {"result_id": <run id>}.
// Refusals: 400 {"error": "validation failed", "details": {"fields": {...}}},
// 409 {"error": "duplicate result_id"} (nothing written here or in Planning),
// 500 "malformed JUnit XML: ...". Planning failures only leave intake ids empty.
// `default_project` stands in for a body without `project_name`.
Result<Json> ingest_test_result(Db& db, const Json& body, const IntakeClient& intake,
                                const std::string& default_project = "");

struct TestRunQuery {
  std::string project;
  std::optional<std::string> story_id, microservice, date_from, date_to, status;
  int64_t page = 1;
  int64_t per_page = 20;
};
// {"items", "total", "page", "per_page", "pages"}, newest run timestamp first.
Json list_test_runs(Db& db, const TestRunQuery& q);
// {"run": {...}} with its cases, each with the test's previous result; 404 "not found".
Result<Json> test_run_detail(Db& db, const std::string& project, int64_t id);
// {"count"}: the story's runs in the project.
Json story_test_run_count(Db& db, const std::string& project, const std::string& story_id);

}  // namespace kav::execution
