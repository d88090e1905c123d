// kav-design end to end with the real Core, Planning and Platform: every
// change reaches the backing Planning document with the caller's own
// credential, duplicates and a Planning outage leave nothing behind, another
// tenant's project stays closed, and the design commands of kav.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/harness.hpp"
#include "support/platform_fixture.hpp"

namespace kav::test {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Runs five processes for the whole suite. Platform, Core, Planning and design share Platform's
// database directory, while orphaned is a second kav-design that cannot reach Planning. Rows
// persist between tests, so each test uses names of its own, such as Dark, Contested or Palette,
// or looks up its rows by id.
class DesignService : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ServiceProcess> platform, core, planning, design, orphaned;
  static inline std::unique_ptr<PlatformFixture> accounts;
  static inline std::map<std::string, std::string> token;  // caller -> personal access token

  static void SetUpTestSuite() {
    platform = std::make_unique<ServiceProcess>("kav-platform");
    // Platform has to be up first, because its directory and address are part of every later
    // service's environment.
    const Env shared{{"KAV_DB_DIR", platform->db_dir().string()}, {"PLATFORM_SERVICE_URL", platform->base_url()}};
    core = std::make_unique<ServiceProcess>("kav-core", std::vector<std::string>{}, shared);
    Env peers = shared;
    peers["CORE_SERVICE_URL"] = core->base_url();
    // Neither of these services is started here. Naming a port where nothing should listen keeps
    // Planning from reaching an instance that happens to run on the machine.
    peers["INFRASTRUCTURE_SERVICE_URL"] = "http://127.0.0.1:1";
    peers["GAMIFICATION_SERVICE_URL"] = "http://127.0.0.1:1";
    planning = std::make_unique<ServiceProcess>("kav-planning", std::vector<std::string>{}, peers);
    // Planning's address exists only once it has started, so it is added between the two starts.
    peers["PLANNING_SERVICE_URL"] = planning->base_url();
    design = std::make_unique<ServiceProcess>("kav-design", std::vector<std::string>{}, peers);
    // The same service with Planning out of reach, on a database of its own.
    peers["PLANNING_SERVICE_URL"] = "http://127.0.0.1:1";
    // Drops the shared directory. With it, orphaned would open the same database as design, and
    // its empty list in the outage test would no longer prove anything.
    peers["KAV_DB_DIR"] = std::nullopt;
    orphaned = std::make_unique<ServiceProcess>("kav-design", std::vector<std::string>{}, peers);

    // Tenants, users and tokens are written straight into Platform's database file, not through
    // its routes.
    accounts = std::make_unique<PlatformFixture>(platform->db_dir() / "platform/platform.db");
    const int64_t tenant_a = accounts->add_tenant("tenant-a"), tenant_b = accounts->add_tenant("tenant-b");
    // Three roles in tenant A show what a role may do. The stranger is an ordinary member of
    // tenant B, so a refusal on app comes from the tenant and not from a weak role.
    const std::tuple<const char*, const char*, int64_t> callers[] = {{"viewer", "viewer", tenant_a},
                                                                     {"member", "member", tenant_a},
                                                                     {"admin", "admin", tenant_a},
                                                                     {"stranger", "member", tenant_b}};
    for (const auto& [who, role, tenant] : callers) {
      // The role is given twice, to the user and to the membership in the tenant.
      const int64_t user = accounts->add_user(std::string(who) + "@x", role);
      accounts->add_membership(user, tenant, role, "2026-01-01T00:00:00Z");
      token[who] = accounts->add_token(user);
    }
    // app belongs to tenant A (made by its member), other to tenant B.
    ASSERT_EQ(as("member", *core, "POST", "/projects", Json{{"name", "app"}}).status, 201);
    // Each project is created with a token from its own tenant, which is how Core learns whose it
    // is. The service key would not name a tenant.
    ASSERT_EQ(as("stranger", *core, "POST", "/projects", Json{{"name", "other"}}).status, 201);
  }
  // Stops the callers before the services they call: both design processes, then Planning, Core
  // and Platform.
  static void TearDownTestSuite() {
    orphaned.reset();
    design.reset();
    planning.reset();
    core.reset();
    platform.reset();
    accounts.reset();
  }
  // Picks the credential by name: "key" uses the harness's service key, "nobody" sends none, and
  // other names send that caller's token. The final false turns the service key off; with it on, a
  // role or tenant refusal would not show. An unlisted name makes token.at() throw.
  static HttpCall as(const std::string& who, const ServiceProcess& svc, const std::string& method,
                     const std::string& target, const std::optional<Json>& body = std::nullopt) {
    if (who == "key") return svc.call(method, target, body);
    if (who == "nobody") return svc.call(method, target, body, {}, false);
    return svc.call(method, target, body, {{"Authorization", "Bearer " + token.at(who)}}, false);
  }
  static HttpCall to_design(const std::string& who, const std::string& method, const std::string& tail,
                            const std::optional<Json>& body = std::nullopt) {
    return as(who, *design, method, "/api/projects/app/design/" + tail, body);
  }
  // The project's documents as Planning holds them.
  static Json planning_docs(const std::string& project = "app") {
    // Asks Planning directly with the service key, so a check does not depend on what the design
    // service says about its own documents.
    return planning->call("GET", "/custom-docs?project=" + project).json["custom_docs"];
  }
  static HttpCall planning_doc(int64_t id) {
    return planning->call("GET", "/api/projects/app/custom-docs/" + std::to_string(id));
  }
  // Runs as admin by default because the command test also deletes, which a member may not do.
  static CmdResult kav(const std::vector<std::string>& args, const std::string& who = "admin") {
    Env env = design->env();
    env["DESIGN_SERVICE_URL"] = design->base_url();
    env["KAV_PAT"] = token.at(who);
    return run_bin("kav", args, env, design->data_dir().string());
  }
  // What a command printed on success.
  static Json printed(const std::vector<std::string>& args) {
    // Neither check is fatal: after a failure the caller gets whatever was printed as JSON, or a
    // null Json, and the log names the command by its first argument.
    auto r = kav(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    auto j = parse_json(r.out);
    EXPECT_TRUE(j) << args[0] << " printed " << r.out;
    return j ? *j : Json();
  }
};

TEST_F(DesignService, AColourSchemeAndItsDocumentChangeTogether) {
  // The content is the number 0 on purpose. It must not be mistaken for missing content, and it
  // has to arrive in Planning as the text "0".
  auto created = to_design("member", "POST", "color-schemes", Json{{"name", "Dark"}, {"content", 0}});
  ASSERT_EQ(created.status, 201) << created.body;
  const int64_t id = created.json["id"], doc_id = created.json["custom_doc_id"];
  auto doc = planning_doc(doc_id);
  ASSERT_EQ(doc.status, 200);
  EXPECT_EQ(doc.json["content"], "0");
  EXPECT_EQ(doc.json["content_type"], "text");
  EXPECT_EQ(doc.json["name"], "Dark");
  EXPECT_TRUE(doc.json["doc_type"].get<std::string>().starts_with("design-color-scheme-"));

  const std::string one = "color-schemes/" + std::to_string(id);
  auto read = to_design("viewer", "GET", one);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.json["content"], "0");
  EXPECT_EQ(read.json["project_name"], "app");

