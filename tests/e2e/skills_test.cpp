// kav-skills with a real kav-core, recording stand-ins for Planning and
// Execution, and the skills commands of kav, end to end. Projects of the
// hosted profile live in the clone cache, cloned from local bare repositories
// that answer for their GitHub addresses.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "fakes/recording_server.hpp"
#include "support/platform_fixture.hpp"
#include "unit/runner/git_sandbox.hpp"

namespace kav::test {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using Strings = std::vector<std::string>;

// The space after \x93 ends the hex escape. Without it the C of "Copied" would be read as another
// hex digit.
const std::string COPIED = "\xE2\x9C\x93 Copied: ";

// The fixture's state is static, so the tests share one library, one set of databases and one
// clone cache. What a test maps, versions or rewrites is still there for the next one, and some
// expectations below rest on that.
class Skills : public ::testing::Test {
 protected:
  static inline std::unique_ptr<GitSandbox> box;
  static inline std::unique_ptr<ServiceProcess> core, skills;
  static inline std::unique_ptr<RecordingServer> planning, execution;
  static inline std::unique_ptr<PlatformFixture> accounts;
  static inline std::map<std::string, std::string> token;  // who -> personal access token
  static inline fs::path install, library;
  static inline std::string shop_url;

  static void SetUpTestSuite() {
    box = std::make_unique<GitSandbox>();
    install = box->root() / "install";
    library = install / "skills";
    // compile names link under calls, which becomes the one edge of the graph test. Its
    // allowed-tools line is what the permission commands read and rewrite.
    write_text(library / "build" / "compile" / "SKILL.md",
               "---\nname: Compile\nallowed-tools: [Read, Bash]\n---\n# Compile\nBuilds.\n\n"
               "<!-- skill-meta\ntype: orchestrator\ncalls: [link]\n-->\n## Steps\nmake\n");
    // link has no front matter and no sections, so its single line of text can only come back as
    // the intro.
    write_text(library / "build" / "link" / "SKILL.md", "# Link\nLinks.\n\n<!-- skill-meta\ntype: leaf\n-->\n");
    shop_url = box->make_remote("shop");
    planning = std::make_unique<RecordingServer>();
    execution = std::make_unique<RecordingServer>();
    core = std::make_unique<ServiceProcess>("kav-core");
    // HOME, XDG_CONFIG_HOME and GIT_CONFIG_NOSYSTEM keep the git settings of the machine out of
    // the run, so that addresses and identity come from the sandbox alone.
    const Env git_world{{"HOME", (box->root() / "home").string()},
                        {"XDG_CONFIG_HOME", (box->root() / "home" / ".config").string()},
                        {"GIT_CONFIG_NOSYSTEM", "1"},
                        {"PROJECT_CLONE_DIR", (box->root() / "clones").string()},
                        {"GH_TOKEN", std::nullopt}};
    // kav-skills gets its addresses through the environment at start, so core and both recording
    // servers must be up before this map is filled.
    Env env = git_world;
    env["KAV_DB_DIR"] = core->db_dir().string();
    env["KAV_INSTALL_ROOT"] = install.string();
    env["CORE_SERVICE_URL"] = core->base_url();
    env["PLANNING_SERVICE_URL"] = planning->url();
    env["EXECUTION_SERVICE_URL"] = execution->url();
    skills = std::make_unique<ServiceProcess>("kav-skills", Strings{}, env);
    // The accounts go straight into the platform database in core's own folder, so core has to
    // exist first.
    accounts = std::make_unique<PlatformFixture>(core->db_dir() / "platform/platform.db");
    const int64_t tenant_a = accounts->add_tenant("a"), tenant_b = accounts->add_tenant("b");
    // Both users belong to tenant a and differ in role only, which lets a pair of calls show that
    // the role decides. The user of tenant b below is the outsider.
    for (const char* role : {"member", "admin"}) {
      const int64_t user = accounts->add_user(std::string(role) + "@a", role);
      accounts->add_membership(user, tenant_a, role, "2026-01-01T00:00:00Z");
      token[role] = accounts->add_token(user);
    }
    const int64_t other = accounts->add_user("member@b", "member");
    accounts->add_membership(other, tenant_b, "member", "2026-01-01T00:00:00Z");
    token["member_b"] = accounts->add_token(other);
    // shop is created without a tenant and stays visible to both tenants, while secret belongs to
    // tenant a. The tenant checks further down depend on this difference.
    ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "shop"}, {"github_url", shop_url}}).status, 201);
    ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "secret"}, {"tenant_id", tenant_a}}).status, 201);
  }
  // The services go before the servers they call, and the sandbox goes last because the library,
  // the clones and the bare repositories lie under its root.
  static void TearDownTestSuite() {
    skills.reset();
    core.reset();
    planning.reset();
    execution.reset();
    accounts.reset();
    box.reset();
  }

  // kav as `who` (a personal access token), or with the service key for "key".
  static CmdResult kav(const std::string& who, const Strings& args) {
    Env env = skills->env();
    env["SKILLS_SERVICE_URL"] = skills->base_url();
    env["EXECUTION_SERVICE_URL"] = execution->url();
    // For "key" the token has no value, so one set in the developer's shell can't take the place
    // of the service key. An unknown name makes at() throw instead of running as somebody else.
    env["KAV_PAT"] = who == "key" ? std::nullopt : std::optional<std::string>(token.at(who));
    return run_bin("kav", args, env, box->root().string());
  }
  // A failed command is recorded but doesn't stop the test. Output that doesn't parse comes back
  // as a null Json, so it is the caller's comparison that reports it.
  static Json ok(const std::string& who, const Strings& args) {
    auto r = kav(who, args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    return parse_json(r.out).value_or(Json());
  }
  static Json ok(const Strings& args) { return ok("key", args); }
  // The whole of stderr must be one JSON line whose single key is "error", with a newline at its
  // end. Extra log output there would fail the check too.
  static void refused(const Strings& args, const std::string& message, const std::string& who = "key") {
    auto r = kav(who, args);
    EXPECT_EQ(r.code, 1) << args[0] << ": " << r.out;
    EXPECT_EQ(r.err, dump_line(Json{{"error", message}}) + "\n") << args[0];
  }
  // The last argument, false, leaves out the service key that a plain call sends. Without that,
  // "nobody" and the token users would be let in by the key and the 401 and 403 cases would prove
  // nothing.
  static HttpCall as(const std::string& who, const std::string& method, const std::string& target,
                     const std::optional<Json>& body = std::nullopt) {
    if (who == "key") return skills->call(method, target, body);
    if (who == "nobody") return skills->call(method, target, body, {}, false);
    return skills->call(method, target, body, {{"Authorization", "Bearer " + token.at(who)}}, false);
  }
  static fs::path clone() { return box->root() / "clones" / "shop" / "repo"; }
  // This asks the bare repository and not the clone, so a commit that was made but never pushed
  // doesn't show up here.
  static std::string pushed_subject() {
    return box->git_out({"--git-dir", (box->root() / "shop.git").string(), "log", "-1", "--format=%s"}, box->root());
  }
};

