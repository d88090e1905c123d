#pragma once
// Security tickets: filing, listing, the status changes people make one at a
// time or in bulk, and the push of pending tickets into Planning's intake.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::security {

inline constexpr std::string_view SEVERITY_CHOICES = "critical, high, medium, low, info";
bool is_severity(std::string_view s);
// An id member the way tickets store them: a whole number other than zero, else null.
std::optional<int64_t> optional_id(const Json& v);

// {"ok": true, "id"} plus "skipped": true when a break-out ticket of that
// title already exists in the project (its id is returned).
Result<Json> create_ticket(Db& db, const std::string& project, const Json& body);

struct TicketFilter {
  std::optional<std::string> status;  // absent or "all": every ticket
  std::optional<int64_t> service_id, phase_id;
  int64_t limit = 50, offset = 0;
};
Json list_tickets(Db& db, const std::string& project, const TicketFilter& filter);
Result<Json> get_ticket(Db& db, const std::string& project, int64_t id);

struct TicketUpdate {
  Json reply;          // {"ok": true[, "status"]}
  bool approved = false;  // a pending ticket went to review: its remediation is due
};
Result<TicketUpdate> update_ticket(Db& db, const std::string& project, int64_t id, const Json& body);

enum class BulkAction { approve, skip, remove };
struct BulkOutcome {
  Json reply;                  // {"ok": true, "<approved|skipped|deleted>": n, "failed": [ids]}
  std::vector<int64_t> changed;  // the tickets the action applied to
};
// Every id is checked before anything changes; all changes are one transaction.
Result<BulkOutcome> bulk_tickets(Db& db, const std::string& project, BulkAction action, const Json& body);

Json ticket_metrics(Db& db, const std::string& project);
Json ticket_token_usage(Db& db, const std::string& project);

// The fields a remediation works from, or nullopt when the ticket is not the project's.
std::optional<Json> ticket_brief(Db& db, const std::string& project, int64_t id);
// Sets a ticket's remediation outcome (and updated_at).
void set_ticket_outcome(Db& db, int64_t id, std::string_view status, const Json& resolution_notes,
                        const Json& agent_log);

// Files each pending ticket of the project as a Planning intake entry and moves
// the filed ones to review: {"ok": true, "pushed", "failed": [{id, title, error}], "total_pending"}.
Json push_intake(Db& db, const std::string& project);

}  // namespace kav::security
