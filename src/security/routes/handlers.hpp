#pragma once
// The Security route handlers, one per row of the route table (routes/table.cpp).
#include "runtime/call.hpp"

namespace kav::security::handlers {

using http::Call;

// tickets
Result<Json> get_metrics(Call&);
Result<Json> get_token_usage(Call&);
Result<Json> list_tickets(Call&);
Result<Json> get_ticket(Call&);
Result<Json> create_ticket(Call&);
Result<Json> update_ticket(Call&);
Result<Json> bulk_approve(Call&);
Result<Json> bulk_skip(Call&);
Result<Json> bulk_delete(Call&);
Result<Json> push_intake(Call&);

// scans
Result<Json> start_scan(Call&);
Result<Json> get_scan_run(Call&);
Result<Json> get_scan_findings(Call&);
Result<Json> create_scan_run(Call&);
Result<Json> add_scan_findings(Call&);
Result<Json> set_scan_run_status(Call&);
std::optional<std::string> scan_run_owner(Call&);

}  // namespace kav::security::handlers