TEST_F(Skills, CallersPathsAndPermissions) {
  // The encoded paths decode to ".." and "build/../build". The second would reach the real bucket
  // if it were simply joined to the library path, so a 404 shows that the name itself is refused.
  // "Read\nmodel: x" would add a line of its own to the front matter, where the list is written
  // one entry per line. The member's sync request has a valid path, so its 403 can only come from
  // the caller, whereas the key's 400 comes from the path.
  const RouteCase cases[] = {
      {"nobody", "GET", "/health", {}, 200, {{"ok", true}, {"service", "skills"}}},
      {"nobody", "GET", "/api/skills", {}, 401, {{"error", "Authorization header with Bearer token required"}}},
      {"member", "GET", "/api/skills/%2E%2E/compile", {}, 404, {{"error", "skill not found"}}},
      {"member", "GET", "/api/skills/build%2F..%2Fbuild/compile", {}, 404, {{"error", "skill not found"}}},
      {"member", "GET", "/api/skills/build/compile/permissions", {}, 200, {{"allow", {"Read", "Bash"}}}},
      {"member", "PATCH", "/api/skills/build/compile/permissions", Json{{"allow", {"Read"}}}, 403,
       {{"error", "Role 'admin' or higher required"}}},
      {"admin", "PATCH", "/api/skills/build/compile/permissions", Json{{"allow", "Read"}}, 400,
       {{"error", "allow must be an array"}}},
      {"admin", "PATCH", "/api/skills/build/compile/permissions", Json{{"allow", {"Read\nmodel: x"}}}, 400,
       {{"error", "allow must be an array of non-empty single-line strings"}}},
      {"member", "DELETE", "/skills/map?project=shop&bucket=b&skill=s", {}, 403,
       {{"error", "Role 'admin' or higher required"}}},
      {"member", "POST", "/api/projects/shop/sync-skills-to-path", Json{{"path", clone().string()}}, 403,
       {{"error", "sync-skills-to-path needs the service key"}}},
      {"key", "POST", "/api/projects/shop/sync-skills-to-path", Json{{"path", box->root().string()}}, 400,
       {{"error", "path is not the registered folder of project 'shop' or a git worktree of it"}}},
      {"member_b", "GET", "/api/projects/secret/skills-drift", {}, 403, nullptr},
      {"member", "GET", "/api/projects/secret/skills-drift", {}, 200, nullptr},
      {"member", "GET", "/skills/versions/compile/x", {}, 400, {{"error", "invalid n"}}},
      {"member", "GET", "/nothing", {}, 404, {{"error", "not found"}}},
  };
  expect_route_cases(cases, [](const RouteCase& c) { return as(c.who, c.method, c.target, c.body); });
  // The table pins the status for this caller, and this line adds the reason, so that a 403 for a
  // missing role wouldn't pass as a tenant check.
  EXPECT_EQ(as("member_b", "GET", "/api/projects/secret/skills-drift").json["error"], "tenant_mismatch");
  // The request is sent raw to carry a false length. "12x" starts with digits, so a lenient parser
  // would take it as 12, and the service must refuse it instead. The key is included so that the
  // call isn't turned away with a 401 first.
  auto raw = skills->raw("POST", "/skills/map", "{}", {{"X-Internal-Key", TEST_SERVICE_KEY}, {"Content-Length", "12x"}});
  EXPECT_EQ(raw.status, 400);
  EXPECT_EQ(raw.json, Json({{"error", "invalid Content-Length: '12x'"}}));

  // An admin rewrites the list in place; the rest of the file stays as it was.
  EXPECT_EQ(ok("admin", {"update-skill-permissions", "--bucket=build", "--skill=compile", "--allow=[\"Read\", \"Grep\"]"}),
            Json({{"ok", true}}));
  // A plain member may read the list. The options are given here as separate arguments, so both
  // this form and --name=value are covered.
  EXPECT_EQ(ok("member", {"get-skill-permissions", "--bucket", "build", "--skill", "compile"}),
            Json({{"allow", {"Read", "Grep"}}}));
  // The inline list has become a block list with one entry per line. Comparing the full text shows
  // that the name, the body and the skill-meta block kept their bytes.
  EXPECT_EQ(read_text(library / "build" / "compile" / "SKILL.md"),
            "---\nname: Compile\nallowed-tools:\n  - Read\n  - Grep\n---\n# Compile\nBuilds.\n\n"
            "<!-- skill-meta\ntype: orchestrator\ncalls: [link]\n-->\n## Steps\nmake\n");
  // The end of the message is the JSON parser's own text. It is taken from parse_json at run time,
  // so a change in the parser's wording doesn't break the test.
  refused({"update-skill-permissions", "--bucket=build", "--skill=compile", "--allow=Read"},
          "--allow must be a valid JSON array: " +
              [] {
                std::string e;
                parse_json("Read", e);
                return e;
              }());
  // Neither the title with its intro nor the skill-meta comment counts as a section, and the
  // content loses its final newline.
  EXPECT_EQ(ok({"get-skill", "--bucket=build", "--skill=compile"})["sections"],
            Json::parse(R"([{"title": "Steps", "content": "make"}])"));
}

