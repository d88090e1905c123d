/*
 * Lists, registers and updates a project's databases from the command line by sending JSON
 * requests to the Platform service. A registration first reads the project's row from Core; when
 * that row has a local path, it creates the SQLite file on disk before the Platform hears of it,
 * and removes it again if the Platform refuses. Requests to the Platform go through one helper
 * that turns a failed reply into a status and message, and the commands print either the reply or
 * that message. Nothing is kept between commands.
 */
#include "core/cli/registered_dbs.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "runtime/http_types.hpp"

namespace kav::core {
namespace fs = std::filesystem;
namespace {

using namespace kav::cli;

// The name is encoded as one path segment, so a slash or space in it cannot change the route;
// project "shop" gives /projects/shop/databases.
std::string databases_path(const std::string& project) {
  return "/projects/" + encode_path_segment(project) + "/databases";
}

// One attempt at the Platform service, with the CLI's credential when one
// resolves; a refusal reads as the reply's message or the reason phrase.
Result<Json> platform(PeerRequest r) {
  // A successful reply is passed on untouched; what follows rebuilds a failure around a message
  // that is not empty, keeping the status.
  auto reply = call(peer("platform"), r, LOOKUP);
  if (reply) return reply;
  std::string message = error_message(reply.error());
  if (message.empty()) message = std::string(http::reason_phrase(reply.error().status));
  return fail(reply.error().status, message);
}

// The dereference after the error branch relies on _err not returning: a failed reply holds no
// value to read. cmd_register_db calls platform() directly instead, because it has a folder to
// remove before it exits.
Json platform_or_exit(PeerRequest r) {
  auto reply = platform(std::move(r));
  if (!reply) _err(error_message(reply.error()));
  return *reply;
}

bool is_db_name(const std::string& name) {
  // The empty test is needed because all_of holds for an empty range. Dots and slashes are outside
  // the set, so a name such as "../x" cannot leave db/.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Copies the options given into the body under their Platform names.
void put_given(const Args& args, Json& body, std::initializer_list<std::pair<const char*, const char*>> names) {
  // The integer reading is tried first, so a port goes into the body as a JSON number and other
  // options as text. An option that was not given adds no member at all, unlike the explicit nulls
  // cmd_register_db sends.
  for (const auto& [option, member] : names) {
    if (auto i = args.integer(option)) body[member] = *i;
    else if (auto s = args.str(option)) body[member] = *s;
  }
}

}  // namespace

Result<std::string> create_local_db_folder(const fs::path& project_path, const std::string& name) {
  if (!is_db_name(name))
    return fail(400,
                "database name must contain only letters, numbers, hyphens, and underscores (no spaces, slashes, or "
                "\"..\")");
  const fs::path folder = project_path / "db" / name;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling symlink of this name counts as taken.
  if (fs::exists(fs::symlink_status(folder, ec))) return fail(409, "a db/ folder named '" + name + "' already exists");
  // Only the parent is made here. An error is not examined at this point: if db/ is still missing,
  // creating the folder inside it fails next and reports its own error.
  fs::create_directories(project_path / "db", ec);
  // create_directory returns false without an error code when the directory already exists, which
  // here means it appeared after the check above. That case is a 409 like the first one, not a
  // 500.
  if (!fs::create_directory(folder, ec)) {
    if (ec) return fail(500, "cannot create " + folder.string() + ": " + ec.message());
    return fail(409, "a db/ folder named '" + name + "' already exists");
  }
  try {
    // The temporary closes its connection at the end of the statement; opening with OPEN_CREATE is
    // all that is needed to make the file.
    SQLite::Database(folder / (name + ".db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  } catch (const std::exception& e) {
    // Removes the folder made above, so a failed attempt does not block the next one with a 409.
    fs::remove_all(folder, ec);
    return fail(500, std::string("cannot create the database file: ") + e.what());
  }
  return name + "/" + name + ".db";
}

void cmd_list_registered_dbs(const Args& args) { _out(platform_or_exit({.path = databases_path(args.value("project"))})); }

void cmd_register_db(const Args& args) {
  const std::string project = args.value("project");
  const std::string name = args.value("name");
  // Core is asked before anything is created, so a failed project lookup leaves no folder behind.
  const Json row = request_or_exit(peer("core"), {.path = "/projects/" + encode_path_segment(project)});
  const std::string type = args.str("type").value_or("local");
  const std::string project_path = strip(json_str(row, "path"));
  Json body{{"name", name}};
  Json path = nullptr;
  std::optional<fs::path> created;  // removed again when the Platform refuses
  // The three local spellings are all registered as local_git and need a path relative to db/.
  // With any other type the path stays null and nothing is created on disk.
  if (type == "local" || type == "local_git" || type == "local_abs") {
    body["db_type"] = "local_git";
    // Without a project path there is nowhere to create a file, so the caller has to name one and
    // it is registered as given.
    if (project_path.empty()) {
      const std::string given = args.str("file_path").value_or("");
      if (strip(given).empty()) _err("project has no local path; pass --file-path for the db/-relative path");
      if (!is_relative_inside(given)) _err("--file-path must be a path relative to db/, such as app/app.db");
      path = given;
    } else {
      auto rel = create_local_db_folder(project_path, name);
      if (!rel) _err(error_message(rel.error()));
      path = *rel;
      // Set only after the folder was created by this run, so the cleanup below cannot delete one
      // that existed before.
      created = fs::path(project_path) / "db" / name;
    }
  } else {
    body["db_type"] = type;
  }
  // A blank github_url counts as none and gives origin "local".
  body["origin"] = strip(json_str(row, "github_url")).empty() ? "local" : "git";
  body["path"] = path;
  body["host"] = args.str("host") ? Json(*args.str("host")) : Json(nullptr);
  body["port"] = args.integer("port") ? Json(*args.integer("port")) : Json(nullptr);
  body["db_schema"] = args.str("schema") ? Json(*args.str("schema")) : Json(nullptr);
  auto reply = platform({.method = "POST", .path = databases_path(project), .body = body});
  if (!reply) {
    // A refused registration leaves no folder behind, so the same name can be registered again.
    std::error_code ec;
    if (created) fs::remove_all(*created, ec);
    _err(error_message(reply.error()));
  }
  _out(*reply);
}

void cmd_update_registered_db(const Args& args) {
  const std::string project = args.value("project");
  std::string current = args.str("name").value_or("");
  // --path takes precedence: when both options are given, the name found through the path replaces
  // the one from --name.
  if (const std::string path = args.str("path").value_or(""); !path.empty()) {
    const Json entries = platform_or_exit({.path = databases_path(project)});
    // The comparison is exact text against the registered path, and the first match wins.
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const Json& e) { return e.is_object() && json_str(e, "path") == path; });
    if (it == entries.end()) _err("no registered database with path '" + path + "' for '" + project + "'");
    current = json_str(*it, "name");
  }
  if (current.empty()) _err("--path or --name is required to identify the database");
  Json body = Json::object();
  // Each pair is option, then body member: --name already identifies the row, so the replacement
  // name arrives as new_name and is sent as "name".
  put_given(args, body, {{"new_name", "name"}, {"type", "db_type"}, {"host", "host"}, {"port", "port"}, {"schema", "db_schema"}});
  _out(platform_or_exit(
      {.method = "PATCH", .path = databases_path(project) + "/" + encode_path_segment(current), .body = body}));
}

}  // namespace kav::core
