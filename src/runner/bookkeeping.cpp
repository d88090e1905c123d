/*
 * Closes the books on a finished session. It writes the run's outcome and token figures to the
 * execution database, spreads the tokens over the epics, stories, bugs, tickets or enhancements
 * the run worked on, and after the commit hands a completed run to the refinement trigger. The
 * worktree is then merged or discarded, and the run token is revoked last. Errors in the database
 * part are logged instead of thrown, so those closing steps still take place.
 */
#include "runner/bookkeeping.hpp"

#include <cmath>
#include <mutex>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "runner/run_setup.hpp"
#include "runtime/db.hpp"

namespace kav::runner {
namespace {

constexpr std::string_view LOG = "runner";

// Guards g_trigger, which may be replaced while a session is finishing.
std::mutex g_trigger_mu;
RefinementTrigger g_trigger;

// Splits a comma-separated column and drops blanks, so "12, 7,," gives 12 and 7. A null column
// gives an empty list.
std::vector<std::string> id_list(const Json& text) {
  std::vector<std::string> out;
  if (!text.is_string()) return out;
  for (auto& part : split(text.get<std::string>(), ','))
    if (auto id = strip(part); !id.empty()) out.push_back(id);
  return out;
}

// Another service's database, when this installation has one.
DbPtr open_peer_db(std::string_view service) { return open_existing_db(default_db_path(service, false), 10000); }

// The run's tokens shared over the epics it worked on, and each epic's share
// over its stories. Figures add to what earlier runs recorded.
void share_over_epics(const std::string& project, const std::vector<std::string>& epics, double total) {
  auto db = open_peer_db("planning");
  if (!db || epics.empty()) return;
  WriteTx tx(*db);
  // With 900 tokens and 3 epics each epic gets 300, and an epic with 4 stories passes 75 to each.
  // The story figures break down the epic's share and are not extra tokens.
  const double per_epic = share_of(total, epics.size());
  for (const auto& epic : epics) {
    exec_sql(*db, "UPDATE epics SET token_usage = COALESCE(token_usage, 0) + ? WHERE project_name = ? AND epic_id = ?",
             {per_epic, project, epic});
    const int64_t stories =
        query_value(*db, "SELECT COUNT(*) FROM stories WHERE project_name = ? AND epic_id = ?", {project, epic})
            .get<int64_t>();
    // An epic without stories keeps its share on its own row only.
    if (stories > 0)
      exec_sql(*db,
               "UPDATE stories SET token_usage = COALESCE(token_usage, 0) + ? WHERE project_name = ? AND epic_id = ?",
               {share_of(per_epic, static_cast<size_t>(stories)), project, epic});
  }
  tx.commit();
}

// The same share over rows of `table` given by id, within the run's project.
void share_over_rows(Db& db, std::string_view table, const std::vector<std::string>& ids, double total,
                     const std::string& project) {
  if (ids.empty()) return;
  // The share is worked out over all the ids given, before any is parsed. For 900 tokens and the
  // ids 12, x, 7, rows 12 and 7 get 300 each and the part for x is not handed out.
  const double each = share_of(total, ids.size());
  for (const auto& id : ids) {
    auto n = parse_int(id);
    if (!n) continue;
    // `table` is one of our own names, never the caller's.
    exec_sql(db,
             "UPDATE " + std::string(table) +
                 " SET token_usage = COALESCE(token_usage, 0) + ? WHERE id = ? AND project_name = ?",
             {each, *n, project});
  }
}

// Each step on its own: a failure here never fails the bookkeeping, and is one log line.
template <class F>
void quietly(std::string_view step, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log_warning(LOG, "[_sync_db " + std::string(step) + " error] " + e.what());
  }
}

}  // namespace

void set_refinement_trigger(RefinementTrigger trigger) {
  std::lock_guard lk(g_trigger_mu);
  g_trigger = std::move(trigger);
}

// Zero parts give 0 instead of a division by zero.
double share_of(double total, size_t parts) { return parts == 0 ? 0.0 : total / static_cast<double>(parts); }

