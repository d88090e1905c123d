// Colour schemes and flow diagrams: the row here, the content in Planning,
// reached on the caller's behalf.
#include "design/planning_docs.hpp"
#include "design/registry.hpp"
#include "design/routes/handlers.hpp"

namespace kav::design::handlers {
namespace {

// Built anew in each handler from that call's credential, so a handler does not reuse another
// request's access to the documents.
PlanningDocs docs_of(Call& c) {
  return PlanningDocs(c.credential());
}

}  // namespace

Result<Json> list_color_schemes(Call& c) {
  // The design:: prefix is needed: inside handlers the bare name finds this handler, which takes
  // only a Call. Listing is given no document store, so it cannot return document content.
  return design::list_color_schemes(c.db(), c.project());
}

Result<Json> get_color_scheme(Call& c) {
  // A named local, because the registry takes the store as a non-const DocStore&, which a
  // temporary cannot bind to.
  auto docs = docs_of(c);
  return design::get_color_scheme(c.db(), docs, c.project(), c.int_param("id"));
}

Result<Json> create_color_scheme(Call& c) {
  auto docs = docs_of(c);
  return design::create_color_scheme(c.db(), docs, c.project(), c.body());
}

Result<Json> update_color_scheme(Call& c) {
  auto docs = docs_of(c);
  // The row to change is chosen by the {id:int} path segment and the call's project; the body
  // supplies only the changes.
  return design::update_color_scheme(c.db(), docs, c.project(), c.int_param("id"), c.body());
}

Result<Json> delete_color_scheme(Call& c) {
  auto docs = docs_of(c);
  return design::delete_color_scheme(c.db(), docs, c.project(), c.int_param("id"));
}

Result<Json> list_flow_diagrams(Call& c) {
  return design::list_flow_diagrams(c.db(), c.project());
}

Result<Json> get_flow_diagram(Call& c) {
  auto docs = docs_of(c);
  return design::get_flow_diagram(c.db(), docs, c.project(), c.int_param("id"));
}

Result<Json> create_flow_diagram(Call& c) {
  auto docs = docs_of(c);
  return design::create_flow_diagram(c.db(), docs, c.project(), c.body());
}

Result<Json> update_flow_diagram(Call& c) {
  auto docs = docs_of(c);
  return design::update_flow_diagram(c.db(), docs, c.project(), c.int_param("id"), c.body());
}

Result<Json> delete_flow_diagram(Call& c) {
  auto docs = docs_of(c);
  return design::delete_flow_diagram(c.db(), docs, c.project(), c.int_param("id"));
}

}  // namespace kav::design::handlers