  ASSERT_EQ(to_design("member", "PATCH", one, Json{{"content", "--bg: #111"}}).status, 200);
  // Read through the id from the creation, so the edit must have changed the existing document and
  // not made a new one.
  EXPECT_EQ(planning_doc(doc_id).json["content"], "--bg: #111");

  // A second scheme of that name is refused before Planning is asked.
  const size_t docs_before = planning_docs().size();
  EXPECT_EQ(to_design("member", "POST", "color-schemes", Json{{"name", "Dark"}, {"content", "x"}}).status, 409);
  // The 409 alone could hide a document that was created before the name was checked; the equal
  // count rules that out.
  EXPECT_EQ(planning_docs().size(), docs_before);

  // Deletes as admin, since members are refused. One call must remove both the row and its
  // document, and the two 404s below check each side.
  auto deleted = to_design("admin", "DELETE", one);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.json, Json({{"ok", true}, {"deleted", id}, {"doc_deleted", true}}));
  EXPECT_EQ(planning_doc(doc_id).status, 404);
  EXPECT_EQ(to_design("member", "GET", one).status, 404);
}

TEST_F(DesignService, RacingCreatesOfOneNameByAMemberLeaveOneRowAndOneDocument) {
  // Members may create documents but not delete them: the loser's document
  // must still go, so no document is left that no row points at.
  std::vector<std::thread> racers;
  // The counter is the one thing the threads write in common, so it is atomic. They otherwise just
  // read the fixture's processes and tokens.
  std::atomic<int> created = 0;
  for (int i = 0; i < 8; ++i)
    racers.emplace_back([&] {
      auto r = to_design("member", "POST", "color-schemes", Json{{"name", "Contested"}, {"content", "x"}});
      if (r.status == 201) ++created;
    });
  for (auto& t : racers) t.join();
  // Exactly one of the eight requests may report 201. The status of the other seven is left open,
  // because a loser may be stopped before or after its document is made.
  EXPECT_EQ(created, 1);
  int documents = 0;
  // The comparison adds 1 for a matching document and 0 for another, so documents left by other
  // tests do not disturb the count.
  for (const auto& d : planning_docs()) documents += d["name"] == "Contested";
  EXPECT_EQ(documents, 1);
}