void finish_session(Session& s) {
  const SessionContext& c = s.ctx;
  // Status and tokens are read once here, so the database rows, the trigger and the worktree step
  // all work from the same values.
  const SessionStatus status = s.status();
  const TokenCounts tokens = s.tokens();
  std::string stored;
  Json run = nullptr;
  try {
    auto db = open_peer_db("execution");
    // Throwing jumps to the outer handler, which skips the remaining database work and the trigger
    // but not the worktree and token steps.
    if (!db) throw std::runtime_error("execution.db not found");
    WriteTx tx(*db);
    if (c.run_id) {
      // Idle counts as completed and cancelled stays cancelled; any other status is stored as
      // failed.
      stored = status == SessionStatus::idle ? "completed" : status == SessionStatus::cancelled ? "cancelled" : "failed";
      // A break-out-tasks run that leaves, say, 3 intake entries for its project is stored as
      // failed. If the planning database is absent or the check throws, the run stays completed.
      if (stored == "completed" && c.skill == "break-out-tasks" && !c.project.empty())
        quietly("intake check", [&] {
          if (auto planning = open_peer_db("planning"))
            if (query_value(*planning, "SELECT COUNT(*) FROM intake_entries WHERE project_name = ?", {c.project}) != 0)
              stored = "failed";  // the task was to empty the intake
        });
      // A missing row becomes an empty object, so the later lookups by key fall back to their
      // defaults instead of throwing.
      run = query_row(*db, "SELECT started_at, prompt, epic_ids_worked, unit_ids_worked FROM skill_runs WHERE id = ?",
                      {*c.run_id})
                .value_or(Json::object());
      // One end time serves both completed_at and the duration, so the two agree. A start time
      // that cannot be parsed leaves the duration null.
      const SysTime end = now();
      Json duration = nullptr;
      if (auto started = parse_timestamp(json_str(run, "started_at"), false))
        duration = round_half_even(std::chrono::duration<double>(end - *started).count(), 1);
      const std::string notes = strip(s.output());
      exec_sql(*db,
               "UPDATE skill_runs SET status = ?, tokens_total = ?, completed_at = ?, duration_seconds = ?, notes = ? "
               "WHERE id = ?",
               {stored, tokens.total ? Json(*tokens.total) : Json(nullptr), local_seconds(end), duration,
                notes.empty() ? Json(nullptr) : Json(notes), *c.run_id});
      // The row was read before the update, so the new values are put into it by hand for the
      // trigger to receive.
      run["duration_seconds"] = duration;
      run["notes"] = notes.empty() ? Json(nullptr) : Json(notes);
    }
    // A session that reported no total writes no token rows, while a reported total of zero still
    // does.
    if (!c.project.empty() && tokens.total) {
      const std::string stamp = now_local_seconds();
      auto opt = [](const std::string& v) { return v.empty() ? Json(nullptr) : Json(v); };
      exec_sql(*db,
               "INSERT INTO token_events (project_name, session_id, epic_id, story_id, milestone_id, skill_name, "
               "input_tokens, output_tokens, cache_tokens, total_tokens, recorded_at) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {c.project, c.session_id, opt(c.epic_id), opt(c.story_id), opt(c.milestone_id), opt(c.skill),
                tokens.input.value_or(0), tokens.output.value_or(0),
                tokens.cache ? Json(*tokens.cache) : Json(nullptr), *tokens.total, stamp});
      if (!c.skill.empty())
        exec_sql(*db,
                 "INSERT INTO token_usage (project_name, skill_name, invoked_at, input_tokens, output_tokens) "
                 "VALUES (?, ?, ?, ?, ?)",
                 {c.project, c.skill, stamp, tokens.input.value_or(0), tokens.output.value_or(0)});
      const double total = static_cast<double>(*tokens.total);
      // The epics listed on the run's row come first; the session's own epic is charged only when
      // that list is empty. The planning database commits in its own transaction, apart from the
      // execution one.
      if (c.skill == "work-task")
        quietly("epic tokens", [&] {
          auto epics = id_list(run.value("epic_ids_worked", Json()));
          if (epics.empty() && !c.epic_id.empty()) epics.push_back(c.epic_id);
          share_over_epics(c.project, epics, total);
        });
      // The bug rows are in the execution database, so these updates belong to the open
      // transaction and are kept only if it commits.
      if (c.skill == "work-bug" && c.run_id)
        quietly("bug tokens", [&] { share_over_rows(*db, "code_review_bugs", id_list(run.value("unit_ids_worked", Json())), total, c.project); });
      // The session's single unit gets the whole total, as a list of one. This goes through a
      // separate connection, outside the execution transaction.
      if (c.skill == "security-remediation" && !c.unit_id.empty())
        quietly("ticket tokens", [&] {
          if (auto security = open_peer_db("security"))
            share_over_rows(*security, "security_tickets", {c.unit_id}, total, c.project);
        });
      // Enhancements are matched by id alone, with no project condition, which is why
      // share_over_rows is not used here.
      if (c.skill == "audit-skills" && c.run_id)
        quietly("enhancement tokens", [&] {
          if (auto skills = open_peer_db("skills")) {
            const auto ids = id_list(run.value("unit_ids_worked", Json()));
            const double each = share_of(total, ids.size());
            for (const auto& id : ids)
              if (auto n = parse_int(id))
                exec_sql(*skills, "UPDATE skill_enhancements SET token_usage = COALESCE(token_usage, 0) + ? WHERE id = ?",
                         {each, *n});
          }
        });
    }
    // The queue has its own wording: a completed run marks its entry complete, and both failed and
    // cancelled runs mark it failed.
    if (!c.refinement_queue_id.empty() && c.run_id)
      if (auto id = parse_int(c.refinement_queue_id))
        exec_sql(*db, "UPDATE refinement_queue SET status = ?, updated_at = ? WHERE id = ?",
                 {stored == "completed" ? "complete" : "failed", now_utc_z(), *id});
    tx.commit();
    // The trigger runs after the commit, so the run's final row is already visible to other
    // connections. Refinement runs are left out, which keeps one from setting off another. stored
    // is filled only when there is a run id, so reading *c.run_id below is valid.
    if (stored == "completed" && !c.project.empty() && c.skill != "refinement") {
      RefinementTrigger trigger;
      {
        // The trigger is copied under the lock and called outside it, so a slow trigger does not
        // block set_refinement_trigger, and one that calls it does not deadlock.
        std::lock_guard lk(g_trigger_mu);
        trigger = g_trigger;
      }
      if (trigger) {
        try {
          trigger(c.project, *c.run_id, c.skill,
                  Json{{"run_id", *c.run_id},
                       {"skill_name", c.skill},
                       {"prompt", run.value("prompt", Json())},
                       {"notes", run.value("notes", Json())},
                       {"duration_seconds", run.value("duration_seconds", Json())},
                       {"tokens_total", tokens.total ? Json(*tokens.total) : Json(nullptr)}});
        } catch (const std::exception& e) {
          log_warning(LOG, std::string("[_sync_db refinement trigger error] ") + e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    log_warning(LOG, std::string("[_sync_db error] ") + e.what());
  }

  // The choice rests on the session's status, not on the stored one, so a run marked failed only
  // by the intake check is still merged. On an error the session keeps its worktree; otherwise the
  // worktree is cleared from it.
  if (s.worktree) {
    // A run that ended well merges back; any other outcome is discarded.
    if (auto err = cleanup_session_worktree(s.worktree->path, s.worktree->branch, s.worktree_source,
                                            status == SessionStatus::idle)) {
      // The merge message replaces the notes saved earlier. The database is opened again because
      // the first connection ended with its block.
      if (c.run_id)
        try {
          if (auto db = open_peer_db("execution"))
            exec_sql(*db, "UPDATE skill_runs SET notes = ? WHERE id = ?", {"[worktree merge conflict] " + *err, *c.run_id});
        } catch (const std::exception& e) {
          log_warning(LOG, std::string("[worktree merge note error] ") + e.what());
        }
    } else {
      s.worktree.reset();
    }
  }
  if (s.token_id) revoke_run_token(*s.token_id);
}

}  // namespace kav::runner
