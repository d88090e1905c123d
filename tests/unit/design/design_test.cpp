// Colour schemes and flow diagrams over a real design.db, with Planning's
// documents stood in by an in-memory store that can be told to fail.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "design/db/design_db.hpp"
#include "design/registry.hpp"
#include "design/tools/palette_doc.hpp"
#include "support/support.hpp"

namespace kav::design {
namespace {

// Keeps documents in a map, so a test can inspect or remove them directly. With planning_down set,
// create, update and remove fail before they touch the map, while content still answers. A
// document of another project is reported exactly like a missing one.
class FakeDocs : public DocStore {
 public:
  std::map<int64_t, Json> docs;  // id -> {"project", "doc_type", "name", "content", "content_type"}
  bool planning_down = false;
  std::function<void()> after_create;  // runs once the document exists (a racing writer)

  std::expected<int64_t, std::string> create(const std::string& project, const Json& doc) override {
    if (planning_down) return std::unexpected(std::string("planning service unavailable: refused"));
    Json stored = doc;
    stored["project"] = project;
    // Ids start at 1 because next_ is raised before use, so 0 does not name a document.
    docs[++next_] = stored;
    // Called after the document is stored and before its id is returned, which is the gap in which
    // another writer could take the name.
    if (after_create) after_create();
    return next_;
  }
  std::expected<std::string, std::string> content(const std::string& project, int64_t id) override {
    auto d = find(project, id);
    if (!d) return std::unexpected(std::string("custom doc not found"));
    return (*d)["content"].get<std::string>();
  }
  std::expected<void, std::string> update(const std::string& project, int64_t id, const Json& fields) override {
    if (planning_down) return std::unexpected(std::string("planning service unavailable: refused"));
    auto d = find(project, id);
    if (!d) return std::unexpected(std::string("custom doc not found"));
    // Merges by key: fields that are not in the patch keep their value.
    d->update(fields);
    return {};
  }
  std::expected<void, std::string> remove(const std::string& project, int64_t id) override {
    if (planning_down) return std::unexpected(std::string("planning service unavailable: refused"));
    if (!find(project, id)) return std::unexpected(std::string("custom doc not found"));
    docs.erase(id);
    return {};
  }
  // Counted before the attempt and with the result dropped, so discarded tells how often a
  // clean-up was asked for, not how often it worked.
  void discard(const std::string& project, int64_t id) override {
    ++discarded;
    (void)remove(project, id);
  }
  int discarded = 0;

 private:
  // The pointer leads into docs and is good until that entry is erased.
  Json* find(const std::string& project, int64_t id) {
    auto it = docs.find(id);
    return it == docs.end() || it->second["project"] != project ? nullptr : &it->second;
  }
  int64_t next_ = 0;
};

class Design : public ::testing::Test {
 protected:
  // tmp has to be declared before db: the database is opened inside it, and members are destroyed
  // in reverse order, so the connection goes before the folder.
  test::TempDir tmp;
  DbPtr db = get_design_connection(tmp / "design.db");
  FakeDocs docs;

