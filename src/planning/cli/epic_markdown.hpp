#pragma once
// Reads an epic's Markdown plan file: the epic's one-line description and each
// story's user story and acceptance criteria.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kav::planning {

struct StorySection {
  std::string story_id;
  std::optional<std::string> user_story;
  std::optional<std::string> acceptance_criteria;
};

struct EpicFile {
  std::optional<std::string> description;
  std::vector<StorySection> stories;
};

EpicFile parse_epic_file(std::string_view text);

}  // namespace kav::planning
