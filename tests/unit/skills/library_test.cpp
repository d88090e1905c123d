// Reading skill definitions and the library: front matter, permission lists
// and their rewriting, skill-meta blocks, the catalogue, content hashes, and
// the paths that must stay inside their root.
#include "skills/library.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "support/support.hpp"

namespace kav::skills {
namespace {

using test::TempDir;
using test::write_text;

// The second argument is the folder name, which serves as the skill's name only when the front
// matter gives none.
TEST(SkillDefinition, NameDescriptionIntroAndSections) {
  const std::string text =
      "---\nname: Release Train\ndescription:  ships it: fast \nallowed-tools: Bash\n---\n"
      "Preamble\n# Release Train\n\n  Cuts a release\nand tags it.\n\nMore.\n## Steps\none\n\ntwo\n## Notes\n";
  // The description splits at its first colon only, so "ships it: fast" keeps the second one and
  // loses its outer spaces. The intro starts after the heading, joins wrapped lines with a space
  // and stops at the blank line, which leaves out both "Preamble" and "More.". Section contents
  // keep their inner blank line but lose the trailing newline, and a section with no text still
  // appears with empty content.
  EXPECT_EQ(definition(text, "release"),
            Json::parse(R"({"name": "Release Train", "description": "ships it: fast", "intro": "Cuts a release and tags it.",
                "allow": ["Bash"], "sections": [{"title": "Steps", "content": "one\n\ntwo"}, {"title": "Notes", "content": ""}]})"));

  struct Case {
    const char* text;
    const char* name;
    const char* intro;
  } cases[] = {
      {"# Title\nIntro line\n# Next\n", "folder", "Intro line"},  // the intro ends at the next heading
      {"---\nname: x\n# Title\nbody\n", "folder", "body"},         // never closed: not front matter
      {"---\nname:\n---\n# T\n## Sub\n", "folder", ""},            // an empty name keeps the folder's
      {"no heading at all\n", "folder", ""},
  };
  // The text goes along as the failure message, because the loop would otherwise not show which
  // case broke.
  for (const auto& c : cases) {
    const SkillInfo info = read_skill_info(c.text, "folder");
    EXPECT_EQ(info.name, c.name) << c.text;
    EXPECT_EQ(info.intro, c.intro) << c.text;
  }
}

// One key can hold a JSON array, a bare list, a quoted scalar or an indented dash list. In the
// dash form, blank lines and comments do not end the list, but the next key does, so "NotATool"
// under model is not picked up.
TEST(SkillDefinition, PermissionListForms) {
  struct Case {
    const char* front;
    std::vector<std::string> tools;
  } cases[] = {
      {"allowed-tools: [\"Read\", \"Bash(git:*)\"]", {"Read", "Bash(git:*)"}},
      {"allowed-tools: [Read, Write]", {"Read", "Write"}},  // not JSON, still two tools
      {"allowed-tools: 'Read'", {"Read"}},
      {"allowed-tools:\n  - Read\n\n  # a comment\n  - Grep\nmodel: x\n  - NotATool", {"Read", "Grep"}},
      {"allow: [Edit]", {"Edit"}},
      {"allowed-tools: [Read]\nallow: [Edit]", {"Read"}},  // the legacy key only when nothing came before
      {"allow: [Edit]\nallowed-tools: [Read]", {"Read"}},
      {"name: x", {}},
  };
  // The fences are added here, so each case holds only the lines between them.
  for (const auto& c : cases)
    EXPECT_EQ(read_allowed_tools("---\n" + std::string(c.front) + "\n---\nbody\n"), c.tools) << c.front;
}

// The rewriter drops both the current and the legacy key, wherever they stand, and puts one dash
// list at the end of the front matter. An empty list removes the key altogether, and front matter
// is created only when there is something to put in it.
TEST(SkillDefinition, RewritingThePermissionList) {
  struct Case {
    const char* before;
    std::vector<std::string> allow;
    std::optional<std::string> after;
  } cases[] = {
      {"---\nname: a\nallowed-tools:\n  - Read\n\nallow: [X]\nmodel: m\n---\n# A\n", {"Bash", "Grep"},
       "---\nname: a\nmodel: m\nallowed-tools:\n  - Bash\n  - Grep\n---\n# A\n"},
      {"---\nname: a\nallowed-tools: [Read]\n---\nrest\n", {}, "---\nname: a\n---\nrest\n"},
      {"# A\nbody\n", {"Read"}, "---\nallowed-tools:\n  - Read\n---\n# A\nbody\n"},
      {"# A\nbody\n", {}, std::nullopt},  // nothing to write
  };
  for (const auto& c : cases) {
    // The result has two layers: the outer one tells success from an error, the inner optional
    // tells new text from "leave the file alone". Hence the ASSERT before the first dereference.
    auto r = with_allowed_tools(c.before, c.allow);
    ASSERT_TRUE(r) << c.before;
    EXPECT_EQ(*r, c.after) << c.before;
    // Reading the rewritten text back must give the list that was asked for, so writer and reader
    // agree on the format. With no new text there is nothing to read.
    if (*r) EXPECT_EQ(read_allowed_tools(**r), c.allow);
  }
  // The reader treats an unclosed block as plain body, but the rewriter refuses it, since it could
  // not tell where the front matter ends.
  auto malformed = with_allowed_tools("---\nname: a\n# never closed\n", {"Read"});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().body, Json({{"error", "malformed frontmatter"}}));
}

// Parsing and validation are separate steps: a block with an unknown type still counts as parsed,
// its type becomes null, and the complaint comes from validate_skill_meta().
TEST(SkillDefinition, SkillMetaBlocks) {
  struct Case {
    const char* text;
    // These are Json values so that the type can be null, and a scalar such as "calls: solo" is
    // expected as a one-element array.
    Json type, calls, called_by;
    std::vector<std::string> problems;
  } cases[] = {
      {"<!-- other -->\n<!-- skill-meta\ntype: orchestrator\ncalls: [plan, build]\ncalled-by: ship\n-->",
       "orchestrator", {"plan", "build"}, {"ship"}, {}},
      {"<!--skill-meta\ntype: leaf\ncalls: solo\n-->", "leaf", {"solo"}, Json::array(),
       {"type is 'leaf' but 'calls' is non-empty: ['solo']"}},
      {"<!-- skill-meta\ntype: router\n-->", nullptr, Json::array(), Json::array(),
       {"'type' is missing or unrecognised (must be 'orchestrator' or 'leaf')"}},
      {"<!-- skill-meta\ntype: orchestrator\n-->", "orchestrator", Json::array(), Json::array(),
       {"type is 'orchestrator' but 'calls' is empty"}},
  };
  for (const auto& c : cases) {
    const SkillMeta meta = read_skill_meta(c.text);
    EXPECT_TRUE(meta.parsed) << c.text;
    EXPECT_EQ(meta.type, c.type) << c.text;
    EXPECT_EQ(meta.calls, c.calls) << c.text;
    EXPECT_EQ(meta.called_by, c.called_by) << c.text;
    EXPECT_EQ(validate_skill_meta(meta), c.problems) << c.text;
  }
  // A missing block, a body that does not parse and a body that is a list rather than keys share
  // one outcome: parsed is false and the other fields keep their empty defaults.
  for (const char* text : {"no block", "<!-- skill-meta\n[unclosed\n-->", "<!-- skill-meta\n- a list\n-->"}) {
    const SkillMeta meta = read_skill_meta(text);
    EXPECT_FALSE(meta.parsed) << text;
    EXPECT_EQ(meta.type, nullptr);
    EXPECT_EQ(meta.calls, Json::array());
  }
}

class Library : public ::testing::Test {
 protected:
  // Two separate temporary trees: the library lives under root, while outside holds the targets
  // that links try to reach. Both must be declared before lib, whose initialiser reads root.
  TempDir root, outside;
  fs::path lib = root / "skills";
  void skill(const std::string& bucket, const std::string& id, const std::string& text = "# S\nIntro\n") {
    write_text(lib / bucket / id / "SKILL.md", text);
  }
};

TEST_F(Library, CatalogueAndPathsStayInsideTheLibrary) {
  skill("build", "compile", "---\nname: Compile\ndescription: c\n---\n# Compile\nTurns code into programs.\n");
  skill("build", "link");
  // A bucket whose name starts with an underscore is left out of the catalogue and cannot be
  // resolved either.
  skill("_drafts", "secret");
  // The bucket has a folder but no SKILL.md, so the whole bucket is missing from the expected
  // catalogue.
  fs::create_directories(lib / "empty" / "no-skill-file");
  write_text(outside / "stolen" / "SKILL.md", "# Stolen\n");
  fs::create_directory_symlink(outside / "stolen", lib / "build" / "escape");  // a skill linked out of the library
  fs::create_directory_symlink(outside.path(), lib / "linked");               // a bucket linked out of it
  write_text(outside.path() / "SKILL.md", "# Outside\n");
  // Here the folder really is inside the library and only its SKILL.md links out, so checking the
  // folder's path alone would let it through.
  fs::create_directories(lib / "build" / "badlink");
  fs::create_symlink(outside / "stolen" / "SKILL.md", lib / "build" / "badlink" / "SKILL.md");

  // "link" has no front matter, so it takes its folder name rather than its heading "S", and its
  // description is empty.
  EXPECT_EQ(catalogue(lib), Json::parse(R"([{"id": "build", "name": "build", "skills": [
      {"id": "compile", "name": "Compile", "description": "c", "intro": "Turns code into programs.", "source": "system"},
      {"id": "link", "name": "link", "description": "", "intro": "Intro", "source": "system"}], "source": "system"}])"));

  // Some refused names lead to real places inside the library: ".." with "skills" comes back to
  // lib itself, and "build/../build" reaches the real build bucket. They must fail because of how
  // the names are written, not because the target is absent.
  struct Case {
    const char* bucket;
    const char* skill;
    bool found;
  } cases[] = {
      {"build", "compile", true}, {"..", "skills", false},   {"build", "..", false},    {"build/../build", "link", false},
      {"", "link", false},        {"build", "", false},       {"_drafts", "secret", false}, {"build", "escape", false},
      {"linked", "stolen", false}, {"build", "badlink", false}, {"build", "missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_skill_dir(lib, c.bucket, c.skill).has_value(), c.found) << c.bucket << "/" << c.skill;

  // The flat listing must apply the same exclusions as the catalogue, in the same order.
  std::vector<std::string> ids;
  for (const auto& s : library_skills(lib)) ids.push_back(s.bucket + "/" + s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"build/compile", "build/link"}));
}

