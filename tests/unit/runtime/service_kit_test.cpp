// The kit's request pipeline: declared body and query fields, the
// routing-first form a framework-style service uses, that a classic service
// still answers as before, and what the listener does with bodiless writes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/net.hpp"
#include "runtime/profile.hpp"
#include "runtime/server.hpp"
#include "support/support.hpp"

namespace kav::http {
namespace {

// Hands Request values straight to a Service and checks the status and body that come back; only
// the listener tests also start a real socket listener. One route table uses a handler that
// returns the body and query values it was given, the other mostly one that counts its runs, so a
// test can tell both what reached a handler and whether it was reached. Where fixed_caller is the
// authenticator, the caller is the global g_claims, so a test must set it before the request. A
// change of DEPLOY_PROFILE is followed by reset_profile_for_tests() before the next request.
Result<Json> echo(Call& c) { return Json{{"body", c.req.json}, {"query", c.req.query_values}}; }

// A column with no type is checked as a string. Fields are optional unless marked required, and an
// optional field also accepts null, while title refuses both absence and null. Limits are
// inclusive: count may be 10, and 11 is refused.
constexpr Column BODY[] = {
    {.name = "title", .required = true, .nullable = false, .max_length = 5},
    {.name = "count", .type = ColType::integer, .min = 0, .max = 10},
    {.name = "ratio", .type = ColType::number},
    {.name = "done", .type = ColType::boolean},
    {.name = "kind", .choices = "a|b|c"},
    {.name = "tags", .type = ColType::array},
};
// Query values arrive as text and are converted by the declared type, so limit=25 reaches the
// handler as the number 25.
constexpr Column QUERY[] = {{.name = "limit", .type = ColType::integer, .min = 1, .max = 100}};

// Two inserts of one unique name: the second fails inside SQLite.
Result<Json> collide(Call&) {
  // The database lives in memory for this one call, so the table is always new and a repeated
  // request meets the same collision.
  Db db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE t (name TEXT UNIQUE)");
  db.exec("INSERT INTO t VALUES ('a')");
  // This failure leaves the handler before its return, so the 409 the test expects is made by the
  // service and not here.
  db.exec("INSERT INTO t VALUES ('a')");
  return Json::object();
}

// "/items" is registered for POST and GET only, which is what makes a DELETE on it a 405 and not a
// 404. "/plain" shares the echo handler but declares no fields, so it shows what happens to a body
// without field checks.
constexpr Route ROUTES[] = {
    Route{"POST", "/items", echo, MinRole::member}.declares(BODY),
    {"POST", "/plain", echo, MinRole::member},
    {"POST", "/collide", collide, MinRole::member},
    Route{"GET", "/items", echo, MinRole::viewer}.declares({}, QUERY),
    {"GET", "/items/{id:int}", echo, MinRole::viewer},
};

// The caller is whoever the test says, without any header.
std::optional<Json> g_claims;
// An empty result lets the request go on with req.claims filled in; a Response ends it there. With
// no g_claims set the caller gets a 401.
std::optional<Response> fixed_caller(Request& req) {
  if (!g_claims) return json_reply(Json{{"detail", "who are you"}}, 401);
  req.claims = g_claims;
  return std::nullopt;
}

// These switches are what sets this service apart from the classic one tested below. Errors go
// under "detail" instead of "error", an unknown path is answered before the caller is looked at,
// and a bad {id:int} gives a 422 list instead of a plain 400.
ServiceConfig framework_style() {
  ServiceConfig c;
  c.name = "kit-test";
  c.error_key = "detail";
  c.method_not_allowed = true;
  c.route_before_auth = true;
  c.path_errors_as_detail = true;
  c.authenticate = fixed_caller;
  return c;
}

// The member order matters: env is constructed before svc and destroyed after it, so the service
// never exists without these variables.
class Kit : public ::testing::Test {
 protected:
  test::EnvGuard env{{{"DEPLOY_PROFILE", "saas"}, {"INTERNAL_SERVICE_KEY", "kit-key"}}};
  Service svc{framework_style(), ROUTES};
  // Runs after the members are built, so the profile is reset with the saas setting already in
  // place. Every test starts as a member and may replace g_claims.
  void SetUp() override {
    reset_profile_for_tests();
    g_claims = Json{{"sub", "3"}, {"role", "member"}};
  }
  // Calls handle() directly, with no listener and no headers. The target carries its query string,
  // as in "/items?limit=25".
  Response send(std::string method, std::string target, std::string body = "") {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    return svc.handle(req);
  }
};

TEST_F(Kit, DeclaredBodyFieldsAreCheckedTogether) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    Json detail_or_body;  // the 422 detail list, or the echoed body
  };
  // Builds an entry without "ctx". Refusals that carry a limit or a list of choices have that
  // extra member, so those cases are written out whole.
  auto err = [](const char* field, const char* type, const char* msg) {
    return Json{{"type", type}, {"loc", Json::array({"body", field})}, {"msg", msg}};
  };
  // Detail lists are compared as arrays, so the order of the errors counts; it follows the columns
  // of BODY. Text is converted where it fits the type ("7" becomes 7, "yes" becomes true), but a
  // number is not turned into a string, so a title of 5 is refused. The undeclared "extra" is
  // passed through to the handler.
  const Case cases[] = {
      {"valid, with integral and text numbers normalised",
       R"({"title": "abc", "count": "7", "ratio": 2, "done": "yes", "kind": "b", "extra": 1})", 200,
       Json{{"title", "abc"}, {"count", 7}, {"ratio", 2}, {"done", true}, {"kind", "b"}, {"extra", 1}}},
      {"optional fields may be null", R"({"title": "x", "count": null, "kind": null})", 200,
       Json{{"title", "x"}, {"count", nullptr}, {"kind", nullptr}}},
      {"wrong types, each named", R"({"title": 5, "count": "seven", "done": "maybe", "tags": "x"})", 422,
       Json::array({err("title", "string_type", "Input should be a valid string"),
                    err("count", "int_parsing", "Input should be a valid integer, unable to parse string as an integer"),
                    err("done", "bool_parsing", "Input should be a valid boolean, unable to interpret input"),
                    err("tags", "list_type", "Input should be a valid list")})},
      {"missing required field", R"({"count": 1})", 422,
       Json::array({err("title", "missing", "Field required")})},
      {"null for a required field", R"({"title": null})", 422,
       Json::array({err("title", "string_type", "Input should be a valid string")})},
      {"limits", R"({"title": "toolong", "count": 11, "kind": "z"})", 422,
       Json::array({{{"type", "string_too_long"}, {"loc", {"body", "title"}}, {"msg", "String should have at most 5 characters"},
                     {"ctx", {{"max_length", 5}}}},
                    {{"type", "less_than_equal"}, {"loc", {"body", "count"}}, {"msg", "Input should be less than or equal to 10"},
                     {"ctx", {{"le", 10}}}},
                    {{"type", "enum"}, {"loc", {"body", "kind"}}, {"msg", "Input should be 'a', 'b' or 'c'"},
                     {"ctx", {{"expected", "'a', 'b' or 'c'"}}}}})},
      {"fraction for an integer", R"({"title": "a", "count": 1.5})", 422,
       Json::array({err("count", "int_from_float", "Input should be a valid integer, got a number with a fractional part")})},
      {"no body at all", "", 422, Json::array({{{"type", "missing"}, {"loc", {"body"}}, {"msg", "Field required"}}})},
      {"not JSON", "{nope", 422, Json::array({{{"type", "json_invalid"}, {"loc", {"body"}}, {"msg", "JSON decode error"}}})},
      {"not an object", "[1]", 422,
       Json::array({{{"type", "model_attributes_type"}, {"loc", {"body"}},
                     {"msg", "Input should be a valid dictionary or object to extract fields from"}}})},
  };
  for (const auto& c : cases) {
    auto res = send("POST", "/items", c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    auto reply = *parse_json(res.body);
    // The expected status picks the member to compare. If the service answered the other way, the
    // member is absent and reads as null, so the case fails with its name instead of throwing.
    EXPECT_EQ(c.status == 200 ? reply["body"] : reply["detail"], c.detail_or_body) << c.name;
  }
}

TEST_F(Kit, DeclaredQueryFieldsAreTyped) {
  // The whole query object is compared, so this also shows that the undeclared "other" is left
  // out, unlike an undeclared body field.
  auto ok = send("GET", "/items?limit=25&other=x");
  EXPECT_EQ(parse_json(ok.body)->at("query"), Json({{"limit", 25}}));
  auto over = send("GET", "/items?limit=500");
  EXPECT_EQ(over.status, 422);
  EXPECT_EQ(parse_json(over.body)->at("detail")[0]["loc"], Json::array({"query", "limit"}));
}

TEST_F(Kit, RoutingComesBeforeTheCredential) {
  // Without claims fixed_caller answers 401 to everything it is asked about, so a 404 or 405 can
  // only have been decided before it ran.
  g_claims.reset();  // no caller at all
  struct Case {
    const char* method;
    const char* target;
    int status;
    Json body;
  };
  const Case cases[] = {
      {"GET", "/nowhere", 404, {{"detail", "Not Found"}}},
      {"DELETE", "/items", 405, {{"detail", "Method Not Allowed"}}},
      {"GET", "/items", 401, {{"detail", "who are you"}}},
  };
  for (const auto& c : cases) {
    auto res = send(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(*parse_json(res.body), c.body) << c.target;
  }
  g_claims = Json{{"sub", "3"}, {"role", "member"}};
  auto bad_id = send("GET", "/items/abc");
  EXPECT_EQ(bad_id.status, 422);
  EXPECT_EQ(parse_json(bad_id.body)->at("detail")[0]["loc"], Json::array({"path", "id"}));
  // A viewer ranks below the member role that POST /items asks for. The body is a valid one, so
  // the refusal can only come from the role.
  g_claims = Json{{"sub", "3"}, {"role", "viewer"}};
  auto refused = send("POST", "/items", R"({"title": "a"})");
  EXPECT_EQ(refused.status, 403);
  // The raw text is compared here, so the space after the colon is part of what is checked.
  EXPECT_EQ(refused.body, R"({"detail": "Role 'member' or higher required"})");
}

TEST_F(Kit, ClassicServiceKeepsItsOrderAndForms) {
  // Only the name is set, so every switch keeps its default and fixed_caller is not installed. The
  // claims from SetUp therefore have no effect on this service, and the caller has to be proved by
  // a header.
  ServiceConfig classic;
  classic.name = "kit-classic";
  Service plain(classic, ROUTES);
  Request unknown;
  unknown.method = "GET";
  unknown.target = "/nowhere";
  auto res = plain.handle(unknown);
  EXPECT_EQ(res.status, 401);  // the credential is checked before routing
  EXPECT_EQ(res.body, R"({"error": "Authorization header with Bearer token required"})");

  Request bad_id;
  bad_id.method = "GET";
  bad_id.target = "/items/abc";
  // Matches the INTERNAL_SERVICE_KEY that the fixture puts in the environment. Without it the
  // request would end at the 401 above and never get as far as the bad id.
  bad_id.headers = {{"X-Internal-Key", "kit-key"}};
  res = plain.handle(bad_id);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error": "invalid id"})");
}

// `curl -X POST url` sends neither Content-Length nor a chunked body: the
// request has an empty body and is answered at once, and the connection stays
// usable for the next request.
TEST_F(Kit, WriteWithoutLengthHasAnEmptyBody) {
  // Port 0 lets the system choose a free port; the return value is the port really in use.
  const int port = svc.start_background("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  std::string error;
  const int fd = tcp_connect("127.0.0.1", port, 2000, error);
  ASSERT_GE(fd, 0) << error;
  // The connection stays open after a reply, so there is no end of stream to read up to. The loop
  // stops once it sees `last`, which must be the tail of the expected JSON: "}]}" closes an error
  // list, "}}" closes the echoed query object. A closed connection or a failed read ends it too.
  auto exchange = [fd](const std::string& request, std::string_view last) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string got;
    char buf[4096];
    while (got.find(last) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  // Both requests use the same socket. Had the server waited for a body, it could have taken the
  // second request's bytes for it, and the second reply would not be a 200.
  const auto bodiless = exchange("POST /items HTTP/1.1\r\nHost: t\r\n\r\n", "}]}");
  const auto next = exchange("GET /items?limit=2 HTTP/1.1\r\nHost: t\r\n\r\n", "}}");
  ::close(fd);
  svc.stop();
  // The body is missing, as with an empty one; not the library's "Bad Request" after its read time-out.
  EXPECT_EQ(bodiless.rfind("HTTP/1.1 422", 0), 0u) << bodiless;
  EXPECT_NE(bodiless.find(R"("loc": ["body"], "msg": "Field required")"), std::string::npos) << bodiless;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << next;
}

// A body nested past the limit is refused before anything walks it, on a
// declared-body route and on a plain one alike; the service goes on serving.
TEST_F(Kit, DeeplyNestedBodiesAreRefusedUpFront) {
  // The object around the brackets adds one more level. At this depth a recursive walk could
  // exhaust the stack, so the refusal has to come before any such walk.
  const std::string deep = R"({"title": "t", "deep": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const char* target : {"/items", "/plain"}) {
    auto res = send("POST", target, deep);
    EXPECT_EQ(res.status, 400) << target;
    EXPECT_EQ(res.body, R"({"detail": "request body nests deeper than 512 levels"})") << target;
  }
  // 500 arrays inside one object make 501 levels, just under the limit of 512. "tags" is a
  // declared list, so the body passes the field checks as well.
  const std::string fine = R"({"title": "t", "tags": )" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(send("POST", "/items", fine).status, 200);
  EXPECT_EQ(send("GET", "/items").status, 200);
}

TEST_F(Kit, AWriteThatCollidesWithAUniqueRowIsAConflict) {
  auto res = send("POST", "/collide");
  EXPECT_EQ(res.status, 409);
  // The expected text contains )" after t.name, which would end an ordinary raw string early;
  // hence the x delimiter.
  EXPECT_EQ(res.body, R"x({"detail": "conflicts with an existing row (same t.name)"})x");
}

TEST_F(Kit, ASecondListenerOnATakenPortFails) {
  const int port = svc.start_background("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  Service second(framework_style(), ROUTES);
  // A port that cannot be bound is reported as -1, not thrown.
  EXPECT_EQ(second.start_background("127.0.0.1", port), -1);
  // This goes through handle() and not the socket, so it shows that the first Service object still
  // answers after the failed start.
  EXPECT_EQ(send("GET", "/items").status, 200);
  svc.stop();
}

// Captures by kind: what matches, what it decodes to, and what is refused.
TEST(Router, CapturesByKind) {
  // The handlers are null because the test only matches targets and never calls a route.
  static constexpr Route TABLE[] = {
      {"GET", "/n/{n:digits}", nullptr},
      {"GET", "/i/{id:int}", nullptr},
      {"GET", "/p/{name}", nullptr},
      {"GET", "/d/{rest:path}", nullptr},
  };
  const Router router(TABLE);
  struct Case {
    const char* target;
    const char* value;  // the decoded capture, or nullptr for no match
    const char* bad_param = "";
  };
  // The kinds differ in how they refuse. A bad {n:digits} is simply no match, while a bad {id:int}
  // also names its parameter, so the service can answer "invalid id" instead of not found. A plain
  // capture stops at a slash, whereas {rest:path} runs across them. Decoding happens after the
  // split, and an int value is normalised, "+7" becoming "7".
  const Case cases[] = {
      {"/n/42", "42"},
      {"/n/-1", nullptr},
      {"/n/99999999999999999999", nullptr},  // past 64 bits names nothing
      {"/i/+7", "7"},
      {"/i/7x", nullptr, "id"},
      {"/i/99999999999999999999", nullptr, "id"},
      {"/p/a%2Fb", "a/b"},  // an encoded slash stays inside its segment
      {"/p/a/b", nullptr},
      {"/d/a/b%20c", "a/b c"},
  };
  for (const auto& c : cases) {
    const auto m = router.match("GET", c.target);
    if (c.value) {
      // Stops the test here on a failed match, since the next line needs a captured parameter to
      // read.
      ASSERT_NE(m.route, nullptr) << c.target;
      EXPECT_EQ(m.params.at(0).second, c.value) << c.target;
    } else {
      EXPECT_EQ(m.route, nullptr) << c.target;
      EXPECT_EQ(m.bad_param, c.bad_param) << c.target;
    }
  }
}

// ---- the tenant gate ----

// Projects and rows of a small hosted installation: "a" and "b" belong to
// tenants 1 and 2, "open" to none; "ghost" is unknown and "down" cannot be asked.
ProjectTenant fixed_tenants(Call&, const std::string& project) {
  if (project == "a") return {ProjectTenant::State::found, 1, ""};
  if (project == "b") return {ProjectTenant::State::found, 2, ""};
  // Found with a null tenant is a project open to every caller, which is different from the
  // unknown state at the end of this function.
  if (project == "open") return {ProjectTenant::State::found, nullptr, ""};
  if (project == "down") return {ProjectTenant::State::unavailable, nullptr, "core service unavailable"};
  return {ProjectTenant::State::unknown, nullptr, ""};
}
// Item n belongs to project "a" when odd, "b" when even; 0 does not exist.
std::optional<std::string> item_owner(Call& c) {
  const int64_t n = c.int_param("n");
  // No owner means the gate has nothing to refuse, so the request goes on to the handler; GET
  // /items/0 is therefore a 200 in these tests.
  if (n == 0) return std::nullopt;
  return n % 2 ? "a" : "b";
}
// Set back to 0 before each case; it shows whether a request got past the gate, which the status
// alone would not prove.
int g_handled = 0;
Result<Json> handled(Call& c) {
  ++g_handled;
  return Json{{"project", c.project()}};
}
// Offers the two tenants and "no tenant" in turn and returns those the caller may see, so the
// reply is the caller's view as a list.
Result<Json> list_visible(Call& c) {
  Json out = Json::array();
  for (const Json tenant : {Json(1), Json(2), Json(nullptr)})
    if (c.can_see_tenant(tenant)) out.push_back(tenant);
  return out;
}

// A project can be named in the query, the body or the path, and the plain routes rely on that.
// The item routes name only a row, so they need item_owner to find its project. The {n} in the
// refusal text is filled from the capture: /items/4 gives "item not found: 4".
constexpr Route GATED[] = {
    {"GET", "/things", handled},
    {"POST", "/things", handled},
    {"GET", "/visible", list_visible},
    Route{"GET", "/items/{n:int}", handled}.owned_by(item_owner, "item not found: {n}"),
    Route{"PATCH", "/items/{n:int}", handled}.owned_by(item_owner, "item not found: {n}"),
    {"GET", "/projects/{project}/things", handled},
};

ServiceConfig gated_service() {
  ServiceConfig c;
  c.name = "kit-gated";
  c.tenant_gate = true;
  c.project_tenant = fixed_tenants;
  c.authenticate = fixed_caller;
  return c;
}

TEST(TenantGate, AdmitsOnlyTheCallersTenants) {
  test::EnvGuard env{{{"DEPLOY_PROFILE", "saas"}}};
  reset_profile_for_tests();
  Service svc(gated_service(), GATED);
  // The tenant a caller may reach is active_tenant_id. The two privileged callers below have none,
  // or null, and are let through by their other claims.
  const Json member_a{{"sub", "5"}, {"role", "member"}, {"active_tenant_id", 1}};
  const Json member_b{{"sub", "6"}, {"role", "member"}, {"active_tenant_id", 2}};
  const Json service_key{{"sub", "0"}, {"role", "super_admin"}, {"internal", true}};
  const Json super_admin{{"sub", "7"}, {"role", "super_admin"}, {"active_tenant_id", nullptr}};
  // The refusal repeats the request's target and names the tenant that owns the project, 2 for
  // "b".
  const Json mismatch_b = {{"error", "tenant_mismatch"}, {"resource_url", "/things?project=b"}, {"required_tenant_id", 2}};
  struct Case {
    const char* name;
    Json claims;
    const char* method;
    const char* target;
    std::string body;
    int status;
    Json reply;  // null: not compared
  };
  // Naming a foreign project is a 403, but on a route addressed by row id the answer is the same
  // 404 text as for a missing row, even when a foreign project is named alongside an own row. When
  // several projects are named, one foreign project is enough to refuse the request.
  const Case cases[] = {
      {"own project by query", member_a, "GET", "/things?project=a", "", 200, {{"project", "a"}}},
      {"other tenant by query", member_a, "GET", "/things?project=b", "", 403, mismatch_b},
      {"other tenant by body", member_a, "POST", "/things", R"({"project_name": "b"})", 403, nullptr},
      {"other tenant by path", member_a, "GET", "/projects/b/things", "", 403, nullptr},
      {"one foreign among several", member_a, "GET", "/things?project=a&project_name=b", "", 403, nullptr},
      {"a project without tenant is open", member_b, "GET", "/things?project=open", "", 200, nullptr},
      {"an unknown project is refused", member_a, "GET", "/things?project=ghost", "", 404,
       {{"error", "project not found: ghost"}}},
      {"an unanswerable project is refused", member_a, "GET", "/things?project=down", "", 503, nullptr},
      {"own row by id", member_a, "GET", "/items/3", "", 200, nullptr},
      {"foreign row reads as missing", member_a, "GET", "/items/4", "", 404, {{"error", "item not found: 4"}}},
      {"foreign row is not written", member_a, "PATCH", "/items/4", "{}", 404, {{"error", "item not found: 4"}}},
      {"by id, a named foreign project also reads as missing", member_a, "GET", "/items/3?project=b", "", 404,
       {{"error", "item not found: 3"}}},
      {"a missing row is the handler's to answer", member_a, "GET", "/items/0", "", 200, nullptr},
      {"the service key is not gated", service_key, "GET", "/things?project=b", "", 200, nullptr},
      {"nor is super_admin", super_admin, "GET", "/items/4", "", 200, nullptr},
      {"nor a request naming no project", member_b, "GET", "/things", "", 200, nullptr},
  };
  for (const auto& c : cases) {
    g_claims = c.claims;
    g_handled = 0;
    Request req;
    req.method = c.method;
    req.target = c.target;
    req.body = c.body;
    auto res = svc.handle(req);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    // An unreadable reply gives an empty optional, which is unequal to any JSON value, so it fails
    // here without being dereferenced.
    if (!c.reply.is_null()) EXPECT_EQ(parse_json(res.body), c.reply) << c.name;
    EXPECT_EQ(g_handled, res.status == 200 ? 1 : 0) << c.name << ": a refused request reached its handler";
  }

  // Lists across projects keep the caller's tenants and the rows of none.
  auto visible = [&](const Json& claims) {
    g_claims = claims;
    Request req;
    req.method = "GET";
    req.target = "/visible";
    return *parse_json(svc.handle(req).body);
  };
  // The caller's own tenant and the rows without one remain; tenant 2 is dropped.
  EXPECT_EQ(visible(member_a), Json({1, nullptr}));
  EXPECT_EQ(visible(service_key), Json({1, 2, nullptr}));

  // The desktop profile has one user and no tenant checks.
  env.set("DEPLOY_PROFILE", "desktop");
  reset_profile_for_tests();
  g_claims = member_a;
  Request req;
  req.method = "GET";
  // Item 4 belongs to tenant 2 and was a 404 for this same caller under the saas profile.
  req.target = "/items/4";
  EXPECT_EQ(svc.handle(req).status, 200);
  // Keeps the desktop choice from carrying over into a later test.
  reset_profile_for_tests();
}

}  // namespace
}  // namespace kav::http