TEST_F(Skills, VersionsEnhancementsAndMapsThroughKav) {
  // Seeding gives each skill in the library a first version, which is why the next one added for
  // compile is number 2.
  EXPECT_EQ(ok({"seed-skill-versions"})["skills"], Json({"compile", "link"}));
  // A value of spaces counts as missing.
  refused({"list-skill-versions", "--skill=  "}, "--skill is required and must be non-empty");
  write_text(box->root() / "v2.md", "# Compile v2\n");
  // Giving both content options is accepted. The reply confirms the number of the new version, not
  // which text was stored.
  EXPECT_EQ(ok({"add-skill-version", "--skill=compile", "--content-file", (box->root() / "v2.md").string(),
                "--content=ignored", "--summary=second"}),
            Json({{"ok", true}, {"skill_name", "compile"}, {"version", 2}}));
  // Versions come newest first, so index 0 is the one just added and index 1 the seeded one. The
  // size is asserted before indexing, because reading past the end of a const Json array is
  // undefined.
  const Json versions = ok({"list-skill-versions", "--skill=compile"});
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["summary"], "second");
  EXPECT_EQ(versions[1]["summary"], "Initial version");
  EXPECT_EQ(ok({"list-skill-versions", "--skill=compile", "--limit=1"}).size(), 1u);
  refused({"add-skill-version", "--skill=compile"}, "--content or --content-file is required");

  // The spaces around the body are trimmed before it is stored, as the list shows.
  const Json note = ok({"add-enhancement", "--bucket=build", "--skill=compile", "--body=  say why  "});
  EXPECT_EQ(ok({"list-enhancements", "--bucket=build", "--skill=compile"})[0]["body"], "say why");
  refused({"add-enhancement", "--bucket=build", "--skill=compile"}, "--body is required");
  // The member's attempt must leave the note in place, since the admin deletes the same id right
  // after it.
  refused({"delete-enhancement", "--id", std::to_string(note["id"].get<int64_t>())},
          "HTTP 403: Role 'admin' or higher required", "member");
  EXPECT_EQ(ok("admin", {"delete-enhancement", "--id", std::to_string(note["id"].get<int64_t>())})["ok"], true);

  // A single mapping is valid JSON but no array, and it is refused rather than treated as a list
  // of one.
  write_text(box->root() / "object.json", R"({"bucket_id": "build", "skill_id": "link"})");
  refused({"bulk-upsert-skill-map", "--project=secret", "--mappings-file", (box->root() / "object.json").string()},
          "--mappings-file must contain a JSON array");
  write_text(box->root() / "map.json", R"([{"bucket_id": "build", "skill_id": "compile"}, {"bucket_id": "build", "skill_id": "link"}])");
  EXPECT_EQ(ok({"bulk-upsert-skill-map", "--project=secret", "--mappings-file", (box->root() / "map.json").string()})["written"], 2);
  // " secret " is trimmed to the project that already has this pair from the bulk call, so the row
  // is updated and inserted is false. An empty --source is accepted.
  EXPECT_EQ(ok({"upsert-skill-map", "--project= secret ", "--bucket=build", "--skill=link", "--source="})["inserted"], false);
  refused({"upsert-skill-map", "--project=secret", "--bucket=build"}, "--project, --bucket, and --skill are required");
  // secret now keeps compile alone. The broadcast in the next test relies on this, as it expects
  // link to be mapped to one project.
  EXPECT_EQ(ok("admin", {"delete-skill-map", "--project=secret", "--bucket=build", "--skill=link"})["deleted"], true);

  // The projects using a skill: another tenant's project is left out.
  ok({"upsert-skill-map", "--project=shop", "--bucket=build", "--skill=compile"});
  auto projects = [](const Json& rows) {
    Strings out;
    for (const auto& r : rows) out.push_back(r["project_name"]);
    return out;
  };
  // shop has no tenant, so both callers see it, while secret shows up for its own tenant only.
  EXPECT_EQ(projects(ok("member", {"list-skill-projects", "--skill=compile"})), (Strings{"secret", "shop"}));
  EXPECT_EQ(projects(ok("member_b", {"list-skill-projects", "--skill=compile"})), (Strings{"shop"}));
  EXPECT_EQ(ok({"list-project-skill-versions", "--project=secret"})[0]["latest_version"], 2);
}

