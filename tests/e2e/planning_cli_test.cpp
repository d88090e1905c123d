// The planning commands of kav against a scripted Planning peer: what they
// send, and how they treat each kind of reply.
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "fakes/recording_server.hpp"
#include "support/support.hpp"

namespace kav::test {
namespace {

class PlanningCli : public ::testing::Test {
 protected:
  TempDir tmp;
  RecordingServer planning;
  CmdResult kav(const std::vector<std::string>& args) {
    return run_bin("kav", args,
                   {{"DEPLOY_PROFILE", "saas"},
                    {"KAV_INSTALL_ROOT", tmp.path().string()},
                    {"INTERNAL_SERVICE_KEY", "k"},
                    {"KAV_PAT", std::nullopt},
                    {"KAV_CONTEXT", std::nullopt},
                    {"PLANNING_SERVICE_URL", planning.url()},
                    {"CORE_SERVICE_URL", "http://127.0.0.1:1"},
                    {"INFRA_SERVICE_URL", "http://127.0.0.1:1"}},
                   tmp.path().string());
  }
  static std::string err(const std::string& message) { return dump_line(Json{{"error", message}}) + "\n"; }
};

TEST_F(PlanningCli, IdsAreEncodedAndNormalised) {
  planning.set_default({200, R"({"story": {"story_id": "X"}, "dependencies_met": false, "unmet_dependencies": ["A"]})"});
  kav({"get-story", "--project=p q", "--story=EPIC-1-S01?x=1&project=other"});
  kav({"check-deps", "--project=p", "--story= epic-5-s02 "});
  auto seen = planning.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/stories/EPIC-1-S01%3Fx%3D1%26project%3Dother?project=p%20q");
  EXPECT_EQ(seen[1].target, "/check-deps?project=p&story=EPIC-5-S02");
}

TEST_F(PlanningCli, ContextDefaultsAndMissingLookups) {
  planning.set_default({200, R"({"story": {"story_id": "EPIC-1-S01"}})"});
  auto r = kav({"get-context", "--project=p", "--story=epic-1-s01"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = parse_json(r.out).value();
  EXPECT_EQ(j["comments"], Json::array());
  EXPECT_EQ(j["epic"], Json::object());
  EXPECT_EQ(j["dependencies_met"], true);
  EXPECT_EQ(j["active_phase_id"], nullptr);
  EXPECT_EQ(j["active_service_name"], nullptr);
}

TEST_F(PlanningCli, ArchiveEpicSkipsOnlyForActiveStories) {
  planning.push({409, R"({"error": "epic has 3 active stories \u2014 cannot archive"})"});
  auto skipped = kav({"archive-epic", "--project=p", "--epic=EPIC-2"});
  EXPECT_EQ(skipped.code, 0);
  EXPECT_EQ(parse_json(skipped.out).value(),
            Json({{"ok", false}, {"epic_id", "EPIC-2"}, {"skipped", true},
                  {"reason", "3 story/stories still active; archive them first"}}));
  planning.push({404, R"({"error": "epic not found: EPIC-2"})"});
  EXPECT_EQ(kav({"archive-epic", "--project=p", "--epic=EPIC-2"}).err, err("epic not found: EPIC-2"));
  planning.push({403, R"({"error": "Role 'member' or higher required"})"});
  auto refused = kav({"archive-epic", "--project=p", "--epic=EPIC-2"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, err("Role 'member' or higher required"));
}

TEST_F(PlanningCli, SetActiveExplainsOnlyTheStatusRefusal) {
  planning.push({409, R"({"error": "pending"})"});
  EXPECT_EQ(kav({"set-active", "--project=p", "--story=S", "--active=0"}).err,
            err("cannot deactivate story S: status is 'pending', must be \"completed\" to archive"));
  planning.push({500, R"({"error": "disk I/O error"})"});
  EXPECT_EQ(kav({"set-active", "--project=p", "--story=S", "--active=0"}).err, err("disk I/O error"));
}

TEST_F(PlanningCli, IntakeCommands) {
  planning.push({200, R"({"intake": [{"id": 4, "title": "other"}, {"id": 7, "title": "Crash"}]})"});
  planning.push({403, R"({"error": "Role 'admin' or higher required"})"});
  auto refused = kav({"delete-intake", "--project=p", "--type=bug", "--title=Crash"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, err("Role 'admin' or higher required"));
  EXPECT_EQ(planning.requests().back().target, "/intake/7?project=p");

  planning.push({200, R"({"intake": []})"});
  EXPECT_EQ(kav({"delete-intake", "--project=p", "--type=bug", "--title=Nope"}).out,
            "{\n  \"ok\": true,\n  \"deleted\": 0\n}\n");
  auto status = kav({"update-intake", "--id=3", "--status=done"});
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(status.err.find("--status cannot be set"), std::string::npos);
  EXPECT_EQ(kav({"add-intake", "--project=p", "--type=security", "--title=t"}).err, err("--type must be bug or feature"));
}

TEST_F(PlanningCli, RefusedBeforeAnyRequest) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"rename-epic", "--project=p", "--epic=EPIC-1", "--new-epic-id=EPIC-12a"},
       "--new-epic-id must look like EPIC-<number>: got 'EPIC-12a'"},
      {{"set-status", "--project=p", "--story=S", "--status=done"},
       "--status must be one of: approved, completed, in_review, pending"},
      {{"get-story", "--project=p"}, "--project and --story are required"},
      {{"add-comment", "--story=S"}, "--body is required"},
      {{"set-priority", "--project=p", "--priority=high"}, "one of --story or --epic is required"},
      {{"upsert-task-summary", "--project=p", "--story=S", "--file=/no/such"}, "file not found: /no/such"},
  };
  for (const auto& [args, msg] : cases) EXPECT_EQ(kav(args).err, err(msg)) << args[0];
  EXPECT_TRUE(planning.requests().empty());
}

TEST_F(PlanningCli, SummaryClearsAndEpicPriority) {
  planning.set_default({200, R"({"ok": true})"});
  auto r = kav({"set-summary", "--project=p", "--story=s-1", "--summary=   "});
  EXPECT_EQ(parse_json(r.out).value()["summary_set"], false);
  EXPECT_EQ(planning.requests().back().body, R"({"project_name": "p", "summary": null})");
  auto p = kav({"set-priority", "--project=p", "--epic=EPIC-3", "--priority=high"});
  EXPECT_EQ(parse_json(p.out).value(), Json({{"ok", true}, {"epic_id", "EPIC-3"}, {"priority", "high"}}));
  EXPECT_EQ(planning.requests().back().target, "/epics/EPIC-3");
}

TEST_F(PlanningCli, UnreachableServiceIsOneErrorLine) {
  auto r = run_bin("kav", {"list-stories", "--project=p"},
                   {{"DEPLOY_PROFILE", "saas"}, {"KAV_INSTALL_ROOT", tmp.path().string()},
                    {"INTERNAL_SERVICE_KEY", "k"}, {"PLANNING_SERVICE_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("{\"error\": \"Planning service unreachable at http://127.0.0.1:1: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST_F(PlanningCli, UpsertSendsImagesAsDataUrisAndRefusesDuplicateNames) {
  const auto svg = tmp.path() / "logo.svg";
  ASSERT_FALSE(write_file_atomic(svg, "<svg/>"));
  planning.push({200, R"({"custom_docs": []})"});
  planning.push({201, R"({"ok": true, "doc_id": 4, "doc_type": "logo"})"});
  auto created = kav(
      {"upsert-custom-doc", "--project=p q", "--name=Logo", "--content-type=image", "--content-file=" + svg.string()});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(parse_json(created.out).value(),
            Json({{"ok", true}, {"id", 4}, {"version_num", 1}, {"doc_type", "logo"}, {"category", nullptr}}));
  auto seen = planning.requests();
  EXPECT_EQ(seen[0].target, "/custom-docs?project=p%20q");
  EXPECT_EQ(parse_json(seen[1].body).value()["content"], "data:image/svg+xml;base64,PHN2Zy8+");
  EXPECT_EQ(parse_json(seen[1].body).value()["doc_type"], nullptr);

  planning.clear();
  planning.push({200, R"({"custom_docs": [{"id": 1, "doc_type": "plan", "name": "Plan"},
                                           {"id": 2, "doc_type": "plan", "name": " plan"},
                                           {"id": 3, "doc_type": "other", "name": "Plan"}]})"});
  auto dup = kav({"upsert-custom-doc", "--project=p", "--name=PLAN", "--doc-type=plan", "--content=x"});
  EXPECT_EQ(dup.err, err("2 docs named 'PLAN' of type 'plan' already exist in p; pass a distinct --name or delete the "
                         "duplicates first"));
  EXPECT_EQ(planning.requests().size(), 1u);  // nothing written
}

TEST_F(PlanningCli, ManagedOnlyPatchAndImageExport) {
  planning.push({200, R"({"id": 5, "library_category": "custom"})"});
  EXPECT_EQ(kav({"patch-managed-doc", "--project=p", "--id=5", "--content=x"}).err,
            err("custom doc 5 has library_category='custom', not 'managed' -- patch-managed-doc only updates managed "
                "documents"));
  EXPECT_EQ(planning.requests().size(), 1u);

  // Base64 with a line break inside and no padding still decodes.
  planning.set_default({200, R"({"id": 6, "content_type": "image", "content": "data:image/png;base64,aGVs\nbG8"})"});
  const auto out = tmp.path() / "deep/er/pic.png";
  auto saved = kav({"save-custom-doc-image", "--project=p", "--doc-id=6", "--out=" + out.string()});
  ASSERT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(parse_json(saved.out).value()["bytes"], 5);
  EXPECT_EQ(read_file(out), "hello");
  planning.set_default({200, R"({"id": 7, "content_type": "markdown", "content": "# x"})"});
  EXPECT_EQ(kav({"save-custom-doc-image", "--project=p", "--doc-id=7", "--out=x"}).err,
            err("custom doc 7 is content_type='markdown', not 'image'"));
  planning.set_default({404, R"({"error": "custom doc not found"})"});
  EXPECT_EQ(kav({"get-custom-doc", "--project=p", "--doc-id=8"}).err, err("custom doc 8 not found for project 'p'"));
}

TEST_F(PlanningCli, MilestoneReferencesAndBudgets) {
  planning.answer("GET", "/milestones",
                  {200, R"({"milestones": [{"id": 3, "abbreviation": "API", "name": "Api work"}]})"});
  planning.set_default({200, R"({"context": "", "images": []})"});
  for (const char* ref : {"api", "3", "Api work"})
    EXPECT_EQ(
        kav({"get-milestone-doc-context", "--project=p", std::string("--milestone=") + ref, "--total-budget=10"}).code,
        0)
        << ref;
  EXPECT_EQ(planning.requests().back().target, "/milestones/3/doc-context?project=p&total_budget=10");
  EXPECT_EQ(kav({"get-milestone-doc-context", "--project=p", "--milestone=nope"}).err,
            err("milestone not found: 'nope'"));
  EXPECT_EQ(kav({"delete-custom-doc", "--project=p"}).err, err("--project and --id are required"));
}

TEST_F(PlanningCli, RuleAndPromotionCommandsSendWhatTheOptionsSay) {
  planning.set_default({200, R"({"standards": [], "guideline": {"enabled": 1}, "standard": {"enabled": 0}})"});
  kav({"get-merged-standards", "--project=p", "--domain=Python", "--domain=docker"});
  EXPECT_EQ(planning.requests().back().target, "/standards/merged?project=p&domain=Python&domain=docker");
  kav({"add-guideline", "--tier=project", "--name=n", "--body=b", "--buckets=1,2,,3"});
  EXPECT_EQ(parse_json(planning.requests().back().body).value()["buckets"], Json({1, 2, 3}));
  kav({"toggle-guideline", "--id=4"});
  EXPECT_EQ(planning.requests().back().body, R"({"enabled": 0})");
  kav({"toggle-standard", "--id=5"});
  EXPECT_EQ(planning.requests().back().body, R"({"enabled": 1})");
  const std::vector<std::string> step{"set-epic-promotion-step", "--project=p",        "--epic=E",
                                      "--environment=dev",       "--product-mode=App", "--action=test"};
  for (const auto& [detail, sent] :
       std::vector<std::pair<std::string, Json>>{{R"({"url": "x"})", {{"url", "x"}}}, {"timeout", "timeout"}}) {
    auto args = step;
    args.push_back("--detail=" + detail);
    kav(args);
    EXPECT_EQ(parse_json(planning.requests().back().body).value()["detail"], sent);
  }
  const size_t sent_so_far = planning.requests().size();
  const auto unreadable = (tmp.path() / "missing.md").string();
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"add-guideline", "--tier=t", "--name=n", "--body=x", "--body-file=f"},
       "pass either --body or --body-file, not both"},
      {{"add-guideline", "--tier=t", "--name=n", "--body-file=" + unreadable},
       "could not read --body-file " + unreadable + ": no such file"},
      {{"add-guideline", "--tier=t", "--name=n", "--body=b", "--buckets=a"},
       "--buckets must be a comma-separated list of integers"},
      {{"update-standard", "--id=3"},
       "nothing to update -- pass at least one of --name, --body, --body-file, --enabled, --criticality"},
      {{"update-environment-product-mode", "--id=3"},
       "nothing to update -- pass at least one of --active, --platform-id"},
      {{"add-environment-action", "--environment-product-mode-id=1", "--action-type=deploy"},
       "--environment-product-mode-id, --action-type, and one of --instructions / --instructions-file are required"},
      {{"add-milestone", "--project=p", "--name=n", "--abbreviation=ab", "--tags={}"},
       "--tags must be a JSON array string, e.g. '[\"ui\",\"api\"]'"},
      {{"add-research-item", "--project=p", "--topic-type=Bug", "--title=t"},
       "--topic-type must be one of: Feature, Optimization"},
  };
  for (const auto& [args, msg] : refusals) EXPECT_EQ(kav(args).err, err(msg)) << args[0];
  EXPECT_EQ(planning.requests().size(), sent_so_far);
}

TEST_F(PlanningCli, LinkSkipsOnlyAnExistingLink) {
  planning.answer("GET", "/milestones", {200, R"({"milestones": [{"id": 3, "abbreviation": "AB", "name": "A"}]})"});
  planning.push({403, R"({"error": "Role 'member' or higher required"})"});
  EXPECT_EQ(kav({"link-milestone-epic", "--project=p", "--milestone=ab", "--epic=EPIC-1"}).err,
            err("Role 'member' or higher required"));
  planning.push({409, R"({"error": "link already exists"})"});
  auto skipped = kav({"link-milestone-epic", "--project=p", "--milestone=ab", "--epic=EPIC-1"});
  EXPECT_EQ(skipped.code, 0);
  EXPECT_EQ(parse_json(skipped.out).value()["skipped"], true);
}

}  // namespace
}  // namespace kav::test
