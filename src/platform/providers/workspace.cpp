/*
 * Finds the directory in which a project's files can be worked on. One variant accepts a folder
 * already on this machine, the other obtains a clone from the project's repository URL. Both share
 * one signature, each ignores the argument meant for the other, and both report problems as text
 * naming the project.
 */
#include <filesystem>

#include "common/text.hpp"
#include "platform/providers/seams.hpp"
#include "runner/git.hpp"

namespace kav::providers {

std::expected<std::string, std::string> LocalWorkspace::get_workspace_path(std::string_view project_name,
                                                                           std::string_view local_path,
                                                                           std::string_view) {
  // Stripping first makes a path of blanks count as not configured.
  const std::string path = strip(local_path);
  const std::string project(project_name);
  if (path.empty()) return std::unexpected("project '" + project + "' has no local path configured");
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined is reported like a
  // missing one.
  if (!std::filesystem::is_directory(path, ec))
    return std::unexpected("project '" + project + "' local path '" + path + "' does not exist on this machine");
  return path;
}

std::expected<std::string, std::string> ClonedWorkspace::get_workspace_path(std::string_view project_name,
                                                                            std::string_view,
                                                                            std::string_view github_url) {
  const std::string url = strip(github_url);
  const std::string project(project_name);
  if (url.empty())
    return std::unexpected("project '" + project + "' has no github_url registered \xE2\x80\x94 cannot clone");
  // An injected clone_ takes the place of the real git work and receives the stripped URL.
  if (clone_) return clone_(project_name, url);
  return clone_or_pull_project(project, url);
}

}  // namespace kav::providers
