// The static readers of a project's infrastructure files. They read only
// inside the installation or a registered project folder the caller may
// see (or a git worktree of one), and never run anything.
#include "infrastructure/project_roots.hpp"
#include "infrastructure/readers/containers.hpp"
#include "infrastructure/readers/terraform.hpp"
#include "infrastructure/readers/workflows.hpp"
#include "infrastructure/routes/handlers.hpp"
#include "runtime/paths.hpp"
#include "runtime/peers.hpp"

namespace kav::infrastructure::handlers {
namespace {

namespace fs = std::filesystem;

// Asks the core service anew on each call. A failed call or a reply without a `projects` list is a
// 503; returning an empty list instead would make reader_root answer with a misleading 403.
Result<std::vector<RegisteredProject>> registered_projects() {
  auto r = call(peer("core"), {.path = "/projects"}, PEER_CALL);
  if (!r || !r->is_object() || !(*r)["projects"].is_array())
    return fail(503, "cannot check project_root: core service " +
                         (r ? std::string("sent a malformed reply") : http_error_text(r.error())));
  std::vector<RegisteredProject> out;
  for (const auto& p : (*r)["projects"]) {
    const std::string name = json_str(p, "name");
    const std::string path = json_str(p, "path");
    // An entry without a name or a path is skipped, as it could not be tied to both a folder and
    // the caller's rights.
    if (!name.empty() && !path.empty()) out.push_back({name, resolve_project_fs_path(name, path)});
  }
  return out;
}

// Without project_root the installation folder is used and no project is looked up. A given path
// must be absolute, which is tested before the call to the core service is spent.
Result<fs::path> reader_root(Call& c) {
  const auto given = c.query("project_root");
  if (!given) return install_root();
  const fs::path root(*given);
  const std::string quoted = "'" + *given + "'";
  if (!root.is_absolute()) return fail(400, "project_root must be an absolute path: " + quoted);
  auto projects = registered_projects();
  if (!projects) return std::unexpected(projects.error());
  bool allowed = false;
  // A folder may belong to more than one project; being allowed to see one of them is enough.
  for (const auto& name : projects_owning(root, *projects)) allowed = allowed || c.can_see_project(name);
  if (!allowed) return fail(403, "project_root is not a registered project folder: " + quoted);
  std::error_code ec;
  // Tested after the permission, so a refused path gets the same 403 whether or not it exists.
  // Passing `ec` makes a file-system error read as false instead of throwing, which matters
  // because reader_root runs outside read_project's try block.
  if (!fs::is_directory(root, ec)) return fail(400, "project_root does not exist or is not a directory: " + quoted);
  return root;
}

// Resolves the root, then runs one reader on a ProjectFiles made for this request. Handlers are
// tried in order, so the read limit has to stay ahead of the general exception to be answered with
// 422 and not 500.
template <typename F>
Result<Json> read_project(Call& c, F&& read) {
  auto root = reader_root(c);
  if (!root) return std::unexpected(root.error());
  try {
    ProjectFiles files(*root);
    return read(files);
  } catch (const ReadLimitExceeded& e) {
    return fail(422, e.what());
  } catch (const std::exception& e) {
    return fail(500, e.what());
  }
}

}  // namespace

Result<Json> get_platform_stack(Call& c) {
  return read_project(c, [](ProjectFiles& f) { return Json{{"stacks", read_stacks(f)}, {"source", "static-config"}}; });
}

// Derived from the same read_stacks result that get_platform_stack returns, so the two answers
// describe the same set of stacks.
Result<Json> get_platform_environments(Call& c) {
  return read_project(c, [](ProjectFiles& f) {
    return Json{{"environments", stack_environments(read_stacks(f))}, {"source", "static-config"}};
  });
}

// The reader's object goes out as it is; the other handlers here wrap theirs and add `source`.
Result<Json> get_platform_containerization(Call& c) {
  return read_project(c, [](ProjectFiles& f) { return read_containerization(f); });
}

Result<Json> get_platform_cicd(Call& c) {
  return read_project(c, [](ProjectFiles& f) { return Json{{"workflows", read_workflows(f)}, {"source", "static-config"}}; });
}

}  // namespace kav::infrastructure::handlers
