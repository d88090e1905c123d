/*
 * Checks how documents are bound to epics and milestones, how bound documents are turned into a
 * context text within size budgets, and how skill categories are switched on for documents and
 * their categories. Each test creates its documents through the fixture, changes bindings or
 * checklists with toggle calls, and reads the outcome back through the matching query. As a toggle
 * flips whatever is there, its result depends on the calls before it, and the expected "added" or
 * "removed" records that state.
 */
#include "planning/doc_links.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "planning/documents.hpp"
#include "unit/planning/plan_fixture.hpp"

namespace kav::planning {
namespace {

class DocLinks : public PlanFixture {
 protected:
  // Expects "added" because binding the same document a second time would remove it again. An epic
  // target is named by its id string with 0 as the number, whereas milestone targets use the
  // number and an empty string.
  void bind_epic(int64_t id, const std::string& epic_id = "EPIC-1") {
    auto r = toggle_binding(*db, "p", {BindTarget::epic, 0, epic_id}, Json{{"doc_id", id}});
    ASSERT_TRUE(r) << err(r);
    ASSERT_EQ((*r)["action"], "added");
  }
  Json context(int64_t total = DEFAULT_TOTAL_BUDGET, int64_t per_doc = DEFAULT_PER_DOC_BUDGET) {
    return doc_context(*db, "p", {BindTarget::epic, 0, "EPIC-1"}, total, per_doc);
  }
  // The base set-up must come first, since epic() relies on the fixture being ready.
  void SetUp() override {
    PlanFixture::SetUp();
    epic("EPIC-1");
  }
};

// This text is not charged to the total budget: it is longer than the 99 or 100 characters left
// over in the cases below, which add up from the sections alone.
constexpr std::string_view EPIC_INTRO =
    "# Epic Context Documents\n\nThe following documents are bound to this epic directly and provide guidance for "
    "this task:\n\n";

TEST_F(DocLinks, ContextCutsEachDocumentAndTheTotalInCodePoints) {
  // The per-document budget covers content without its heading: 4000 letters follow "### Big". The
  // total covers headings too. Section A takes 6 + 100 = 106, so a total of 205 leaves 99 and B is
  // dropped, while 206 leaves 100 and B gets its 6-character heading plus 94 letters. Neither the
  // blank line between sections nor the truncation marker is counted.
  const struct {
    int64_t total, per_doc;
    std::vector<std::pair<std::string, std::string>> docs;  // name, content
    std::string expected_sections;
  } cases[] = {
      // One long document: its first per-document-budget characters and the marker.
      {20000, 4000, {{"Big", std::string(10000, 'a')}}, "### Big\n" + std::string(4000, 'a') + "\n...[truncated]"},
      // Multi-byte text is cut between characters, never inside one.
      {20000, 5, {{"Ü", "ééééééé\xF0\x9F\x98\x80"}}, "### \xC3\x9C\nééééé\n...[truncated]"},
      // 99 characters left when the next section does not fit: it is left out.
      {205, 4000, {{"A", std::string(100, 'x')}, {"B", std::string(150, 'y')}}, "### A\n" + std::string(100, 'x')},
      // 100 left: the section is cut to fit, after its heading.
      {206,
       4000,
       {{"A", std::string(100, 'x')}, {"B", std::string(150, 'y')}},
       "### A\n" + std::string(100, 'x') + "\n\n### B\n" + std::string(94, 'y') + "\n...[truncated]"},
  };
  for (const auto& c : cases) {
    // Only the bindings are removed. Documents from earlier cases stay in the table, but being
    // unbound they do not reach the context.
    exec_sql(*db, "DELETE FROM epic_doc_bindings");
    // The added spaces and newline must be gone from the result, which shows that content is
    // trimmed before it is measured and cut.
    for (const auto& [name, text] : c.docs) bind_epic(doc(name, Json{{"content", "  " + text + "\n"}}));
    const Json got = context(c.total, c.per_doc);
    const std::string text = got["context"].get<std::string>();
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_EQ(text, std::string(EPIC_INTRO) + c.expected_sections) << c.total << "/" << c.per_doc;
  }
}

TEST_F(DocLinks, ContextOrderImagesAndEmptyDocuments) {
  // With nothing bound the text is empty, without even the introduction. With just an image bound,
  // the image sentence stands alone, again without the introduction.
  EXPECT_EQ(context(), Json({{"context", ""}, {"images", Json::array()}}));
  const int64_t pic = doc("Bob's pic", Json{{"content_type", "image"}, {"content", "data:image/png;base64,AA"}});
  bind_epic(pic);
  EXPECT_EQ(context()["context"],
            "Image documents also bound to this epic (fetch and view separately): \"Bob's pic\" (doc id " +
                std::to_string(pic) + ")");
  // Bound in the order zeta, alpha, none, but expected as none, alpha, zeta: documents without a
  // category come first, then they go by category and name. The document holding only spaces gets
  // no section.
  bind_epic(doc("zeta", Json{{"category", "b"}, {"content", "z"}}));
  bind_epic(doc("alpha", Json{{"category", "b"}, {"content", "a"}}));
  bind_epic(doc("none", Json{{"content", "n"}}));
  bind_epic(doc("blank", Json{{"content", "   "}}));
  const Json got = context();
  EXPECT_EQ(got["images"], Json({{{"id", pic}, {"name", "Bob's pic"}}}));
  EXPECT_EQ(got["context"], std::string(EPIC_INTRO) +
                                "### none\nn\n\n### alpha\na\n\n### zeta\nz\n\nImage documents also bound to this epic "
                                "(fetch and view separately): \"Bob's pic\" (doc id " +
                                std::to_string(pic) + ")");
  // Documents bound only to the epic's milestone are not the epic's.
  const int64_t m = milestone("M", "M", Json{{"epic_ids", {"EPIC-2"}}});
  ASSERT_TRUE(toggle_binding(*db, "p", {BindTarget::active, m, {}}, Json{{"doc_id", pic}}));
  EXPECT_EQ(doc_context(*db, "p", {BindTarget::epic, 0, "EPIC-2"}, 100, 100)["context"], "");
  EXPECT_EQ(doc_context(*db, "p", {BindTarget::active, m, {}}, 100, 100)["images"].size(), 1u);
}

TEST_F(DocLinks, BindingToggles) {
  const int64_t m = milestone("M", "M");
  const int64_t d = doc("D");
  const BindTarget target{BindTarget::active, m, {}};
  EXPECT_EQ(*toggle_binding(*db, "p", target, Json{{"doc_id", d}}), Json({{"action", "added"}, {"doc_count", 1}}));
  // A doc_id given as a string of digits is accepted and finds the same binding, so this second
  // call removes it.
  EXPECT_EQ((*toggle_binding(*db, "p", target, Json{{"doc_id", std::to_string(d)}}))["action"], "removed");
  const struct {
    BindTarget target;
    Json body;
    std::string error;
  } refusals[] = {
      {target, Json::object(), "doc_id is required"},
      {target, Json{{"doc_id", "x"}}, "doc_id must be an integer"},
      {{BindTarget::active, 999, {}}, Json{{"doc_id", d}}, "milestone not found"},
      {{BindTarget::wip, m, {}}, Json{{"doc_id", d}}, "milestone not found"},
      {{BindTarget::epic, 0, "EPIC-9"}, Json{{"doc_id", d}}, "epic not found"},
      {target, Json{{"doc_id", 999}}, "document not found"},
  };
  for (const auto& c : refusals) EXPECT_EQ(err(toggle_binding(*db, "p", c.target, c.body)), c.error) << c.body;

  // A binding whose milestone is gone can still be removed; another project cannot remove it.
  ASSERT_TRUE(toggle_binding(*db, "p", target, Json{{"doc_id", d}}));
  // The binding outlives its milestone. That is why the same call gives "milestone not found" for
  // project "q", which has no such binding, but "removed" for "p".
  exec_sql(*db, "DELETE FROM milestones WHERE id = ?", {m});
  EXPECT_EQ(err(toggle_binding(*db, "q", target, Json{{"doc_id", d}})), "milestone not found");
  EXPECT_EQ(*toggle_binding(*db, "p", target, Json{{"doc_id", d}}), Json({{"action", "removed"}, {"doc_count", 0}}));
}

TEST_F(DocLinks, ChecklistsFollowTheParentCategory) {
  auto category = create_doc_category(*db, "p", Json{{"name", "Guides"}});
  const int64_t cat = (*category)["id"].get<int64_t>();
  const int64_t in_cat = doc("in", Json{{"category", "Guides"}});
  // No category called "Text only" was created, so this document has no parent checklist to hold
  // it back and may take the custom skill category at once.
  const int64_t loose = doc("loose", Json{{"category", "Text only"}});
  const Json planning{{"skill_category", "orchestrate-planning"}};
  const Json custom{{"skill_category", "my-skill"}};

  EXPECT_EQ(err(toggle_doc_skill_category(*db, "p", in_cat, custom)),
            "skill_category 'my-skill' is not permitted: the document's parent category does not have it set");
  EXPECT_EQ((*toggle_doc_skill_category(*db, "p", loose, custom))["action"], "added");
  // Once the category has the custom skill category, the call refused above succeeds for the
  // document inside it.
  EXPECT_EQ((*toggle_category_skill_category(*db, "p", cat, custom))["action"], "added");
  EXPECT_EQ((*toggle_doc_skill_category(*db, "p", in_cat, custom))["action"], "added");

  // Removing it from the category removes it from the category's documents; adding it back does not restore them.
  EXPECT_EQ((*toggle_category_skill_category(*db, "p", cat, planning))["action"], "removed");
  EXPECT_EQ((*toggle_category_skill_category(*db, "p", cat, planning))["action"], "added");
  // Six are on by default. This document lost the planning one with its category and gained
  // my-skill, 5 + 1 = 6; the loose one kept all its defaults, 6 + 1 = 7. Hence the single planning
  // document on the next check is the loose one.
  EXPECT_EQ(doc_skill_categories(*db, "p", in_cat).size(), 6u);  // five defaults and my-skill
  EXPECT_EQ(doc_skill_categories(*db, "p", loose).size(), 7u);
  EXPECT_EQ(skill_category_docs(*db, "p", "orchestrate-planning")["docs"].size(), 1u);

  // Two stages: only documents of a category that has the skill category.
  auto two = skill_category_docs_two_stage(*db, "p", "my-skill");
  EXPECT_EQ(two["categories"].size(), 1u);
  // The loose document has my-skill too, but it is missing here because its category is not among
  // those returned.
  EXPECT_EQ(two["docs"], Json({{{"id", in_cat},
                                {"name", "in"},
                                {"doc_type", "guides"},
                                {"category", "Guides"},
                                {"library_category", "custom"},
                                {"update_signal", nullptr}}}));
  EXPECT_TRUE(skill_category_docs_two_stage(*db, "p", "unknown")["docs"].empty());
  // Switching off the update signal takes the loose document out of the skill category's list,
  // leaving the one in Guides. Its own checklist is untouched and still has 7 entries.
  ASSERT_TRUE(update_doc(*db, "p", loose, Json{{"update_signal_enabled", false}}));
  EXPECT_EQ(skill_category_docs(*db, "p", "my-skill")["docs"].size(), 1u);
  EXPECT_EQ(doc_skill_category_map(*db, "p")[std::to_string(loose)].size(), 7u);
}

}  // namespace
}  // namespace kav::planning