TEST_F(DesignService, FlowDiagramsKeepTheirContentInPlanning) {
  auto created = to_design("member", "POST", "flow-diagrams",
                           Json{{"name", "Checkout"}, {"diagram_type", "sequence"}, {"content", "A->>B: pay"}});
  ASSERT_EQ(created.status, 201) << created.body;
  // Flow diagrams are stored as markdown, while colour schemes are stored as text.
  EXPECT_EQ(planning_doc(created.json["custom_doc_id"]).json["content_type"], "markdown");
  const std::string one = "flow-diagrams/" + created.json["id"].dump();
  // The name and format change but no content is sent, so the content read back must be the
  // original. The new name must also reach the Planning document, which the last check of this
  // group confirms.
  ASSERT_EQ(to_design("member", "PATCH", one, Json{{"name", "Pay"}, {"format", "plantuml"}}).status, 200);
  auto read = to_design("member", "GET", one);
  EXPECT_EQ(read.json["name"], "Pay");
  EXPECT_EQ(read.json["format"], "plantuml");
  EXPECT_EQ(read.json["content"], "A->>B: pay");
  EXPECT_EQ(planning_doc(created.json["custom_doc_id"]).json["name"], "Pay");

  // Removed behind the service's back: the row stays readable, without content.
  ASSERT_EQ(planning->call("DELETE", "/api/projects/app/custom-docs/" + created.json["custom_doc_id"].dump()).status,
            204);
  // The row and its document can drift apart. A missing document must give empty content with
  // status 200, not an error that would make the row unreachable.
  read = to_design("member", "GET", one);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.json["content"], "");
  // The delete still has to answer although there is no document left; doc_deleted says that none
  // was removed by this call.
  EXPECT_EQ(to_design("admin", "DELETE", one).json["doc_deleted"], false);
}

TEST_F(DesignService, WithPlanningDownACreateLeavesNothing) {
  // Uses the service key, so no tenant or role check stands between the request and the Planning
  // call under test.
  auto r =
      as("key", *orphaned, "POST", "/api/projects/app/design/color-schemes", Json{{"name", "Dark"}, {"content", "x"}});
  EXPECT_EQ(r.status, 502);
  // Only the start is compared, since the rest is the connection error's own text.
  EXPECT_TRUE(json_str(r.json, "error").starts_with("failed to create backing doc: planning service unavailable: "))
      << r.body;
  // orphaned has its own database, so an empty list means that the failed create left no row,
  // whatever other tests have stored through design.
  EXPECT_EQ(as("key", *orphaned, "GET", "/api/projects/app/design/color-schemes").json, Json::array());
}

