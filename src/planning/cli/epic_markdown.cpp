/*
 * Scans Markdown line by line and collects an epic's description and its stories' texts.
 * parse_epic_file splits the text, lets read_description look below the first epic heading, then
 * walks the lines with a pointer to the story being filled. A story heading moves that pointer,
 * another epic heading clears it, and the two bold markers take the lines below them until
 * ends_block says stop. Parts that are not found stay nullopt.
 */
#include "planning/cli/epic_markdown.hpp"

#include <regex>

#include "common/text.hpp"

namespace kav::planning {
namespace {

const std::regex& epic_heading() {
  static const std::regex re(R"(^#\s+EPIC-)");
  return re;
}
const std::regex& story_heading() {
  static const std::regex re(R"(^###\s+(EPIC-[A-Za-z0-9_-]+):)");
  return re;
}
const std::regex& epic_level_heading() {
  static const std::regex re(R"(^#{1,3}\s+EPIC-)");
  return re;
}
const std::regex& any_heading() {
  static const std::regex re(R"(^#{1,3}\s)");
  return re;
}

// The heading test uses the unstripped line, so an indented "# x" does not end a block, and
// neither does "#### x", which has more than three marks.
bool ends_block(const std::string& line) {
  const std::string t = strip(line);
  return t.starts_with("**") || t == "---" || std::regex_search(line, any_heading());
}

std::optional<std::string> read_description(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!std::regex_search(lines[i], epic_heading())) continue;
    // Looks at no more than seven lines below the heading. Blank lines and "---" are passed over,
    // and any other text before the quote means there is no description.
    for (size_t j = i + 1; j < lines.size() && j <= i + 7; ++j) {
      const std::string t = strip(lines[j]);
      if (t.starts_with("> ")) return strip(t.substr(2));
      if (!t.empty() && t != "---") return std::nullopt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

EpicFile parse_epic_file(std::string_view text) {
  std::vector<std::string> lines = split(text, '\n');
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  EpicFile out;
  out.description = read_description(lines);
  StorySection* current = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    // Must run before the epic-level test, because "### EPIC-7-1: Login" matches both patterns and
    // would otherwise close the story instead of opening it.
    if (std::regex_search(lines[i], m, story_heading())) {
      out.stories.push_back({m[1].str(), std::nullopt, std::nullopt});
      // push_back may move the stories in memory, so the pointer is taken afresh after each one.
      current = &out.stories.back();
      continue;
    }
    if (std::regex_search(lines[i], epic_level_heading())) {
      current = nullptr;
      continue;
    }
    if (!current) continue;
    const std::string t = strip(lines[i]);
    if (t == "**User Story**") {
      std::vector<std::string> parts;
      size_t j = i + 1;
      for (; j < lines.size() && !ends_block(lines[j]); ++j)
        if (!strip(lines[j]).empty()) parts.push_back(strip(lines[j]));
      if (!parts.empty()) current->user_story = join(parts, " ");
      i = j - 1;
    } else if (t == "**Acceptance Criteria**") {
      std::vector<std::string> items;
      size_t j = i + 1;
      for (; j < lines.size() && !ends_block(lines[j]); ++j)
        if (strip(lines[j]).starts_with("- ")) items.push_back(strip(lines[j]));
      // Items keep their "- " prefix, one per line; lines in the block that are not bullets are
      // left out.
      if (!items.empty()) current->acceptance_criteria = join(items, "\n");
      i = j - 1;
    }
  }
  return out;
}

}  // namespace kav::planning