TEST_F(Library, ProjectSkillsMergeIntoTheCatalogue) {
  skill("build", "compile");
  skill("build", "link");
  // The project has its own build/link, which shadows the library's, and a bucket "local" that the
  // library lacks.
  write_text(root / "proj" / ".claude" / "skills" / "build" / "link" / "SKILL.md", "---\nname: Our Link\n---\n");
  write_text(root / "proj" / ".claude" / "skills" / "local" / "mine" / "SKILL.md", "# Mine\n");
  const Json merged = catalogue_with_project(lib, root / "proj");
  ASSERT_EQ(merged.size(), 2u);
  // The bucket is "mixed" because compile still comes from the library while link now comes from
  // the project. The project's entry takes the place of the library's at index 1 instead of being
  // added after it.
  EXPECT_EQ(merged[0]["source"], "mixed");
  EXPECT_EQ(merged[0]["skills"][1]["name"], "Our Link");
  EXPECT_EQ(merged[0]["skills"][1]["source"], "project");
  EXPECT_EQ(merged[1]["id"], "local");
  EXPECT_EQ(merged[1]["source"], "project");
}

TEST_F(Library, ContentHashFollowsPathsAndBytesButNotLinksOut) {
  skill("b", "s", "# S\n");
  write_text(lib / "b" / "s" / "refs" / "a.md", "a");
  const auto base = content_hash(lib / "b" / "s", lib);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 64u);

  // A link to a file outside the root is neither read nor hashed.
  write_text(outside / "secret.txt", "secret");
  fs::create_symlink(outside / "secret.txt", lib / "b" / "s" / "leak.txt");
  // The folder now has one more entry, yet the hash must equal the base taken before the link was
  // made.
  EXPECT_EQ(content_hash(lib / "b" / "s", lib), base);
  std::vector<std::string> files;
  for (const auto& f : skill_files(lib / "b" / "s", lib)) files.push_back(f.relative);
  // Paths are relative to the skill folder, and "SKILL.md" precedes "refs/a.md".
  EXPECT_EQ(files, (std::vector<std::string>{"SKILL.md", "refs/a.md"}));

  write_text(lib / "b" / "s" / "refs" / "extra.md", "");
  EXPECT_NE(content_hash(lib / "b" / "s", lib), base);  // an empty extra file still counts
  // The extra file goes first, so that the next difference can come only from the rename.
  fs::remove(lib / "b" / "s" / "refs" / "extra.md");
  fs::rename(lib / "b" / "s" / "refs" / "a.md", lib / "b" / "s" / "refs" / "b.md");
  EXPECT_NE(content_hash(lib / "b" / "s", lib), base);  // same bytes under another name
  EXPECT_FALSE(content_hash(lib / "b" / "missing", lib));
  // This folder exists and has a file in it, so the refusal comes from its lying outside the root.
  EXPECT_FALSE(content_hash(outside.path(), lib));
}

}  // namespace
}  // namespace kav::skills