TEST_F(DesignService, CallersRolesTenantsAndRoutes) {
  // A nullptr in the last place leaves the body open where only the status matters. Ids such as 1
  // and 999 need no rows: the member's DELETE is refused for the role, and 999 is meant to be
  // unknown.
  const RouteCase cases[] = {
      {"nobody", "GET", "/health", {}, 200, {{"status", "ok"}}},
      {"nobody", "GET", "/api/projects/app/design/color-schemes", {}, 401, nullptr},
      {"viewer", "POST", "/api/projects/app/design/color-schemes", Json{{"name", "v"}, {"content", "x"}}, 403, nullptr},
      {"member", "DELETE", "/api/projects/app/design/flow-diagrams/1", {}, 403, nullptr},
      {"member", "GET", "/api/projects/app/design/flow-diagrams/abc", {}, 400, {{"error", "invalid id"}}},
      {"member", "GET", "/api/projects/app/design/color-schemes/999", {}, 404, {{"error", "color scheme not found"}}},
      {"member", "GET", "/api/projects/app/design/palettes", {}, 404, {{"error", "not found"}}},
      {"member",
       "POST",
       "/api/projects/app/design/flow-diagrams",
       Json{{"name", "x"}, {"diagram_type", "gantt"}},
       400,
       {{"error", "diagram_type must be one of: flowchart, sequence, state, er, other"}}},
      // Another tenant's project is closed, and nothing reaches Planning for it.
      {"stranger", "GET", "/api/projects/app/design/color-schemes", {}, 403, nullptr},
      {"stranger", "POST", "/api/projects/app/design/color-schemes", Json{{"name", "s"}, {"content", "x"}}, 403,
       nullptr},
      {"stranger", "POST", "/api/projects/other/design/color-schemes", Json{{"name", "mine"}, {"content", "x"}}, 201,
       nullptr},
  };
  // Taken before the cases run. The one create among them that succeeds is for the project other,
  // so app's count must not move.
  const size_t app_docs = planning_docs().size();
  expect_route_cases(cases, [](const RouteCase& c) { return as(c.who, *design, c.method, c.target, c.body); });
  EXPECT_EQ(planning_docs().size(), app_docs);
  // No other test writes to this project, so the single document comes from the stranger's own
  // create above.
  EXPECT_EQ(planning_docs("other").size(), 1u);

  // Sent without any credential, as browsers do for a preflight, so it must be answered before
  // authentication.
  auto preflight = design->raw("OPTIONS", "/api/projects/app/design/color-schemes", std::nullopt, {});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET,POST,PATCH,DELETE,OPTIONS");
  // A body that is not JSON counts as {}.
  auto garbled = design->raw("POST", "/api/projects/app/design/color-schemes", "{oops",
                             {{"X-Internal-Key", TEST_SERVICE_KEY}, {"Content-Type", "application/json"}});
  EXPECT_EQ(garbled.status, 400);
  // The error names the missing field and not the syntax, which shows that the broken body went on
  // to validation as an empty object.
  EXPECT_EQ(garbled.json, Json({{"error", "name is required"}}));
}

