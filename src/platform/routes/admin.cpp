// admin: the super-admin export and import of the Platform's data tables.
#include "platform/routes/routers.hpp"
#include "platform/transfer.hpp"
#include "runtime/server.hpp"

namespace kav::platform {
namespace {

using namespace kav::http;

Result<Json> get_export(Call& c) {
  return export_platform_tables(c.db());
}
Result<Json> post_import(Call& c) {
  return import_platform_tables(c.db(), c.body());
}

constexpr Route ADMIN[] = {
    {"GET", "/admin/export", get_export, MinRole::super_admin},
    {"POST", "/admin/import", post_import, MinRole::super_admin},
};

}  // namespace

std::span<const Route> admin_routes() {
  return ADMIN;
}

}  // namespace kav::platform
