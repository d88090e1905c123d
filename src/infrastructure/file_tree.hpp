#pragma once
// Suggested file trees: flat lists of nodes {"id", "name", "type", "parentId"}
// (parentId null or absent at the top). A template's tree is merged with the
// installation's global tree, and a new project's folder can be laid out
// from the result.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "runtime/error.hpp"

namespace kav::infrastructure {

// How deep a tree may nest before a merge refuses it.
inline constexpr size_t MAX_TREE_DEPTH = 100;

// Merges the global tree with a template's tree level by level, names matched
// without regard to case, the template's node standing for a shared name.
// Ids are "m" + the first 10 hex digits of the MD5 of the node's path, so the
// same paths always give the same ids; parents come before their children.
Result<Json> merge_trees(const Json& global_nodes, const Json& template_nodes);

// {"name", "resolved_by": "overlay"} for every overlay node whose lower-cased
// name some base node shares.
Json merge_conflicts(const Json& base, const Json& overlay);

// A duplicate id or a parentId cycle in a template's tree (nodes already
// checked to be objects with string ids), as a validation message.
std::optional<std::string> tree_structure_fault(const Json& nodes);

struct LaidOut {
  std::vector<std::string> created;  // relative paths, in creation order
  std::vector<std::string> existing;  // relative paths that were already there (left untouched)
  bool made_root = false;             // the folder itself did not exist before
};

// Creates the tree's folders and empty files under `root` (created when
// missing). Names must be plain file names; nothing existing is overwritten
// and nothing is written outside `root`. On failure everything this call
// created is removed again.
Result<LaidOut> lay_out_tree(const std::filesystem::path& root, const Json& nodes);

// Removes what lay_out_tree created (files, then folders left empty, the
// folder itself last when it made it).
void remove_laid_out(const std::filesystem::path& root, const LaidOut& laid);

}  // namespace kav::infrastructure
