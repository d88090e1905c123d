#pragma once
// What a domain function needs to know about its caller when rows are shared
// beyond one project (tenant-scoped rules and platforms) or reached without a
// project in the request: which tenants and projects it may see, and whether
// its role reaches a level. The routes fill it from the request; tests pass
// plain lambdas.
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace kav::planning {

struct Access {
  std::function<bool(const Json& tenant_id)> can_see_tenant;
  std::function<bool(const std::string& project)> can_see_project;
  std::function<bool(std::string_view role)> has_role;
};

}  // namespace kav::planning
