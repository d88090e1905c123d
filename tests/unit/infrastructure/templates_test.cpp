// Template manifests, the template table, the shipped folders, file-tree
// merges and laying a tree out on disk.
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "infrastructure/db/infrastructure_db.hpp"
#include "infrastructure/file_tree.hpp"
#include "infrastructure/templates.hpp"
#include "support/support.hpp"

namespace kav::infrastructure {
namespace {

// The skills that exist as far as these tests go. The skill library test builds folders that must
// produce exactly this set, so the two have to change together.
const std::set<std::string> SKILLS{"plan-epics", "review-code"};

// The six required fields and nothing else. Each call returns a new object, so a test can spoil
// its copy without touching the other cases.
Json valid_manifest() {
  return Json{{"schema_version", "1.0"}, {"name", "API"},          {"description", "An API"},
              {"tags", {"api"}},         {"document_types", {"runbook"}}, {"skills", {"plan-epics"}}};
}

// Takes the manifest by value and returns the changed copy, so calls can be nested to set several
// fields, as in the case with two unknown ones.
Json with(Json m, const std::string& key, Json value) {
  m[key] = std::move(value);
  return m;
}

// A tree is a flat list in which each node names its parent by id; the default null puts the node
// at the top level.
Json node(const std::string& id, const std::string& name, const char* type, Json parent = nullptr) {
  return Json{{"id", id}, {"name", name}, {"type", type}, {"parentId", std::move(parent)}};
}

TEST(TemplateManifest, EachFaultHasItsMessage) {
  Json missing = valid_manifest();
  missing.erase("tags");
  missing.erase("skills");
  // Faults are gathered rather than stopping at the first. Unknown fields share one message in
  // sorted order, and node faults name the position in the array. The rejected value is shown as
  // JSON would type it: the string '1' in quotes, the number 1.0 without. In the cycle case a
  // hangs under c, c under b and b under a, and it is reported once, through the first node. The
  // content of service_role is not checked.
  const std::pair<Json, std::vector<std::string>> cases[] = {
      {valid_manifest(), {}},
      {with(with(valid_manifest(), "zeta", 1), "alpha", 2), {"unknown fields: alpha, zeta"}},
      {missing, {"missing required field 'tags'", "missing required field 'skills'"}},
      {with(valid_manifest(), "schema_version", "1"), {"'schema_version' must be a string matching N.N (e.g. '1.0'), got '1'"}},
      {with(valid_manifest(), "schema_version", 1.0), {"'schema_version' must be a string matching N.N (e.g. '1.0'), got 1.0"}},
      {with(valid_manifest(), "name", "  "), {"'name' must be a non-empty string"}},
      {with(valid_manifest(), "tags", "api"), {"'tags' must be an array"}},
      {with(valid_manifest(), "tags", {"api", ""}), {"'tags' items must be non-empty strings"}},
      {with(valid_manifest(), "icon", 3), {"'icon' must be a string"}},
      {with(valid_manifest(), "category", ""), {"'category' must be a non-empty string"}},
      {with(valid_manifest(), "type", "vendor"), {"'type' must be one of: custom, standard, third-party; got 'vendor'"}},
      {with(valid_manifest(), "file_tree", Json::object()), {"'file_tree' must be an array"}},
      {with(valid_manifest(), "file_tree", {1, {{"id", "a"}, {"name", "a"}, {"type", "link"}}, node("b", " ", "file")}),
       {"'file_tree[0]' must be an object", "'file_tree[1]' must have string id, string name, and type 'file'|'folder'",
        "'file_tree[2]' name must not be empty"}},
      {with(valid_manifest(), "file_tree", {node("a", "a", "folder", "c"), node("b", "b", "folder", "a"), node("c", "c", "folder", "b")}),
       {"'file_tree' has a parentId cycle through 'a'"}},
      {with(valid_manifest(), "file_tree", {node("a", "a", "folder"), node("a", "b", "file", "a")}),
       {"'file_tree' has more than one node with id 'a'"}},
      {with(valid_manifest(), "preselected_document_ids", {1}), {"'preselected_document_ids' must be an array of strings"}},
      {with(valid_manifest(), "preselected_skill_ids", "x"), {"'preselected_skill_ids' must be an array of strings"}},
      {with(valid_manifest(), "version", "2"), {"'version' must be a whole number"}},
      {with(with(valid_manifest(), "skills", {"plan-epics", "ghost"}), "preselected_skill_ids", {"nope"}),
       {"skill 'ghost' not found in platform skill registry", "preselected_skill_id 'nope' not found in platform skill registry"}},
      {with(with(valid_manifest(), "document_types", {"memo"}), "preselected_document_ids", {"runbook", "spec"}),
       {"document type 'memo' is not a known platform document type",
        "preselected_document_id 'spec' is not a known platform document type"}},
      {with(valid_manifest(), "service_role", Json{{"anything", true}}), {}},
  };
  // Comparing whole vectors also fixes the order of the messages, and an empty vector means the
  // manifest is valid.
  for (const auto& [manifest, errors] : cases) EXPECT_EQ(validate_manifest(manifest, SKILLS), errors) << manifest.dump();
  // Without a skill library every skill reference fails.
  EXPECT_EQ(validate_manifest(valid_manifest(), {}),
            std::vector<std::string>{"skill 'plan-epics' not found in platform skill registry"});
}

TEST(TemplateManifest, SlugsPerCharacter) {
  // Each character outside a-z and 0-9 becomes one dash, after lowering the case, and runs are not
  // merged: in "Café API" the é and the space give "caf--api". The é is two bytes in UTF-8 but
  // yields a single dash. Dashes at the ends are cut, and a name with nothing left falls back to
  // "template".
  const std::pair<const char*, const char*> cases[] = {
      {"API", "api"}, {"  My API v2 ", "my-api-v2"}, {"Café API", "caf--api"}, {"!!!", "template"},
      {"", "template"}, {"--a_b--", "a-b"}, {"日本", "template"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(template_slug(name), slug) << name;
}

TEST(SkillLibrary, BucketsHoldSkillFolders) {
  test::TempDir lib;
  // A skill sits two levels down, in a bucket folder. Its id is the folder's name, since all three
  // files say "name: x". The bucket that starts with an underscore is passed over.
  for (const char* rel : {"planning/plan-epics/SKILL.md", "review/review-code/SKILL.md", "_drafts/wip/SKILL.md"})
    test::write_text(lib / rel, "---\nname: x\n---\n");
  // A folder without a SKILL.md is no skill and must not show up in the set.
  fs::create_directories(lib / "review/no-definition");
  EXPECT_EQ(known_skill_ids(lib.path()), SKILLS);
  // A library that does not exist gives an empty set instead of an error.
  EXPECT_TRUE(known_skill_ids(lib / "missing").empty());
}

class Templates : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Opened inside tmp, which is declared first and therefore outlives the connection.
  DbPtr db = get_infrastructure_connection(tmp / "infrastructure.db");

  // Creates a template that is expected to succeed and returns its id. On failure it reports the
  // message and returns an empty id, so the test can go on.
  std::string create(Json body) {
    auto r = create_template(*db, body, SKILLS);
    EXPECT_TRUE(r) << (r ? "" : error_message(r.error()));
    return r ? (*r)["id"].get<std::string>() : "";
  }
};

TEST_F(Templates, CreateEditDelete) {
  EXPECT_EQ(create(Json{{"name", "API"}}), "api");
  // The id is a slug of the name, so "API" and "api" clash and the second gets a number. Creating
  // a name that differs only in case is accepted here, while renaming to one is refused further
  // down.
  EXPECT_EQ(create(Json{{"name", "api"}}), "api-2");
  EXPECT_EQ(create(Json{{"name", "%%%"}}), "template");
  // The input carries items of the wrong kind on purpose. The empty tag, the 3, the 5 and the
  // false icon are dropped without an error, and the name is trimmed.
  const std::string id = create(Json{{"name", " Billing "},
                                     {"tags", {"pay", "", 3}},
                                     {"skills", {"review-code"}},
                                     {"preselected_document_ids", {"runbook", 5}},
                                     {"icon", false},
                                     {"file_tree", {node("src", "src", "folder")}}});
  const Json made = *get_template(*db, id);
  // The whole object is compared to pin the defaults: the description repeats the name, the type
  // is custom and the version starts at 1. Fields that were not given, such as category, and the
  // dropped icon are absent rather than null.
  EXPECT_EQ(made, Json({{"id", "billing"},
                        {"schema_version", "1.1"},
                        {"name", "Billing"},
                        {"description", "Billing"},
                        {"tags", {"pay"}},
                        {"document_types", Json::array()},
                        {"skills", {"review-code"}},
                        {"type", "custom"},
                        {"file_tree", {node("src", "src", "folder")}},
                        {"preselected_document_ids", {"runbook"}},
                        {"version", 1}}));

  // An edit is merged into the stored template: the two given fields change, the tags stay, and
  // the version goes from 1 to 2. An updated_at time appears, which a new template does not have.
  auto edited = update_template(*db, id, Json{{"description", "Payments"}, {"category", "Finance"}}, SKILLS);
  ASSERT_TRUE(edited) << error_message(edited.error());
  EXPECT_EQ((*edited)["version"], 2);
  EXPECT_EQ((*edited)["category"], "Finance");
  EXPECT_TRUE((*edited)["updated_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ((*edited)["tags"], Json({"pay"}));

  // The results are stored directly, so all the calls have already run, from top to bottom, when
  // the loop starts. A description that is given but empty is a fault, whereas one left out takes
  // the name, as seen above.
  const struct {
    const char* what;
    Result<Json> r;
    int status;
    std::string message;
  } refusals[] = {
      {"no name", create_template(*db, Json{{"name", " "}}, SKILLS), 400, "name is required"},
      {"explicit empty description", create_template(*db, Json{{"name", "X"}, {"description", ""}}, SKILLS), 400,
       "'description' must be a non-empty string"},
      {"two faults", create_template(*db, Json{{"name", "X"}, {"schema_version", "v1"}, {"skills", {"ghost"}}}, SKILLS), 400,
       "'schema_version' must be a string matching N.N (e.g. '1.0'), got 'v1'; skill 'ghost' not found in platform skill "
       "registry"},
      {"shipped type", create_template(*db, Json{{"name", "X"}, {"type", "standard"}}, SKILLS), 400,
       "'type' must be 'custom' for a template made or edited here; got 'standard'"},
      {"name of another, any case", update_template(*db, id, Json{{"name", "api"}}, SKILLS), 409,
       "A template named \"api\" already exists. Choose a different name."},
      {"missing", update_template(*db, "ghost", Json{{"name", "x"}}, SKILLS), 404, "template not found: ghost"},
      {"invalid edit", update_template(*db, id, Json{{"document_types", {"memo"}}}, SKILLS), 400,
       "document type 'memo' is not a known platform document type"},
  };
  for (const auto& c : refusals) {
    // Stops at the first call that was wrongly accepted, before error() is read from it.
    ASSERT_FALSE(c.r) << c.what;
    EXPECT_EQ(c.r.error().status, c.status) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(error_message(c.r.error()), c.message) << c.what;
    }
  }
  // The refused edits of this template must not have raised its version.
  EXPECT_EQ((*get_template(*db, id))["version"], 2);

  EXPECT_EQ(*delete_template(*db, id), Json({{"ok", true}, {"deleted", id}}));
  EXPECT_EQ(delete_template(*db, id).error().status, 404);
  std::vector<std::string> names;
  for (const auto& t : list_templates(*db)) names.push_back(t["name"].get<std::string>());
  // The order is by name, not by creation: % sorts before the capitals and these before the small
  // letters. No "X" appears, so the refused creations left no row.
  EXPECT_EQ(names, (std::vector<std::string>{"%%%", "API", "api"}));
}

TEST_F(Templates, FoldersLoadOnceAndShippedOnesStayReadOnly) {
  test::TempDir dir;
  // One valid folder among several that fail in different ways. A folder with a fault is reported,
  // while a loose file such as readme.json is passed over in silence.
  test::write_text(dir / "api/template.json", with(valid_manifest(), "type", "standard").dump());
  test::write_text(dir / "broken/template.json", "{not json");
  test::write_text(dir / "invalid/template.json", with(valid_manifest(), "extra", 1).dump());
  fs::create_directories(dir / "empty");
  test::write_text(dir / "schema/template.json", "{}");  // the manifest schema, never a template
  test::write_text(dir / "readme.json", "{}");

  auto first = load_templates(*db, dir.path(), SKILLS);
  // Only templates that pass validation count as found; the three faulty folders are in the report
  // instead, sorted by folder name.
  EXPECT_EQ(first.found, 1);
  EXPECT_EQ(first.inserted, 1);
  ASSERT_EQ(first.report.size(), 3u);
  EXPECT_EQ(first.report[0]["template"], "broken");
  // Only the start of the message is checked, since the rest depends on what the JSON parser says
  // about the text.
  EXPECT_TRUE(first.report[0]["errors"][0].get<std::string>().starts_with("failed to read template.json — "));
  EXPECT_EQ(first.report[1], Json({{"template", "empty"}, {"errors", {"missing template.json"}}}));
  EXPECT_EQ(first.report[2], Json({{"template", "invalid"}, {"errors", {"unknown fields: extra"}}}));
  // A loaded template keeps the schema_version of its manifest, where one created through
  // create_template defaults to 1.1. The version is added on loading.
  EXPECT_EQ(*get_template(*db, "api"), Json({{"id", "api"},
                                             {"schema_version", "1.0"},
                                             {"name", "API"},
                                             {"description", "An API"},
                                             {"tags", {"api"}},
                                             {"document_types", {"runbook"}},
                                             {"skills", {"plan-epics"}},
                                             {"type", "standard"},
                                             {"version", 1}}));

  // A changed folder does not reach a table that holds the id already.
  test::write_text(dir / "api/template.json", with(valid_manifest(), "name", "Renamed").dump());
  // Loading again is harmless: an id that is present is counted and skipped, so a restart does not
  // overwrite what the table holds.
  auto second = load_templates(*db, dir.path(), SKILLS);
  EXPECT_EQ(second.inserted, 0);
  EXPECT_EQ(second.already_present, 1);
  EXPECT_EQ((*get_template(*db, "api"))["name"], "API");
  // The stored type, standard, is what makes the template read-only. The rewritten manifest no
  // longer has a type, but it never reached the table.
  EXPECT_EQ(update_template(*db, "api", Json{{"name", "Mine"}}, SKILLS).error().status, 403);
  EXPECT_EQ(delete_template(*db, "api").error().status, 403);
  // A missing folder counts as holding no templates and does not throw.
  EXPECT_EQ(load_templates(*db, dir / "missing", SKILLS).found, 0);
}

TEST_F(Templates, ShippedFoldersAreAllValid) {
  // Runs over the real template folders. The number has only a lower bound, so adding a template
  // does not break the test, while an empty report demands that no folder has a fault.
  const auto loaded = load_templates(*db, default_templates_dir(), {});
  EXPECT_EQ(loaded.report, Json::array());
  EXPECT_GE(loaded.inserted, 3);
}

TEST(FileTreeMerge, TemplateNamesWinAndIdsFollowPaths) {
  // The trees share src and docs, the first spelled differently in each. README.md exists only in
  // the template and guide.md only in the global tree, so the result must draw on both.
  const Json global = {node("g1", "src", "folder"), node("g2", "docs", "folder"), node("g3", "guide.md", "file", "g2")};
  const Json tmpl = {node("t1", "Src", "folder"), node("t2", "README.md", "file", "t1"), node("t3", "docs", "folder")};
  auto merged = merge_trees(global, tmpl);
  ASSERT_TRUE(merged);
  // The expected id is an m and the first ten hex digits of the MD5 of the node's path, in the
  // spelling that won: /Src, not /src. The ids of the input trees do not survive.
  auto id = [](const std::string& path) { return "m" + md5_hex(path).substr(0, 10); };
  auto out = [](const std::string& id, const char* name, const char* type, Json parent) {
    return Json{{"id", id}, {"name", name}, {"type", type}, {"parentId", std::move(parent)}};
  };
  // Names are matched without regard to case and the template's spelling is kept. A parent comes
  // before its children, with each folder's content directly after it, so a reader can resolve
  // parentId in one pass.
  EXPECT_EQ(*merged, Json::array({out(id("/Src"), "Src", "folder", nullptr),
                                  out(id("/Src/README.md"), "README.md", "file", id("/Src")),
                                  out(id("/docs"), "docs", "folder", nullptr),
                                  out(id("/docs/guide.md"), "guide.md", "file", id("/docs"))}));
  // Merging the same trees again must give the same ids, which holds because they depend on the
  // paths alone.
  EXPECT_EQ(*merge_trees(global, tmpl), *merged);
  // A conflict is a name found in both trees, even when it is spelled alike, as docs is. The
  // template is the overlay and wins.
  EXPECT_EQ(merge_conflicts(global, tmpl),
            Json({{{"name", "Src"}, {"resolved_by", "overlay"}}, {{"name", "docs"}, {"resolved_by", "overlay"}}}));
}

TEST(FileTreeMerge, OddTreesEndAndDeepOnesAreRefused) {
  // Two siblings differing in case: the later one stands for the name.
  const Json twins = {node("a", "lib", "folder"), node("b", "LIB", "folder"), node("c", "x", "file", "a"),
                      node("d", "y", "file", "b"), Json{{"id", "e"}, {"name", "plain"}}, 42};
  auto merged = merge_trees(Json::array(), twins);
  ASSERT_TRUE(merged);
  // Left are LIB, y and plain. The earlier twin takes its child x with it, and the 42, which is
  // not an object, is skipped.
  ASSERT_EQ(merged->size(), 3u);
  EXPECT_EQ((*merged)[0]["name"], "LIB");
  EXPECT_EQ((*merged)[1]["name"], "y");
  EXPECT_EQ((*merged)[2]["type"], "folder");  // a node without a type is a folder

  // A node that is its own ancestor (a shared id) ends instead of looping.
  const Json loop = {node("a", "a", "folder"), node("a", "b", "folder", "a")};
  // The second node has the id of its own parent, so following ids alone would go round for ever.
  // Both nodes come out once.
  ASSERT_TRUE(merge_trees(loop, loop));
  EXPECT_EQ(merge_trees(loop, loop)->size(), 2u);

  // The nodes n0 to n150 each hang under the one before, which makes 151 levels and is well over
  // the limit of 100.
  Json chain = Json::array({node("n0", "d", "folder")});
  for (int i = 1; i <= 150; ++i) chain.push_back(node("n" + std::to_string(i), "d", "folder", "n" + std::to_string(i - 1)));
  auto deep = merge_trees(Json::array(), chain);
  // Too deep a tree is an error as a whole; it is not cut off at the limit.
  ASSERT_FALSE(deep);
  EXPECT_EQ(error_message(deep.error()), "file tree nests deeper than 100 levels");
}

TEST(FileTreeLayout, CreatesWhatIsMissingAndNothingElse) {
  test::TempDir root;
  // Written before the layout, with content that an overwrite would destroy.
  test::write_text(root / "README.md", "keep me");
  const Json tree = {node("r", "README.md", "file"), node("s", "src", "folder"), node("m", "main.cpp", "file", "s")};
  auto laid = lay_out_tree(root.path(), tree);
  ASSERT_TRUE(laid);
  // Paths are relative to the root, and a folder is listed before what lies in it. What was
  // already there goes to the other list.
  EXPECT_EQ(laid->created, (std::vector<std::string>{"src", "src/main.cpp"}));
  EXPECT_EQ(laid->existing, (std::vector<std::string>{"README.md"}));
  EXPECT_EQ(test::read_text(root / "README.md"), "keep me");
  EXPECT_TRUE(fs::is_regular_file(root / "src/main.cpp"));
  // The undo works from the result of the layout. It removes what is listed as created and leaves
  // README.md, which is listed as existing.
  remove_laid_out(root.path(), *laid);
  EXPECT_FALSE(fs::exists(root / "src"));
  EXPECT_TRUE(fs::exists(root / "README.md"));
}

TEST(FileTreeLayout, RefusesNamesAndLinksThatLeaveTheFolder) {
  test::TempDir root, outside;
  // None of these can be the name of a single entry: two refer to a folder itself or its parent,
  // one contains a separator and one is empty.
  for (const char* name : {"..", "a/b", "", "."}) {
    auto r = lay_out_tree(root.path(), Json::array({node("x", name, "folder")}));
    ASSERT_FALSE(r) << name;
    // Only the end is compared, as the message goes on from the name that was refused.
    EXPECT_TRUE(error_message(r.error()).ends_with("cannot be a file name")) << name;
  }
  fs::create_directory_symlink(outside.path(), root / "link");
  // The link already exists in the root, so it could pass for the folder the tree asks for, and
  // the file below it would then be written outside. The node "made" comes first to show what
  // happens to work done before the refusal.
  auto r = lay_out_tree(root.path(), Json::array({node("a", "made", "folder"), node("l", "link", "folder"),
                                                  node("f", "planted.txt", "file", "l")}));
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
  EXPECT_FALSE(fs::exists(root / "made"));  // undone
}

}  // namespace
}  // namespace kav::infrastructure
