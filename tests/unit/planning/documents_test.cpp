/*
 * Drives the document functions against the fixture's database and reads the outcome back through
 * the same functions or plain SQL. Rows are made in project "p", while "q" serves as another
 * project that must get a 404. Documents keep their current text in custom_docs and their history
 * in doc_versions, where a row is tied to its document either by doc_id or, for legacy rows, by a
 * filename equal to the document's type. Most of the tests therefore check how a write in one
 * table shows up in the other, and what a delete must take with it or leave behind.
 */
#include "planning/documents.hpp"

#include <gtest/gtest.h>

#include "planning/doc_links.hpp"
#include "runtime/profile.hpp"
#include "unit/planning/plan_fixture.hpp"

namespace kav::planning {
namespace {

class Docs : public PlanFixture {
 protected:
  // Takes the extra fields by value, so adding the name leaves the caller's object alone. A
  // refused create fails the test but lets it run on with -1 as the id.
  int64_t bare(const std::string& name, Json extra = Json::object()) {
    extra["name"] = name;
    auto r = create_doc_bare(*db, "p", extra);
    EXPECT_TRUE(r) << err(r);
    return r ? (*r)["doc_id"].get<int64_t>() : -1;
  }
  // Writes a row without a doc_id: the document type stored as the filename is its one link to a
  // document.
  void legacy_version(const std::string& type, int num, const std::string& content) {
    exec_sql(*db,
             "INSERT INTO doc_versions (project_name, filename, version_num, content, uploaded_at) "
             "VALUES ('p', ?, ?, ?, 't')",
             {type, num, content});
  }
  Json version_nums(int64_t id) {
    Json out = Json::array();
    // Keeping the result in a local holds the rows alive for the loop; dereferencing the temporary
    // in the loop header could leave a dangling reference. The id must belong to an existing
    // document, as the result is not checked.
    const auto versions = list_versions(*db, "p", id);
    for (const auto& v : *versions) out.push_back(v["version_num"]);
    return out;
  }
  Json content(int64_t id) { return value("SELECT content FROM custom_docs WHERE id = ?", {id}); }
};

TEST_F(Docs, DerivedDocTypes) {
  // A category that is not blank wins over the name. The text is lowercased, runs of other
  // characters turn into one hyphen and hyphens at the ends go. In the last row the two accented
  // letters are not kept: the first vanishes at the start and the second splits "n" from "code".
  // With nothing left, as for "?!", the type is "document".
  const struct {
    const char *category, *name, *expected;
  } cases[] = {
      {"Design Docs", "x", "design-docs"},
      {"", "Release Notes (final)!", "release-notes-final"},
      {"  ", "?!", "document"},
      {"", "Ünïcode Plan", "n-code-plan"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_doc_type(c.category, c.name), c.expected) << c.name;
}

TEST_F(Docs, BareCreateAlwaysInsertsWithVersionOneAndTheChecklist) {
  const int64_t a = bare("Flow", Json{{"doc_type", "flow_diagram"}, {"library_category", "custom"}, {"content", "v1"}});
  // Same name and type as the first document, yet a second row is expected, unlike create_doc,
  // which hands back the existing one.
  const int64_t b = bare("Flow", Json{{"doc_type", "flow_diagram"}});
  EXPECT_NE(a, b);
  // The request asked for "custom", but the stored row must say "platform".
  EXPECT_EQ(value("SELECT library_category FROM custom_docs WHERE id = ?", {a}), "platform");
  EXPECT_EQ(query_rows(*db, "SELECT version_num, content FROM doc_versions WHERE doc_id = ?", {a}),
            Json::parse(R"([{"version_num": 1, "content": "v1"}])"));
  EXPECT_EQ(doc_skill_categories(*db, "p", a).size(), 6u);
  EXPECT_EQ(err(create_doc_bare(*db, "p", Json{{"name", "x"}, {"library_category", "mine"}})),
            "library_category must be one of managed, custom, platform, artifacts");
  // The skills graph is stored with its own content type.
  EXPECT_TRUE(create_doc_bare(*db, "p", Json{{"name", "graph"}, {"content_type", "json"}}));
}

TEST_F(Docs, ProjectCreateIsIdempotentByTypeAndName) {
  auto first = create_doc(*db, "p", Json{{"name", "Plan"}, {"doc_type", "plan"}, {"library_category", "custom"}});
  auto second = create_doc(*db, "p", Json{{"name", "Plan"}, {"doc_type", "plan"}, {"library_category", "custom"}});
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->inserted);
  EXPECT_FALSE(second->inserted);
  EXPECT_EQ(second->doc["id"], first->doc["id"]);
  // The answer for an existing document is checked to lack library_category, so callers can't rely
  // on that field after a repeated create.
  EXPECT_FALSE(second->doc.contains("library_category"));
  EXPECT_TRUE(list_versions(*db, "p", first->doc["id"].get<int64_t>())->empty());  // no version until one is saved
  EXPECT_EQ(error_message(create_doc(*db, "p", Json{{"name", "x"}}).error()), "library_category is required");

  // After a change of DEPLOY_PROFILE the profile is reset, so that the next create_doc works with
  // the new value. HTML is refused under "saas" and accepted under "desktop".
  test::EnvGuard env;
  env.set("DEPLOY_PROFILE", "saas");
  reset_profile_for_tests();
  EXPECT_EQ(
      error_message(
          create_doc(*db, "p", Json{{"name", "h"}, {"content_type", "HTML"}, {"library_category", "custom"}}).error()),
      "content_type must be one of markdown, text, image");
  env.set("DEPLOY_PROFILE", "desktop");
  reset_profile_for_tests();
  EXPECT_TRUE(create_doc(*db, "p", Json{{"name", "h"}, {"content_type", "html"}, {"library_category", "custom"}}));
  // Unsets the variable and resets once more, so that "desktop" does not carry over into later
  // tests in the same process.
  env.set("DEPLOY_PROFILE", std::nullopt);
  reset_profile_for_tests();
}

TEST_F(Docs, UpdateRules) {
  const int64_t managed = doc("M", Json{{"library_category", "managed"}});
  const int64_t custom = doc("C");
  // The cases run in order on the same two rows, and the accepted ones change them for the checks
  // after the loop. On a managed document the signal can be switched off but its text can't be
  // set. A blank name counts as not given, so the body has nothing to update, whereas an empty
  // content_type is refused as a bad value.
  const struct {
    int64_t id;
    Json body;
    std::string error;  // "" when accepted
  } cases[] = {
      {managed, Json{{"update_signal", "x"}}, "update_signal cannot be set on a managed document"},
      {managed, Json{{"content_structure", "x"}}, "content_structure cannot be set on a managed document"},
      {managed, Json{{"update_signal_enabled", 0}}, ""},
      {custom, Json{{"update_signal", " when "}}, ""},
      {custom, Json{{"content_type", ""}}, "content_type must be one of markdown, text, image"},
      {custom, Json{{"library_category", "x"}}, "library_category must be one of managed, custom, platform, artifacts"},
      {custom, Json{{"name", "  "}}, "no fields to update"},
      {custom, Json{{"content", 5}}, "content must be a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(update_doc(*db, "p", c.id, c.body)), c.error) << c.body;
  EXPECT_EQ(value("SELECT update_signal FROM custom_docs WHERE id = ?", {custom}), "when");
  EXPECT_EQ(value("SELECT update_signal_enabled FROM custom_docs WHERE id = ?", {managed}), 0);
  // The document exists, but under "p", so asking through "q" must look like a missing one.
  EXPECT_EQ(status(update_doc(*db, "q", custom, Json{{"name", "x"}})), 404);
}

TEST_F(Docs, SavingAndRevertingKeepTheHistory) {
  const int64_t id = doc("D", Json{{"content", "one"}});
  // Getting number 1 here also shows that doc() left no version behind, even though it was given
  // content.
  EXPECT_EQ((*save_version(*db, "p", id, Json::object()))["version_num"], 1);  // the current content
  EXPECT_EQ((*save_version(*db, "p", id, Json{{"content", "X"}}))["version_num"], 2);
  EXPECT_EQ(content(id), "X");
  // Reverting does not rewind the history: it puts the text of version 1 back into the document
  // and adds version 3 on top of 1 and 2.
  auto reverted = revert_doc(*db, "p", id, 1);
  EXPECT_EQ(*reverted, Json({{"ok", true}, {"doc_id", id}, {"reverted_to", 1}, {"new_version_num", 3}}));
  EXPECT_EQ(content(id), "one");
  // The list is newest first. Version 3 holds "X", the text the revert replaced, and not the
  // restored "one", so unsaved edits would survive a revert.
  auto newest = (*list_versions(*db, "p", id))[0];
  EXPECT_EQ((*get_version(*db, "p", id, newest["id"].get<int64_t>()))["content"], "X");
  EXPECT_EQ(err(revert_doc(*db, "p", id, 9)), "version 9 not found");
  // The bare route answers the same, with the number of the version it recorded.
  auto bare_revert = revert_doc_bare(*db, "p", id, Json{{"version", "2"}});
  EXPECT_EQ((*bare_revert)["new_version_num"], 4);
  // The version may be text, as "2" above, or a number, as here. This refusal also names the
  // document, unlike the one from revert_doc.
  EXPECT_EQ(err(revert_doc_bare(*db, "p", id, Json{{"version", 7}})),
            "version 7 not found for doc " + std::to_string(id));
}

TEST_F(Docs, AVersionRowIsReadOnlyThroughItsOwnDocument) {
  const int64_t a = doc("A", Json{{"doc_type", "a"}});
  const int64_t b = doc("B", Json{{"doc_type", "b"}});
  // Here "id" is the key of the version row, not its version_num. It is valid by itself, so
  // get_version must also match the document, or A could read B's text.
  const int64_t row_of_b = (*save_version(*db, "p", b, Json{{"content", "secret"}}))["id"].get<int64_t>();
  EXPECT_EQ(err(get_version(*db, "p", a, row_of_b)), "version not found");
  EXPECT_TRUE(get_version(*db, "p", b, row_of_b));
}

TEST_F(Docs, LegacyVersionsBelongOnlyToTheOneDocumentOfTheirType) {
  const int64_t only = doc("Only", Json{{"doc_type", "solo"}});
  legacy_version("solo", 1, "old 1");
  legacy_version("solo", 2, "old 2");
  // As the sole document of type "solo", this one sees both legacy rows, newest first. Numbering
  // carries on from them, so the next save is 3, and a revert can read its text from a legacy row.
  EXPECT_EQ(version_nums(only), Json({2, 1}));
  EXPECT_EQ((*save_version(*db, "p", only, Json{{"content", "new"}}))["version_num"], 3);
  ASSERT_TRUE(revert_doc(*db, "p", only, 1));
  EXPECT_EQ(content(only), "old 1");

  // With two documents of one type there is no telling whose the legacy row is, so neither may
  // list it or revert to it.
  const int64_t t1 = doc("One", Json{{"doc_type", "shared"}});
  const int64_t t2 = doc("Two", Json{{"doc_type", "shared"}});
  legacy_version("shared", 1, "whose?");
  EXPECT_EQ(version_nums(t1), Json::array());
  EXPECT_EQ(status(revert_doc(*db, "p", t2, 1)), 404);
  // Deleting one of the two must leave the shared row in place, because the other document may
  // still come to own it.
  ASSERT_TRUE(delete_doc(*db, "p", t1));
  EXPECT_EQ(value("SELECT COUNT(*) FROM doc_versions WHERE filename = 'shared'"), 1);
  // With its sibling gone the remaining document owns them, and takes them along when deleted.
  ASSERT_TRUE(delete_doc(*db, "p", t2));
  EXPECT_EQ(value("SELECT COUNT(*) FROM doc_versions WHERE filename = 'shared'"), 0);
}

TEST_F(Docs, DeletingADocumentRemovesWhatHangsOffIt) {
  epic("EPIC-1");
  const int64_t m = milestone("M", "M");
  const int64_t gone = doc("Gone", Json{{"content", "x"}});
  const int64_t kept = doc("Kept", Json{{"content", "y"}});
  // Both documents get the same version and bindings, so that the checks below can tell a delete
  // limited to one document from one that clears whole tables.
  for (int64_t id : {gone, kept}) {
    ASSERT_TRUE(save_version(*db, "p", id, Json::object()));
    ASSERT_TRUE(toggle_binding(*db, "p", {BindTarget::active, m, {}}, Json{{"doc_id", id}}));
    ASSERT_TRUE(toggle_binding(*db, "p", {BindTarget::epic, 0, "EPIC-1"}, Json{{"doc_id", id}}));
  }
  // Comes before the real delete: that one can succeed only if this refused call left the document
  // in place.
  EXPECT_EQ(status(delete_doc(*db, "q", gone)), 404);
  ASSERT_TRUE(delete_doc(*db, "p", gone));
  for (const char* sql : {"SELECT COUNT(*) FROM doc_versions WHERE doc_id = ?",
                          "SELECT COUNT(*) FROM milestone_doc_bindings WHERE custom_doc_id = ?",
                          "SELECT COUNT(*) FROM epic_doc_bindings WHERE custom_doc_id = ?",
                          "SELECT COUNT(*) FROM custom_doc_skill_categories WHERE custom_doc_id = ?"}) {
    EXPECT_EQ(value(sql, {gone}), 0) << sql;
    // The rows of the kept document also prove that the table was filled at all; without them a
    // count of 0 for the deleted one would mean little.
    EXPECT_GT(value(sql, {kept}).get<int64_t>(), 0) << sql;
  }
}

TEST_F(Docs, CategoryListIncludesCategoriesKnownOnlyFromDocuments) {
  ASSERT_TRUE(create_doc_category(*db, "p", Json{{"name", "Zeta"}}));
  auto created = create_doc_category(*db, "p", Json{{"name", "Alpha"}, {"library_category", "managed"}});
  // Switching the category off first makes the second create bring it back: the trimmed name finds
  // the same row, which must be active again under its old id.
  exec_sql(*db, "UPDATE custom_doc_categories SET active = 0 WHERE name = 'Alpha'");
  auto again = create_doc_category(*db, "p", Json{{"name", " Alpha "}, {"library_category", "managed"}});
  EXPECT_EQ((*again)["id"], (*created)["id"]);
  EXPECT_EQ((*again)["active"], 1);
  doc("d1", Json{{"category", "Alpha"}});  // custom Alpha exists only as document text
  doc("d2", Json{{"category", "Zeta"}});
  Json names = Json::array();
  for (const auto& c : list_doc_categories(*db, "p"))
    names.push_back(Json{c["name"], c["library_category"], c["id"].is_null()});
  // A category is known by name and library together, so Alpha appears twice. The custom one comes
  // from d1 alone and has a null id, while d2 adds no second Zeta because that one has a row.
  EXPECT_EQ(names,
            Json::parse(R"([["Alpha", "managed", false], ["Alpha", "custom", true], ["Zeta", "custom", false]])"));
  // Still 6 after the second create, so reactivating must not add the links again.
  EXPECT_EQ(
      value("SELECT COUNT(*) FROM custom_doc_category_skill_categories WHERE category_id = ?", {(*created)["id"]}), 6);
}

TEST_F(Docs, ListsFilterByServicePhaseAndLibrary) {
  doc("a", Json{{"service_id", 5}, {"library_category", "managed"}, {"source_skill", "s"}});
  doc("b", Json{{"service_id", "6"}});
  doc("c", Json{{"phase_id", "2"}});
  const auto names = [&](DocFilter f) {
    Json out = Json::array();
    const auto docs = list_docs(*db, "p", f);
    for (const auto& d : *docs) out.push_back(d["name"]);
    return out;
  };
  // Document c has no service, so it joins the result for service 5 only with include_unassigned;
  // b belongs to 6 and stays out. Its phase was given as the text "2" and must still match the
  // number 2.
  EXPECT_EQ(names({.service_id = 5}), Json({"a"}));
  EXPECT_EQ(names({.service_id = 5, .include_unassigned = true}), Json({"a", "c"}));
  EXPECT_EQ(names({.phase_id = 2}), Json({"c"}));
  EXPECT_EQ(names({.library_category = "managed", .source_skill = "s"}), Json({"a"}));
  // An unknown library is an error, not an empty list.
  EXPECT_FALSE(list_docs(*db, "p", {.library_category = "nope"}));
  EXPECT_EQ(list_docs_bare(*db, "p", "c", std::nullopt)["custom_docs"].size(), 1u);
}

}  // namespace
}  // namespace kav::planning