TEST_F(Skills, DriftReconcileBroadcastAndGraphInTheCloneCache) {
  // The mappings are set again because upserting an existing pair does no harm, and the test then
  // needs none left by another one.
  ok({"upsert-skill-map", "--project=shop", "--bucket=build", "--skill=compile"});
  ok({"upsert-skill-map", "--project=shop", "--bucket=build", "--skill=link"});
  const Json both = Json::parse(R"([{"bucket_id": "build", "skill_id": "compile"}, {"bucket_id": "build", "skill_id": "link"}])");
  // Nothing has been copied into the project yet, so both skills are missing and not drifted.
  EXPECT_EQ(ok({"check-skills-drift", "--project=shop"}),
            (Json{{"drifted", Json::array()}, {"up_to_date", Json::array()}, {"missing", both}}));

  EXPECT_EQ(ok({"reconcile-skills", "--project=shop"}),
            (Json{{"ok", true}, {"actions", {COPIED + "compile", COPIED + "link"}}, {"pushed", true}}));
  // The commit has to have arrived in the remote, which the pushed flag alone wouldn't prove.
  EXPECT_EQ(pushed_subject(), "chore(skills): sync shop skills with central library");
  EXPECT_EQ(ok({"check-skills-drift", "--project=shop"})["up_to_date"], both);
  EXPECT_EQ(ok({"get-skill", "--bucket=build", "--skill=link"})["intro"], "Links.");

  // SKILL.md stays the same and a second file is added, so the drift check must compare the whole
  // folder. compile isn't touched and must not be listed.
  write_text(library / "build" / "link" / "extra.md", "one more file\n");
  EXPECT_EQ(ok({"check-skills-drift", "--project=shop"})["drifted"], Json::array({both[1]}));
  // Of the two projects only shop still maps link, hence one result.
  const Json broadcast = ok({"broadcast-reconcile", "--skill=link"});
  ASSERT_EQ(broadcast["results"].size(), 1u) << broadcast;
  EXPECT_EQ(broadcast["results"][0]["status"], "ok");
  EXPECT_EQ(broadcast["results"][0]["pushed"], true);
  EXPECT_EQ(ok({"check-skills-drift", "--project=shop"})["up_to_date"], both);
  EXPECT_EQ(read_text(clone() / ".claude/skills/link/extra.md"), "one more file\n");

  // The agent runner's sync into the project's clone (or a worktree of it).
  auto synced = as("key", "POST", "/api/projects/shop/sync-skills-to-path", Json{{"path", clone().string()}});
  EXPECT_EQ(synced.status, 200) << synced.body;
  // The check turns complete once the mapped skills are present in the clone.
  EXPECT_EQ(as("key", "GET", "/project-start-checks/skills-activated?project_name=shop").json["status"], "complete");

  // The graph is stored once, then the same document is updated.
  execution->answer("GET", "/api/projects/shop/skill-invocation-counts",
                    {200, R"({"counts": {"link": {"count": 3, "last_invoked": "2026-02-01 09:00:00"}}})"});
  // An empty list means that no graph document exists yet, so the command has to create one.
  planning->answer("GET", "/custom-docs", {200, R"({"custom_docs": []})"});
  planning->answer("POST", "/custom-docs", {201, R"({"ok": true, "doc_id": 31, "doc_type": "skill_graph"})"});
  const Json graph = ok({"generate-skills-graph", "--project=shop"});
  EXPECT_EQ(graph["doc_id"], 31);
  // The edge comes from compile's calls list, with link resolved to its bucket. The weight is the
  // invocation count of the target, 3 for link in the answer above.
  EXPECT_EQ(graph["edges"], Json::parse(R"([{"source": "build/compile", "target": "build/link", "weight": 3}])"));
  // Document 12 is there to show that the graph is found by its name and not by taking the first
  // entry.
  planning->answer("GET", "/custom-docs",
                   {200, R"({"custom_docs": [{"id": 12, "name": "notes"}, {"id": 31, "name": "skill-dependency-graph"}]})"});
  planning->answer("PATCH", "/api/projects/shop/custom-docs/31", {200, R"({"id": 31})"});
  EXPECT_EQ(ok({"generate-skills-graph", "--project=shop"})["doc_id"], 31);
  Strings calls;
  // The planning server isn't cleared beforehand, so a request to it from an earlier test would
  // also appear in this list.
  for (const auto& r : planning->requests()) {
    calls.push_back(r.method + " " + r.target);
    EXPECT_EQ(r.header("X-Internal-Key"), TEST_SERVICE_KEY);
  }
  EXPECT_EQ(calls, (Strings{"GET /custom-docs?project=shop&type=skill_graph", "POST /custom-docs",
                            "GET /custom-docs?project=shop&type=skill_graph", "PATCH /api/projects/shop/custom-docs/31"}));
  // Request 1 is the POST. Its content is JSON held in a string, so it takes a second parse to
  // reach the edges.
  const Json stored = parse_json(planning->requests()[1].body).value();
  EXPECT_EQ(stored["content_type"], "json");
  EXPECT_EQ(parse_json(stored["content"].get<std::string>()).value()["edges"], graph["edges"]);
}

