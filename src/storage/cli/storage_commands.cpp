// backup, list-backups, restore: the per-service databases of this
// installation (KAV_DB_DIR or <install root>/db). export-data, restore-data:
// the whole data of a desktop installation as one archive.
#include "storage/cli/storage_commands.hpp"

#include <algorithm>
#include <string>

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "runtime/paths.hpp"
#include "runtime/profile.hpp"
#include "storage/backup.hpp"
#include "storage/whole_data.hpp"

namespace kav::cli {
namespace {

namespace fs = std::filesystem;
using namespace kav::storage;

// One database that cannot be copied does not stop the others: its error goes into `failed` under
// its name and the loop goes on. Partial failure is told through `failed`, not through `ok`.
void cmd_backup(const Args&) {
  Json backed_up = Json::array();
  Json failed = Json::object();
  for (const auto& db : discover_databases(per_service_db_root())) {
    const fs::path dir = db.path.parent_path() / "backups";
    auto r = run_backup(dir, db.name, db.path);
    if (!r) {
      failed[db.name] = r.error();
      continue;
    }
    backed_up.push_back({{"database", db.name}, {"file", r->file.string()}});
    // Runs only after a good copy, so a database that can no longer be backed up keeps its old
    // backups.
    prune_backups(dir);
  }
  _out({{"ok", true}, {"backed_up", backed_up}, {"failed", failed}});
}

void cmd_list_backups(const Args&) {
  _out(list_backups(discover_databases(per_service_db_root())));
}

// `--db` has to equal the live file's name without extension, so a restore replaces a database
// that is present and does not create a new one. The code relies on `_err` not returning: `live`
// is dereferenced right after the check.
void cmd_restore(const Args& args) {
  const std::string file = args.value("file");
  const std::string name = args.value("db");
  std::error_code ec;
  if (!fs::exists(file, ec)) _err("backup file not found: " + file);
  const fs::path root = per_service_db_root();
  const auto dbs = discover_databases(root);
  const auto live = std::find_if(dbs.begin(), dbs.end(), [&](const DiscoveredDb& d) { return d.name == name; });
  if (live == dbs.end()) _err("no local database found matching --db='" + name + "' under " + root.string());
  // The `pre_snapshot` default applies, so the live file is first copied into its own `backups`
  // folder, and a failed copy ends the restore with nothing replaced.
  auto r = run_restore(file, live->path, name, live->path.parent_path() / "backups");
  if (!r) _err(r.error());
  Json out = {{"ok", true}, {"restored_from", fs::absolute(file).string()}, {"format", BACKUP_FORMAT}};
  const Json restored = r->to_json();
  // Lifts the fields of the result to the top level of the answer, beside `restored_from` and
  // `format`.
  for (const auto& [k, v] : restored.items()) out[k] = v;
  _out(out);
}

// The whole-data archive is a desktop feature; hosted installations back up
// on the server side.
bool skipped_under_saas(std::string_view command) {
  // True tells the caller to return at once, because the answer has already been printed. It
  // reports `ok` with `skipped`, so a script running on a hosted installation does not see a
  // failure.
  if (!IS_SAAS()) return false;
  _out({{"ok", true},
        {"skipped", true},
        {"message",
         std::string(command) + " is a desktop-only command; SaaS deployments use server-side backups instead."}});
  return true;
}

void cmd_export_data(const Args& args) {
  if (skipped_under_saas("export-data")) return;
  const std::string out = args.value("out");
  auto r = export_data(whole_data_layout(), out);
  if (!r) _err(r.error());
  _out({{"ok", true}, {"exported", r->exported}, {"archive", r->archive.string()}});
}

void cmd_restore_data(const Args& args) {
  if (skipped_under_saas("restore-data")) return;
  const std::string file = args.value("file");
  auto r = restore_data(whole_data_layout(), file);
  if (!r) _err(r.error());
  _out({{"ok", true}, {"restored", r->restored}, {"to", r->to.string()}});
}

constexpr OptSpec RESTORE_OPTS[] = {
    {"--file", Opt::text, false, {}, "path of a .db backup"},
    {"--db", Opt::text, true, {}, "database name, e.g. planning"},
};
constexpr OptSpec EXPORT_OPTS[] = {{"--out", Opt::text, false, {}, "archive path (.zip is added)"}};
constexpr OptSpec RESTORE_DATA_OPTS[] = {{"--file", Opt::text, false, {}, "archive made by export-data"}};

constexpr CommandSpec COMMANDS[] = {
    {"backup", "platform", cmd_backup, {}, {}, "back up every local database"},
    {"list-backups", "platform", cmd_list_backups, {}, {}, "list the backups of the local databases"},
    {"restore", "platform", cmd_restore, RESTORE_OPTS, {}, "restore a local database from a backup"},
    {"export-data", "platform", cmd_export_data, EXPORT_OPTS, {}, "export the desktop data as a ZIP archive"},
    {"restore-data", "platform", cmd_restore_data, RESTORE_DATA_OPTS, {}, "restore the desktop data from an archive"},
};

}  // namespace

// The span refers to the table above, which has static storage, so it stays valid for the whole
// run.
std::span<const CommandSpec> storage_commands() {
  return COMMANDS;
}

}  // namespace kav::cli