TEST_F(DesignService, TheDesignCommands) {
  const fs::path file = design->data_dir() / "palette.css";
  write_text(file, ":root { --accent: #f60; }\n");
  // Both content options are given: the file must win over --content=ignored, and its trailing
  // newline must survive, as the read below checks.
  const Json created = printed(
      {"create-color-scheme", "--project=app", "--name=Brand", "--content=ignored", "--content-file=" + file.string()});
  // The object is const, so value() with a default is used; [] on a const Json needs the key to
  // exist. dump() turns the number into the text for --id.
  const std::string id = created.value("id", Json()).dump();
  EXPECT_EQ(printed({"get-color-scheme", "--project=app", "--id=" + id})["content"], ":root { --accent: #f60; }\n");
  printed({"update-color-scheme", "--project=app", "--id=" + id, "--name=Brand 2"});
  bool listed = false;
  // The list may hold schemes of other tests, so it is searched for the new name instead of being
  // compared as a whole.
  for (const auto& s : printed({"list-color-schemes", "--project=app"})) listed |= s["name"] == "Brand 2";
  EXPECT_TRUE(listed);
  EXPECT_EQ(printed({"delete-color-scheme", "--project=app", "--id=" + id})["doc_deleted"], true);

  const Json diagram = printed({"create-flow-diagram", "--project=app", "--name=Signup", "--content=graph TD; a-->b"});
  const std::string diagram_id = diagram.value("id", Json()).dump();
  // Replaces the whole content: nothing of the first text may remain in the read that follows.
  printed({"update-flow-diagram", "--project=app", "--id=" + diagram_id, "--content=graph LR"});
  EXPECT_EQ(printed({"get-flow-diagram", "--project=app", "--id=" + diagram_id})["content"], "graph LR");
  EXPECT_TRUE(printed({"list-flow-diagrams", "--project=app"}).is_array());
  printed({"delete-flow-diagram", "--project=app", "--id=" + diagram_id});

  // Each error is a prefix, because the unreadable file's message goes on with a reason. The last
  // case differs from the others: its arguments are complete and the refusal comes from the
  // service as a 404.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } refusals[] = {
      {{"create-color-scheme", "--name=x"}, "--project is required"},
      {{"create-color-scheme", "--project=app"}, "--name is required"},
      {{"create-color-scheme", "--project=app", "--name=x"}, "--content or --content-file is required"},
      {{"create-color-scheme", "--project=app", "--name=x", "--content-file=/nonexistent/p.css"},
       "could not read --content-file: "},
      {{"update-color-scheme", "--project=app", "--id=1"},
       "at least one of --name, --content, --content-file is required"},
      {{"update-flow-diagram", "--project=app", "--id=1"},
       "at least one of --name, --description, --content, --content-file is required"},
      {{"get-flow-diagram", "--project=app"}, "--id is required"},
      {{"get-color-scheme", "--project=app", "--id=999"}, "HTTP 404: color scheme not found"},
  };
  for (const auto& r : refusals) {
    auto out = kav(r.args);
    EXPECT_EQ(out.code, 1) << r.args[0];
    // Stdout must stay empty on failure, so a script reading the output never takes an error for a
    // result.
    EXPECT_TRUE(out.out.empty()) << r.args[0];
    auto error = parse_json(out.err);
    // Fatal on purpose, as the next line dereferences the parsed error.
    ASSERT_TRUE(error) << out.err;
    EXPECT_TRUE(json_str(*error, "error").starts_with(r.error)) << out.err;
  }
}

TEST_F(DesignService, ThePaletteReferenceIsOneDocumentRegeneratedInPlace) {
  // Gives the palette tool a scheme to include; its content is looked for in the finished document
  // below.
  ASSERT_EQ(to_design("member", "POST", "color-schemes", Json{{"name", "Palette"}, {"content", "--fg: #fff"}}).status,
            201);
  Env env = design->env();
  env["DESIGN_SERVICE_URL"] = design->base_url();
  env["KAV_PAT"] = token.at("member");
  std::vector<std::string> lines;
  // Two runs with the same settings: the first creates the document, and the second must find it
  // again and update it.
  for (int run = 1; run <= 2; ++run) {
    auto r = run_bin("kav-design-palette-doc", {"--project=app"}, env, design->data_dir().string());
    ASSERT_EQ(r.code, 0) << r.err;
    lines.push_back(r.out);
  }
  Json reference;
  for (const auto& d : planning_docs())
    if (d["doc_type"] == "color-palette-reference") reference = d;
  // If no document has this type, reference is still null, and the reads below would have nothing
  // to work on.
  ASSERT_TRUE(reference.is_object());
  EXPECT_EQ(reference["library_category"], "platform");
  const std::string id = reference["id"].dump();
  // Both lines must carry the same document id while the version goes from 1 to 2. A tool that
  // made a new document on each run would fail on the second line.
  EXPECT_TRUE(lines[0].starts_with("Wrote 'Color Palette Reference' (doc id " + id + ", version 1), ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Wrote 'Color Palette Reference' (doc id " + id + ", version 2), ")) << lines[1];
  const std::string content = planning_doc(reference["id"]).json["content"];
  // The scheme's name becomes a heading and its content a fenced block, with these exact blank
  // lines.
  EXPECT_NE(content.find("## Palette\n\n```\n--fg: #fff\n```\n"), std::string::npos) << content;

  env["KAV_PAT"] = "kav_pat_" + std::string(64, '0');  // refused at once, so no retries
  auto down = run_bin("kav-design-palette-doc", {"--project=app"}, env, design->data_dir().string());
  EXPECT_EQ(down.code, 1);
  // The message names the kav command that failed, here the listing, so the tool stops at that
  // step instead of writing a reference without schemes.
  EXPECT_TRUE(down.err.starts_with("kav list-color-schemes --project=app failed: ")) << down.err;
}

}  // namespace
}  // namespace kav::test
