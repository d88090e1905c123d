/*
 * Sets service_id to null in tables of other services' databases, walking a fixed list in order. A
 * change of service commits and closes the open database before the next one is opened, so an
 * exception part way leaves the earlier databases already changed. Tables lacking either needed
 * column are skipped and get no entry in the result.
 */
#include "infrastructure/service_refs.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>

#include "runtime/db.hpp"

namespace kav::infrastructure {
namespace {

struct ServiceReference {
  std::string_view service;  // as in DATABASE_FILES
  std::string_view table;
};

// Keep rows of one service adjacent: a database is opened only when the service differs from the
// row before.
constexpr ServiceReference SERVICE_REFERENCES[] = {
    {"planning", "epics"},          {"planning", "stories"}, {"planning", "intake_entries"},
    {"planning", "custom_docs"},    {"execution", "code_review_bugs"},
    {"security", "security_tickets"},
};

}  // namespace

std::map<std::string, int> clear_service_references(const std::string& project, int64_t service_id) {
  std::map<std::string, int> changed;
  std::string_view open_service;
  DbPtr db;
  std::optional<WriteTx> tx;
  // One transaction per database, committed before the next one is opened.
  auto finish = [&] {
    if (tx) tx->commit();
    // The transaction goes before the connection it was built on.
    tx.reset();
    db.reset();
  };
  for (const auto& ref : SERVICE_REFERENCES) {
    if (ref.service != open_service) {
      finish();
      open_service = ref.service;
      const fs::path path = default_db_path(ref.service, false);
      std::error_code ec;
      // open_service is already set, so later rows of this service do not retry and stop at the
      // null db check below.
      if (!fs::exists(path, ec)) continue;
      db = open_existing_db(path, database_file(ref.service).busy_timeout_ms);
      if (!db) throw std::runtime_error("cannot open " + path.string() + " to clear its service_id references");
      tx.emplace(*db);
    }
    if (!db || !has_column(*db, ref.table, "service_id") || !has_column(*db, ref.table, "project_name")) continue;
    const std::string sql =
        "UPDATE " + std::string(ref.table) + " SET service_id = NULL WHERE service_id = ? AND project_name = ?";
    changed[std::string(ref.service) + "." + std::string(ref.table)] =
        exec_sql(*db, sql, {std::to_string(service_id), project});
  }
  finish();
  return changed;
}

}  // namespace kav::infrastructure
