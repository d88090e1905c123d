/*
 * Merges two flat node lists into one tree, checks a list for structural faults, and creates a
 * tree on disk. A merge first indexes both lists by parent, then descends them together, emitting
 * each node before its children. Laying out relies on that order: it turns nodes into relative
 * paths in one pass, which needs every parent to come first, and only then touches the disk. What
 * it creates is recorded as it goes, so that a failure, or a later caller, can remove exactly
 * those paths.
 */
#include "infrastructure/file_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace kav::infrastructure {
namespace fs = std::filesystem;
namespace {

// A node's id or parentId as an index key; ids are text, but a number is
// keyed by its text so that it still finds its children.
std::string key_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A missing parentId and an explicit null both mean the top level; an empty string does not, and
// is looked up as an ordinary id.
bool is_top(const Json& node) {
  const auto it = node.find("parentId");
  return it == node.end() || it->is_null();
}

// Holds pointers into the node list it was built from, so that list must outlive the index and
// stay unchanged.
struct Index {
  std::vector<const Json*> top;
  std::map<std::string, std::vector<const Json*>> children;  // by parentId

  // Entries that are not objects or lack a text name are dropped. A node whose parentId matches no
  // id is filed under a key that no lookup asks for, so it and its descendants drop out of the
  // merge silently.
  explicit Index(const Json& nodes) {
    if (!nodes.is_array()) return;
    for (const auto& n : nodes) {
      if (!n.is_object() || !n.contains("name") || !n["name"].is_string()) continue;
      if (is_top(n))
        top.push_back(&n);
      else
        children[key_of(n["parentId"])].push_back(&n);
    }
  }
  // A null node, one without an id and one without children all give the same shared empty list,
  // so callers need no special case for a name found in one tree only.
  const std::vector<const Json*>& of(const Json* node) const {
    static const std::vector<const Json*> none;
    if (!node || !node->contains("id")) return none;
    const auto it = children.find(key_of((*node)["id"]));
    return it == children.end() ? none : it->second;
  }
};

// Walks both trees at once and appends to a single output list; the branch sets are the only state
// carried between levels.
struct Merger {
  const Index& g;
  const Index& t;
  Json out = Json::array();
  // Ids on the current branch of each tree: a node met again there (two
  // nodes sharing an id, a parentId loop) contributes no further children.
  std::set<std::string> g_branch, t_branch;

  // Emits one level and recurses through descend. With template children Src, docs and global
  // children SRC, tests, the names become src, docs, tests, and the first is written as Src
  // because the template's node wins.
  std::optional<Error> level(const std::vector<const Json*>& g_kids, const std::vector<const Json*>& t_kids,
                             const std::string& prefix, const Json& parent_id, size_t depth) {
    if (g_kids.empty() && t_kids.empty()) return std::nullopt;
    // The top is depth 0 and an empty level returns before this check, so the error needs actual
    // nodes at depth 101.
    if (depth > MAX_TREE_DEPTH)
      return error_of(400, "file tree nests deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels");
    std::vector<std::string> names;
    // Only the pointer is replaced by a later sibling: the name keeps its first position, and the
    // earlier sibling's children are not merged in.
    std::map<std::string, const Json*> t_by, g_by;  // a later sibling of the same name stands for it
    for (const Json* n : t_kids) {
      const std::string l = to_lower((*n)["name"].get<std::string>());
      if (!t_by.contains(l)) names.push_back(l);
      t_by[l] = n;
    }
    // Names the template already listed are not added again, so global-only names follow the
    // template's.
    for (const Json* n : g_kids) {
      const std::string l = to_lower((*n)["name"].get<std::string>());
      if (!t_by.contains(l) && !g_by.contains(l)) names.push_back(l);
      g_by[l] = n;
    }
    for (const auto& l : names) {
      const Json* tn = t_by.contains(l) ? t_by[l] : nullptr;
      const Json* gn = g_by.contains(l) ? g_by[l] : nullptr;
      const Json& canon = tn ? *tn : *gn;
      const std::string name = canon["name"].get<std::string>();
      const std::string path = prefix + "/" + name;
      // The path starts with a slash and uses the chosen node's spelling, so a top-level Src
      // hashes "/Src". A change of case in the template therefore changes the id.
      const std::string id = "m" + md5_hex(path).substr(0, 10);
      const Json type = canon.contains("type") && canon["type"].is_string() ? canon["type"] : Json("folder");
      // Pushed before descending, because node_paths refuses a child that precedes its parent.
      out.push_back(Json{{"id", id}, {"name", name}, {"type", type}, {"parentId", parent_id}});
      if (auto e = descend(gn, tn, path, id, depth)) return e;
    }
    return std::nullopt;
  }