TEST_F(Skills, RefinementQueueThroughKav) {
  // The graph test has already asked this server for counts. Without the clear, the five requests
  // expected below would be shifted and miscounted.
  execution->clear();
  execution->answer("POST", "/api/refinement-queue", {201, R"({"id": 5})"});
  execution->answer("PATCH", "/api/refinement-queue/5/diff", {200, R"({"ok": true})"});
  execution->answer("GET", "/api/refinement-queue", {200, R"({"items": [{"id": 5, "skill_name": "compile"}]})"});
  execution->answer("DELETE", "/api/refinement-queue/9", {404, R"({"error": "refinement queue item 9 not found"})"});
  // No other test uses this name, so its newest version is 1 whatever ran before.
  ok({"add-skill-version", "--skill=fresh-skill", "--content=x"});
  EXPECT_EQ(ok({"add-refinement-item", "--skill-name=fresh-skill", "--description=shorter", "--phase-id=0"}),
            Json({{"ok", true}, {"id", 5}, {"skill_name", "fresh-skill"}}));
  // A skill without versions can still be queued, and its version_before is then null.
  ok({"add-refinement-item", "--skill-name=never-versioned", "--description=d"});
  EXPECT_EQ(ok({"list-refinement-items", "--status=pending"}), Json::parse(R"([{"id": 5, "skill_name": "compile"}])"));
  EXPECT_EQ(ok({"set-refinement-diff", "--id=5"}), Json({{"ok", true}, {"id", 5}}));
  // The error text of the 404 reaches the user unchanged, without an "HTTP 404:" prefix.
  refused({"delete-refinement-item", "--id=9"}, "refinement queue item 9 not found");

  const auto sent = execution->requests();
  // Six commands lead to five requests, because add-skill-version never calls the execution
  // server. The indexes below follow the order of the commands.
  ASSERT_EQ(sent.size(), 5u);
  const Json first = parse_json(sent[0].body).value();
  EXPECT_EQ(first["version_before"], 1);  // the skill's newest version
  // --phase-id=0 stands for no phase and is sent as null.
  EXPECT_EQ(first["phase_id"], nullptr);
  EXPECT_EQ(parse_json(sent[1].body).value()["version_before"], nullptr);
  EXPECT_EQ(sent[2].target, "/api/refinement-queue?status=pending");
  EXPECT_EQ(parse_json(sent[3].body).value(), Json({{"diff_content", ""}}));  // no file clears the diff
}

}  // namespace
}  // namespace kav::test