  // Unwraps a reply that has to succeed. On failure the error body is printed and a null Json
  // returned, so the test is marked as failed but not stopped here.
  Json made(const Result<Json>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().body.dump());
    return r ? *r : Json();
  }
  int64_t scheme(const std::string& name, const Json& content, const std::string& project = "app") {
    return made(create_color_scheme(*db, docs, project, Json{{"name", name}, {"content", content}}))["id"];
  }
  int64_t rows(const char* table) {
    // The table name is joined into the text because SQL parameters cannot stand for names; pass
    // fixed names.
    return query_value(*db, "SELECT COUNT(*) FROM " + std::string(table)).get<int64_t>();
  }
};

TEST_F(Design, AColourSchemeLivesInBothPlacesUntilDeleted) {
  // The blanks around the name show that it is stored trimmed, in the row and in the document
  // alike.
  auto created = made(create_color_scheme(*db, docs, "app", Json{{"name", "  Dark  "}, {"content", "--bg: #000"}}));
  ASSERT_EQ(docs.docs.size(), 1u);
  // Both names refer into the map, so neither may be used once the scheme and its document are
  // deleted below.
  const auto& [doc_id, doc] = *docs.docs.begin();
  EXPECT_EQ(created, Json({{"ok", true}, {"id", created["id"]}, {"custom_doc_id", doc_id}}));
  EXPECT_TRUE(std::regex_match(doc["doc_type"].get<std::string>(), std::regex("design-color-scheme-[0-9a-f]{32}")));
  EXPECT_EQ(doc["name"], "Dark");
  EXPECT_EQ(doc["content_type"], "text");
  const int64_t id = created["id"];

  auto read = made(get_color_scheme(*db, docs, "app", id));
  EXPECT_EQ(read["project_name"], "app");
  EXPECT_EQ(read["name"], "Dark");
  EXPECT_EQ(read["content"], "--bg: #000");
  EXPECT_TRUE(std::regex_match(read["created_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // Another project does not see it.
  EXPECT_EQ(get_color_scheme(*db, docs, "other", id).error().status, 404);

  EXPECT_EQ(made(update_color_scheme(*db, docs, "app", id, Json{{"name", "Night"}, {"content", "--bg: #111"}})),
            Json({{"ok", true}, {"id", id}}));
  // One update reaches both stores: name and content in the document, and the name also in the
  // local row.
  EXPECT_EQ(docs.docs[doc_id]["name"], "Night");
  EXPECT_EQ(docs.docs[doc_id]["content"], "--bg: #111");
  EXPECT_EQ(list_color_schemes(*db, "app")[0]["name"], "Night");

  EXPECT_EQ(made(delete_color_scheme(*db, docs, "app", id)),
            Json({{"ok", true}, {"deleted", id}, {"doc_deleted", true}}));
  EXPECT_TRUE(docs.docs.empty());
  EXPECT_EQ(rows("color_schemes"), 0);
}

TEST_F(Design, ColourSchemeContentOfAnyKindIsKeptAsText) {
  // 0 and the empty string are real values and must not be mistaken for missing content; null is
  // refused in the next test. Objects and arrays become compact JSON text.
  const std::pair<Json, std::string> cases[] = {
      {0, "0"}, {"", ""}, {true, "true"}, {Json{{"bg", "#000"}}, R"({"bg":"#000"})"}, {Json::array({1, 2}), "[1,2]"}};
  int n = 0;
  for (const auto& [content, text] : cases) {
    const int64_t id = scheme("s" + std::to_string(n++), content);
    EXPECT_EQ(made(get_color_scheme(*db, docs, "app", id))["content"], text) << content.dump();
  }
}

TEST_F(Design, BadInputIsRefusedAndTouchesNothing) {
  const int64_t scheme_id = scheme("Kept", "x");
  const int64_t diagram_id =
      made(create_flow_diagram(*db, docs, "app", Json{{"name", "Flow"}, {"diagram_type", "state"}}))["id"];
  // Taken after the two good entries are in place and compared again at the end, which shows that
  // the refusals changed neither rows nor documents.
  const Json schemes_before = list_color_schemes(*db, "app"), diagrams_before = list_flow_diagrams(*db, "app");
  const Json docs_before = Json(docs.docs);
  const std::string bad_type = "diagram_type must be one of: flowchart, sequence, state, er, other";
  using Op = std::function<Result<Json>()>;
  // The operations are stored as functions so that they run in the loop, after the snapshots were
  // taken. They capture by reference, which holds because the table and the captured variables
  // live in the same test body.
  const struct {
    const char* what;
    Op op;
    int status;
    std::string message;
  } cases[] = {
      {"scheme without name",
       [&] {
         return create_color_scheme(*db, docs, "app", Json{{"content", "x"}});
       },
       400, "name is required"},
      {"scheme with blank name",
       [&] {
         return create_color_scheme(*db, docs, "app", Json{{"name", " "}, {"content", "x"}});
       },
       400, "name is required"},
      {"scheme without content",
       [&] {
         return create_color_scheme(*db, docs, "app", Json{{"name", "n"}});
       },
       400, "content is required"},
      {"scheme with null content",
       [&] {
         // An explicit null counts as no content at all.
         return create_color_scheme(*db, docs, "app", Json{{"name", "n"}, {"content", nullptr}});
       },
       400, "content is required"},
      {"scheme update of nothing", [&] { return update_color_scheme(*db, docs, "app", scheme_id, Json::object()); },
       400, "no updatable fields provided"},
      {"scheme renamed blank",
       [&] {
         // An update may leave the name out but not blank it, hence a message different from the
         // one on creation.
         return update_color_scheme(*db, docs, "app", scheme_id, Json{{"name", ""}});
       },
       400, "name must not be empty"},
      {"scheme missing",
       [&] {
         return update_color_scheme(*db, docs, "app", 999, Json{{"name", "x"}});
       },
       404, "color scheme not found"},
      {"scheme of another project", [&] { return delete_color_scheme(*db, docs, "other", scheme_id); }, 404,
       "color scheme not found"},
      {"diagram without name",
       [&] {
         return create_flow_diagram(*db, docs, "app", Json{{"content", "x"}});
       },
       400, "name is required"},
      {"diagram of unknown type",
       [&] {
         return create_flow_diagram(*db, docs, "app", Json{{"name", "n"}, {"diagram_type", "gantt"}});
       },
       400, bad_type},
      {"diagram with content not text",
       [&] {
         // Diagrams are stricter than schemes here: a number is refused and not turned into text.
         return create_flow_diagram(*db, docs, "app", Json{{"name", "n"}, {"content", 5}});
       },
       400, "content must be a string"},
      {"diagram retyped unknown",
       [&] {
         return update_flow_diagram(*db, docs, "app", diagram_id, Json{{"diagram_type", "gantt"}});
       },
       400, bad_type},
      {"diagram update of nothing",
       [&] {
         // description is not among the fields that can be updated, so this patch amounts to an
         // empty one.
         return update_flow_diagram(*db, docs, "app", diagram_id, Json{{"description", "d"}});
       },
       400, "no updatable fields provided"},
      {"diagram missing", [&] { return get_flow_diagram(*db, docs, "app", 999); }, 404, "diagram not found"},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    // Stops at a wrongly accepted call, since r.error() may be read just when r holds no value.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().status, c.status) << c.what;
    EXPECT_EQ(error_message(r.error()), c.message) << c.what;
  }
  EXPECT_EQ(list_color_schemes(*db, "app"), schemes_before);
  EXPECT_EQ(list_flow_diagrams(*db, "app"), diagrams_before);
  EXPECT_EQ(Json(docs.docs), docs_before);
}

TEST_F(Design, ADuplicateSchemeNameLeavesNoDocumentBehind) {
  scheme("Dark", "x");
  const int64_t light = scheme("Light", "y");
  scheme("Dark", "x", "other");  // names are per project
  ASSERT_EQ(docs.docs.size(), 3u);

  auto again = create_color_scheme(*db, docs, "app", Json{{"name", "Dark"}, {"content", "z"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 409);
  EXPECT_EQ(docs.docs.size(), 3u);
  // The patch carries new content as well. It has to fail as a whole, so the next read still gives
  // y.
  auto renamed = update_color_scheme(*db, docs, "app", light, Json{{"name", "Dark"}, {"content", "changed"}});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().status, 409);
  EXPECT_EQ(made(get_color_scheme(*db, docs, "app", light))["content"], "y");

  // A writer that stores the same name while the document is being made:
  // the row fails on the unique index and its document is removed again.
  docs.after_create = [&] {
    // Written straight to the table, past the registry's own handling of names. Document id 0
    // belongs to no document, so the fake store is not involved.
    exec_sql(*db,
             "INSERT INTO color_schemes (project_name, custom_doc_id, name, created_at, updated_at) "
             "VALUES ('app', 0, 'Racy', 'x', 'x')");
  };
  auto raced = create_color_scheme(*db, docs, "app", Json{{"name", "Racy"}, {"content", "z"}});
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().status, 409);
  // Three documents, then a fourth made and removed again. The single discard also shows that the
  // plain duplicate further up asked for no such clean-up.
  EXPECT_EQ(docs.docs.size(), 3u);
  EXPECT_EQ(docs.discarded, 1);
}

TEST_F(Design, PlanningFailuresLeaveTheRegistryAsItWas) {
  const int64_t id = scheme("Dark", "x");
  const int64_t doc_id = docs.docs.begin()->first;
  docs.planning_down = true;

  auto created = create_color_scheme(*db, docs, "app", Json{{"name", "Light"}, {"content", "y"}});
  ASSERT_FALSE(created);
  // 502 says that the service behind this one failed, in contrast to 400 and 409 for requests that
  // cannot be accepted.
  EXPECT_EQ(created.error().status, 502);
  EXPECT_EQ(error_message(created.error()), "failed to create backing doc: planning service unavailable: refused");
  // The document is made first and the row after it, so a failed creation leaves no row to undo.
  EXPECT_EQ(rows("color_schemes"), 1);

  auto updated = update_color_scheme(*db, docs, "app", id, Json{{"name", "Night"}});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().status, 502);
  EXPECT_EQ(error_message(updated.error()), "failed to update backing doc: planning service unavailable: refused");
  // The local name must not run ahead of the document, which could not be renamed.
  EXPECT_EQ(list_color_schemes(*db, "app")[0]["name"], "Dark");

  // The row goes even when its document cannot; the reply says so.
  EXPECT_EQ(made(delete_color_scheme(*db, docs, "app", id))["doc_deleted"], false);
  EXPECT_EQ(rows("color_schemes"), 0);
  EXPECT_TRUE(docs.docs.contains(doc_id));
}

TEST_F(Design, FlowDiagramsTakeDefaultsShareNamesAndChangeLocalFieldsAlone) {
  auto first = made(create_flow_diagram(*db, docs, "app", Json{{"name", "Login"}}));
  // A second Login is accepted: diagram names, unlike scheme names, need not be unique in a
  // project.
  made(create_flow_diagram(
      *db, docs, "app",
      Json{{"name", "Login"}, {"diagram_type", "sequence"}, {"format", "plantuml"}, {"content", "a -> b"}}));
  const Json listed = list_flow_diagrams(*db, "app");
  ASSERT_EQ(listed.size(), 2u);
  // The first diagram was created with a name alone, so its type and format are the defaults.
  EXPECT_EQ(listed[0]["diagram_type"], "flowchart");
  EXPECT_EQ(listed[0]["format"], "mermaid");
  EXPECT_EQ(listed[1]["diagram_type"], "sequence");
  const Json& doc = docs.docs[first["custom_doc_id"].get<int64_t>()];
  EXPECT_TRUE(std::regex_match(doc["doc_type"].get<std::string>(), std::regex("design-flow-diagram-[0-9a-f]{32}")));
  // Diagrams are stored as markdown, schemes as text. Content that was left out becomes an empty
  // string, not null.
  EXPECT_EQ(doc["content_type"], "markdown");
  EXPECT_EQ(doc["content"], "");

  // Local fields alone never reach Planning, so they change even while it is down.
  docs.planning_down = true;
  const int64_t id = first["id"];
  // diagram_type and format live in the row. Had this update called Planning, planning_down would
  // have turned it into a failure.
  made(update_flow_diagram(*db, docs, "app", id, Json{{"diagram_type", "er"}, {"format", "dot"}}));
  docs.planning_down = false;
  // Content lives in the document, so Planning has to be up again. The type and format set before
  // must survive this patch.
  made(update_flow_diagram(*db, docs, "app", id, Json{{"content", "graph TD; a-->b"}}));
  auto read = made(get_flow_diagram(*db, docs, "app", id));
  EXPECT_EQ(read["diagram_type"], "er");
  EXPECT_EQ(read["format"], "dot");
  EXPECT_EQ(read["content"], "graph TD; a-->b");

  // A document removed in Planning reads as empty content.
  docs.docs.erase(first["custom_doc_id"].get<int64_t>());
  // The row is still there, so the read succeeds instead of answering 404.
  EXPECT_EQ(made(get_flow_diagram(*db, docs, "app", id))["content"], "");
}

TEST(DesignDocTypes, ClassifiedByWhatTheyDescribe) {
  // The word design in a type does not decide by itself: infra-design is design, but
  // design-color-scheme-ab, shaped like the types given to schemes above, is unknown, as is the
  // empty string.
  const std::pair<const char*, const char*> cases[] = {{"sdlc-stack", "design"},
                                                       {"frontend-flow", "design"},
                                                       {"infra-design", "design"},
                                                       {"runbook", "planning"},
                                                       {"adr-001", "planning"},
                                                       {"refinement_prompt", "planning"},
                                                       {"cross_db", "planning"},
                                                       {"design-color-scheme-ab", "unknown"},
                                                       {"", "unknown"}};
  for (const auto& [type, kind] : cases) EXPECT_EQ(classify_doc_type(type), kind) << type;
}

TEST(PaletteDoc, RendersEverySchemeOrSaysThereIsNone) {
  const std::string head =
      "# Color Palette Reference\n\n_Generated by `services/design/generate_color_palette_doc` -- re-run to refresh "
      "after adding, editing, or removing a color scheme._\n\n";
  // With no schemes the page names the command that creates one, in place of an empty list.
  EXPECT_EQ(render_palette_doc({}),
            head +
                "No color schemes are registered for this project yet. Create one via `kav create-color-scheme "
                "--project=<name> --name=<scheme-name> --content=<css-variables-or-description>`, then re-run this "
                "generator.\n");
  // Content is trimmed before it goes into the fence, so the line breaks and indent around --bg:
  // #000; vanish. Blank content gets a note instead of an empty fence, yet its scheme still
  // counts: two in total.
  EXPECT_EQ(render_palette_doc(
                {Json{{"name", "Dark"}, {"content", "\n  --bg: #000;\n"}}, Json{{"name", "Blank"}, {"content", "  "}}}),
            head + "2 color scheme(s) registered:\n\n## Dark\n\n```\n--bg: #000;\n```\n\n## Blank\n\n_(no content)_\n");
}

}  // namespace
}  // namespace kav::design