  // Merges the children of one matched pair, either side of which may be null. Both trees keep
  // their own branch set, since the same id may occur in each without any relation.
  std::optional<Error> descend(const Json* gn, const Json* tn, const std::string& path, const std::string& id,
                               size_t depth) {
    // Returns the key only if this call added it. If a node with id "a" has a child that also has
    // id "a", the child is emitted but gets no children, which ends the recursion.
    auto enter = [](std::set<std::string>& branch, const Json* n) -> std::optional<std::string> {
      if (!n || !n->contains("id")) return std::nullopt;
      std::string k = key_of((*n)["id"]);
      if (!branch.insert(k).second) return std::nullopt;
      return k;
    };
    const auto gk = enter(g_branch, gn);
    const auto tk = enter(t_branch, tn);
    static const std::vector<const Json*> none;
    auto e = level(gk ? g.of(gn) : none, tk ? t.of(tn) : none, path, Json(id), depth + 1);
    // Only a key this call added is erased; otherwise a repeated node would clear the mark its
    // ancestor still needs. Erasing on the way out lets the same id be expanded again on a sibling
    // branch.
    if (gk) g_branch.erase(*gk);
    if (tk) t_branch.erase(*tk);
    return e;
  }
};

// Relative paths of the nodes, parents first; an error when a name cannot
// be a file name or a node's parent is unknown.
Result<std::vector<std::pair<std::string, bool>>> node_paths(const Json& nodes) {
  std::map<std::string, std::string> path_of;  // id -> relative path
  std::vector<std::pair<std::string, bool>> out;  // (path, is folder)
  for (const auto& n : nodes) {
    const std::string name = json_str(n, "name");
    if (!is_safe_path_component(name))
      return fail(400, "file tree node name " + py_repr(n.value("name", Json(nullptr))) + " cannot be a file name");
    std::string path = name;
    if (!is_top(n)) {
      const auto parent = path_of.find(key_of(n["parentId"]));
      if (parent == path_of.end()) return fail(400, "file tree node " + py_repr(name) + " comes before its parent");
      path = parent->second + "/" + name;
    }
    // Stored after the parent lookup, so a node naming its own, not yet seen id as parent is
    // refused.
    path_of[key_of(n.value("id", Json(nullptr)))] = path;
    // Only the type "file" makes a file; other text is laid out as a folder.
    out.emplace_back(path, json_str(n, "type", "folder") != "file");
  }
  return out;
}

}  // namespace

// The output nodes hold their own names and types, so the result does not depend on the two
// indexes or the inputs.
Result<Json> merge_trees(const Json& global_nodes, const Json& template_nodes) {
  const Index g(global_nodes), t(template_nodes);
  Merger m{g, t};
  if (auto e = m.level(g.top, t.top, "", Json(nullptr), 0)) return std::unexpected(*e);
  return std::move(m.out);
}

// Compares names across whole lists and ignores position: a "docs" nested in the overlay conflicts
// with a "docs" anywhere in the base. Overlay order is kept, and repeated overlay names are
// reported each time.
Json merge_conflicts(const Json& base, const Json& overlay) {
  std::set<std::string> base_names;
  for (const auto& n : base)
    if (n.is_object() && n.contains("name") && n["name"].is_string()) base_names.insert(to_lower(n["name"].get<std::string>()));
  Json out = Json::array();
  for (const auto& n : overlay)
    if (n.is_object() && n.contains("name") && n["name"].is_string() &&
        base_names.contains(to_lower(n["name"].get<std::string>())))
      out.push_back(Json{{"name", n["name"]}, {"resolved_by", "overlay"}});
  return out;
}

