#pragma once
// The Design route handlers, one per row of the route table (routes/table.cpp).
#include "runtime/call.hpp"

namespace kav::design::handlers {

using http::Call;

Result<Json> list_color_schemes(Call&);
Result<Json> get_color_scheme(Call&);
Result<Json> create_color_scheme(Call&);
Result<Json> update_color_scheme(Call&);
Result<Json> delete_color_scheme(Call&);

Result<Json> list_flow_diagrams(Call&);
Result<Json> get_flow_diagram(Call&);
Result<Json> create_flow_diagram(Call&);
Result<Json> update_flow_diagram(Call&);
Result<Json> delete_flow_diagram(Call&);

}  // namespace kav::design::handlers
