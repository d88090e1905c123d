// db_schema: a project's schema documents, their snapshots and the diff history.
#include "platform/routes/routers.hpp"
#include "platform/schema_docs.hpp"
#include "runtime/server.hpp"

namespace kav::platform {
namespace {

using namespace kav::http;

// The capture is named `project` so the tenant gate sees it.
Result<Json> post_sync(Call& c) {
  // The default applies only when the key is absent; an explicit null stays null. Its size is 0,
  // so the loop below is skipped and the final call replaces it with an empty array.
  const Json databases = c.body().value("databases", Json::array());
  Json errors = Json::array();
  // SYNC_BODY can only say that databases is an array, so its elements are checked here. Every bad
  // one is collected: ["a", 3, "b"] gives one error located at body, databases, 1.
  for (size_t i = 0; i < databases.size(); ++i)
    if (!databases[i].is_string())
      errors.push_back(
          field_error(Json::array({"body", "databases", i}), "string_type", "Input should be a valid string"));
  if (!errors.empty()) return fail(422, errors);
  // Reading content without a check relies on SYNC_BODY, which makes it required and not null.
  return sync_cross_db_doc(c.db(), c.project(), c.body()["content"].get<std::string>(),
                           databases.is_null() ? Json::array() : databases);
}
Result<Json> get_doc(Call& c) {
  return get_cross_db_doc(c.db(), c.project());
}
Result<Json> get_snapshots(Call& c) {
  // Without doc_type the list covers the cross_db documents; db_name is handed on as an optional,
  // so its absence stays distinguishable from an empty value.
  return list_schema_snapshots(c.db(), c.project(), c.query("doc_type").value_or("cross_db"), c.query("db_name"));
}
Result<Json> get_snapshot(Call& c) {
  return get_schema_snapshot(c.db(), c.project(), c.int_param("snapshot_id"));
}
Result<Json> put_restore(Call& c) {
  // The project goes along with the snapshot id, so the lookup has both to go by, not just an id
  // taken from the URL.
  return restore_schema_snapshot(c.db(), c.project(), c.int_param("snapshot_id"));
}
Result<Json> get_diffs(Call& c) {
  return list_schema_diffs(c.db(), c.project());
}
Result<Json> get_diff(Call& c) {
  return get_schema_diff(c.db(), c.project(), c.int_param("entry_id"));
}

constexpr Column SYNC_BODY[] = {
    {.name = "content", .required = true, .nullable = false},
    {.name = "databases", .type = ColType::array},
};

// Reading needs viewer; the two routes that change the stored document, sync and restore, need
// member. The :int captures are the ones the handlers fetch with int_param.
constexpr Route DB_SCHEMA[] = {
    Route{"POST", "/projects/{project}/database/cross-db-er/sync", post_sync, MinRole::member}.declares(SYNC_BODY),
    {"GET", "/projects/{project}/database/cross-db-er", get_doc, MinRole::viewer},
    {"GET", "/projects/{project}/database/snapshots", get_snapshots, MinRole::viewer},
    {"GET", "/projects/{project}/database/snapshots/{snapshot_id:int}", get_snapshot, MinRole::viewer},
    {"PUT", "/projects/{project}/database/snapshots/{snapshot_id:int}/restore", put_restore, MinRole::member},
    {"GET", "/projects/{project}/database/diff-history", get_diffs, MinRole::viewer},
    {"GET", "/projects/{project}/database/diff-history/{entry_id:int}", get_diff, MinRole::viewer},
};

}  // namespace

std::span<const Route> db_schema_routes() {
  return DB_SCHEMA;
}

}  // namespace kav::platform