// Reports duplicate ids first, since the parent map can hold one parent per id. A parentId that
// matches no node is not a fault here; the upward walk just ends there.
std::optional<std::string> tree_structure_fault(const Json& nodes) {
  std::map<std::string, std::optional<std::string>> parent_of;  // id -> parentId
  for (const auto& n : nodes) {
    const std::string id = n["id"].get<std::string>();
    if (parent_of.contains(id)) return "'file_tree' has more than one node with id " + py_repr(id);
    parent_of[id] = is_top(n) ? std::nullopt : std::optional(key_of(n["parentId"]));
  }
  // Walk up from every node; a walk that meets a node of its own walk loops.
  enum State { unseen, walking, done };
  std::map<std::string, State> state;
  for (const auto& [start, _] : parent_of) {
    std::vector<std::string> walk;
    std::optional<std::string> at = start;
    while (at && parent_of.contains(*at) && state[*at] != done) {
      // With a under b and b under a, the walk from a marks a and b, then meets a still marked as
      // walking.
      if (state[*at] == walking) return "'file_tree' has a parentId cycle through " + py_repr(*at);
      state[*at] = walking;
      walk.push_back(*at);
      at = parent_of[*at];
    }
    // Marked done once the walk ends cleanly, so later walks stop here instead of taking a
    // leftover walking mark for a cycle. It also means each node is climbed through once.
    for (const auto& id : walk) state[id] = done;
  }
  return std::nullopt;
}

// All names and parents are checked before the first disk change, so a malformed tree fails
// without leaving anything to undo.
Result<LaidOut> lay_out_tree(const fs::path& root, const Json& nodes) {
  auto paths = node_paths(nodes);
  if (!paths) return std::unexpected(paths.error());
  std::error_code ec;
  LaidOut laid;
  if (!fs::exists(root, ec)) {
    fs::create_directories(root, ec);
    if (ec) return fail(500, "cannot create " + root.string() + ": " + ec.message());
    laid.made_root = true;
  }
  // Captures the record by reference, so it removes whatever had been created up to the moment of
  // failure.
  auto undo = [&](const std::string& why) {
    remove_laid_out(root, laid);
    return fail(500, why);
  };
  for (const auto& [rel, is_folder] : *paths) {
    const fs::path target = root / rel;
    // A parent reached through a link that leaves the project is refused.
    if (!is_within(root, target.parent_path())) return undo(rel + " would be written outside " + root.string());
    // Looks at the entry itself, not at a link's target. A dangling link thus counts as existing,
    // and a link standing where a folder is wanted is refused even if it leads to a folder.
    const auto status = fs::symlink_status(target, ec);
    if (fs::exists(status)) {
      if (is_folder && !fs::is_directory(status)) return undo(rel + " exists and is not a folder");
      laid.existing.push_back(rel);
      continue;
    }
    if (is_folder) {
      // Also returns false, without an error, when a folder has appeared since the check; treating
      // that as failure keeps a folder made by someone else out of the created list.
      if (!fs::create_directory(target, ec)) return undo("cannot create " + rel + ": " + ec.message());
    } else {
      // O_EXCL makes the open fail if anything has appeared at the path since the check, so an
      // existing file is never opened or truncated.
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) return undo("cannot create " + rel + ": " + std::error_code(errno, std::generic_category()).message());
      ::close(fd);
    }
    // Recorded only after success, because removal trusts this list to name nothing but this
    // call's own work.
    laid.created.push_back(rel);
  }
  return laid;
}

// Goes backwards through creation order so that contents are removed before their folder. A folder
// that has since gained other files is not empty, so its removal fails; the error is ignored and
// the folder stays.
void remove_laid_out(const fs::path& root, const LaidOut& laid) {
  std::error_code ec;
  for (auto it = laid.created.rbegin(); it != laid.created.rend(); ++it) fs::remove(root / *it, ec);
  if (laid.made_root) fs::remove(root, ec);
}

}  // namespace kav::infrastructure
