#pragma once
// The backing documents in the Planning service, reached with the caller's
// own credential so that Planning's tenant and role checks apply to them.
#include "design/registry.hpp"
#include "runtime/http_types.hpp"

namespace kav::design {

class PlanningDocs final : public DocStore {
 public:
  explicit PlanningDocs(http::HeaderList credential) : credential_(std::move(credential)) {}
  std::expected<int64_t, std::string> create(const std::string& project, const Json& doc) override;
  std::expected<std::string, std::string> content(const std::string& project, int64_t id) override;
  std::expected<void, std::string> update(const std::string& project, int64_t id, const Json& fields) override;
  std::expected<void, std::string> remove(const std::string& project, int64_t id) override;
  void discard(const std::string& project, int64_t id) override;

 private:
  http::HeaderList credential_;
};

}  // namespace kav::design
