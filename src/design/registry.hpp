#pragma once
// A project's colour schemes and flow diagrams: registry rows in design.db,
// each pointing at the Planning document that holds its content. Every change
// touches both; a failure leaves neither half behind.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::design {

// The backing documents, as the caller may see them. Failures carry the
// detail that goes into the 502 text.
class DocStore {
 public:
  virtual ~DocStore() = default;
  // {"doc_type", "name", "content", "content_type"} -> the new document's id.
  virtual std::expected<int64_t, std::string> create(const std::string& project, const Json& doc) = 0;
  virtual std::expected<std::string, std::string> content(const std::string& project, int64_t id) = 0;
  // `fields`: "name" and/or "content".
  virtual std::expected<void, std::string> update(const std::string& project, int64_t id, const Json& fields) = 0;
  virtual std::expected<void, std::string> remove(const std::string& project, int64_t id) = 0;
  // Takes back a document this request made for a row that could not be
  // stored. Not the caller's act: a member may create a document but not
  // delete one, so this goes with the service's own authority.
  virtual void discard(const std::string& project, int64_t id) = 0;
};

inline constexpr std::string_view DIAGRAM_TYPES[] = {"flowchart", "sequence", "state", "er", "other"};

// The document type of a new backing document: the prefix and 32 random hex
// digits, so no two backing documents share a type in a project.
std::string unique_doc_type(std::string_view prefix);

// Document types by what they are about: "design", "planning" or "unknown".
std::string_view classify_doc_type(std::string_view doc_type);

Json list_color_schemes(Db& db, const std::string& project);
Result<Json> get_color_scheme(Db& db, DocStore& docs, const std::string& project, int64_t id);
Result<Json> create_color_scheme(Db& db, DocStore& docs, const std::string& project, const Json& body);
Result<Json> update_color_scheme(Db& db, DocStore& docs, const std::string& project, int64_t id, const Json& body);
Result<Json> delete_color_scheme(Db& db, DocStore& docs, const std::string& project, int64_t id);

Json list_flow_diagrams(Db& db, const std::string& project);
Result<Json> get_flow_diagram(Db& db, DocStore& docs, const std::string& project, int64_t id);
Result<Json> create_flow_diagram(Db& db, DocStore& docs, const std::string& project, const Json& body);
Result<Json> update_flow_diagram(Db& db, DocStore& docs, const std::string& project, int64_t id, const Json& body);
Result<Json> delete_flow_diagram(Db& db, DocStore& docs, const std::string& project, int64_t id);

}  // namespace kav::design
