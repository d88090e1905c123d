// Filing, listing and changing a project's security tickets.
#include "runtime/auth.hpp"
#include "security/routes/handlers.hpp"
#include "security/routes/jobs_context.hpp"
#include "security/tickets.hpp"

namespace kav::security::handlers {
namespace {

// Defers remediation until the reply has gone out, so the client does not wait for it. An empty
// list schedules nothing.
void remediate_after_reply(Call& c, std::vector<int64_t> tickets) {
  if (tickets.empty()) return;
  // The context, project and ids are stored in the job itself while the call is still being
  // handled; the job keeps no reference to `c`.
  c.after_reply([ctx = jobs_context(c), project = c.project(), tickets = std::move(tickets)] {
    for (int64_t id : tickets) start_remediation(ctx, project, id);
  });
}

Result<Json> bulk(Call& c, BulkAction action) {
  auto out = bulk_tickets(c.db(), c.project(), action, c.body());
  if (!out) return std::unexpected(out.error());
  // Remediation covers the ids the update changed. Ids reported as failed get none, and skip and
  // delete start none at all.
  if (action == BulkAction::approve) remediate_after_reply(c, out->changed);
  return std::move(out->reply);
}

}  // namespace

Result<Json> get_metrics(Call& c) { return ticket_metrics(c.db(), c.project()); }

Result<Json> get_token_usage(Call& c) { return ticket_token_usage(c.db(), c.project()); }

Result<Json> list_tickets(Call& c) {
  TicketFilter f;
  f.status = c.query("status");
  f.service_id = c.query_int("service_id");
  f.phase_id = c.query_int("phase_id");
  // When left out, limit and offset keep the filter's defaults of 50 and 0. A limit of 0 is
  // refused, while an offset of 0 is the first page.
  if (auto limit = c.query_int("limit")) {
    if (*limit <= 0) return fail(400, "limit must be a positive integer");
    f.limit = *limit;
  }
  if (auto offset = c.query_int("offset")) {
    if (*offset < 0) return fail(400, "offset must be a non-negative integer");
    f.offset = *offset;
  }
  return security::list_tickets(c.db(), c.project(), f);
}

Result<Json> get_ticket(Call& c) { return security::get_ticket(c.db(), c.project(), c.int_param("ticket id")); }

Result<Json> create_ticket(Call& c) {
  auto out = security::create_ticket(c.db(), c.project(), c.body());
  // The route answers 201 by default. A break-out ticket that was already there has not been
  // created, so that reply goes out as 200.
  if (out && out->value("skipped", false)) c.set_status(200);
  return out;
}

Result<Json> update_ticket(Call& c) {
  auto out = security::update_ticket(c.db(), c.project(), c.int_param("ticket id"), c.body());
  if (!out) return std::unexpected(out.error());
  // The flag is set when this request moved a pending ticket to review, so editing a title or
  // severity starts no remediation.
  if (out->approved) remediate_after_reply(c, {c.int_param("ticket id")});
  return std::move(out->reply);
}

Result<Json> bulk_approve(Call& c) { return bulk(c, BulkAction::approve); }
Result<Json> bulk_skip(Call& c) { return bulk(c, BulkAction::skip); }
Result<Json> bulk_delete(Call& c) { return bulk(c, BulkAction::remove); }

Result<Json> push_intake(Call& c) { return security::push_intake(c.db(), c.project()); }

}  // namespace kav::security::handlers
