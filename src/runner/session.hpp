#pragma once
// One agent session: the `claude` child working in a project's tree, what it
// printed, the conversation turns made of it, its token counts, and the
// process-wide table that callers poll, answer and cancel through.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "runner/worktree.hpp"

namespace kav::runner {

enum class SessionStatus { running, waiting_for_reply, idle, cancelled, error };
std::string_view status_text(SessionStatus s);

inline constexpr std::chrono::milliseconds WAITING_AFTER{3000};
inline constexpr size_t RAW_EVENTS_TAIL_CAP = 500;
inline constexpr size_t TOOL_RESULT_PREVIEW_LEN = 200;

// Session ids become folder and branch names: letters, digits, '.', '_' and '-' only.
bool is_valid_session_id(std::string_view id);

// ---- reading the tool's output ----

// Lines the tool prints about its standard input, which are noise.
bool is_stdin_warning(std::string_view line);

// The text of output lines: a JSON object's `result`, a text delta's text, a
// plain line as itself; other JSON objects contribute nothing.
std::string extract_text(const std::vector<std::string>& lines);
std::string line_text(const std::string& line);  // what one line adds

struct TokenCounts {
  std::optional<int64_t> input, output, cache, total;
  Json to_json() const;
};
// From the last line carrying `usage` (or `result.usage`); all null when none does.
TokenCounts parse_token_output(const std::vector<std::string>& lines);

// {"events": [...], "total_lines", "truncated"} over the last RAW_EVENTS_TAIL_CAP lines.
Json raw_events(const std::vector<std::string>& lines);
// Display rows of raw events: gathered text, tool calls, previews of their results, raw lines.
std::vector<std::string> format_raw_event_rows(const Json& events);

// ---- a session ----

// What a session was started for; all optional but the id.
struct SessionContext {
  std::string session_id;
  std::optional<int64_t> run_id;
  std::string project, skill, epic_id, story_id, milestone_id, refinement_queue_id, unit_id;
};

class Session {
 public:
  explicit Session(SessionContext context) : ctx(std::move(context)) {}

  const SessionContext ctx;

  // Set once before the reader starts, read-only afterwards.
  std::unique_ptr<ChildProcess> child;
  bool stdin_open = false;  // never: the prompt went as an argument or was written and closed
  std::optional<SessionWorktree> worktree;
  std::string worktree_source;
  std::optional<int64_t> token_id;  // the run's personal access token
  bool prompt_on_stdin = false;     // the prompt was written to the tool's input, then closed
  bool reader_started = false;
  // Values never kept in the output (the run's token, GH_TOKEN): shown as "***".
  std::vector<std::string> secrets;

  // Called by the reader for every line the tool prints.
  void on_line(std::string_view raw);
  // The tool's output has ended with this exit status (or reading failed).
  void on_end(int exit_code, const std::optional<std::string>& read_error);

  SessionStatus status() const;
  // What a poll reports: waiting detection applied, the tool's exit seen.
  SessionStatus observed_status();
  void set_status(SessionStatus s);
  // Sets cancelled unless the session has already ended on its own.
  void mark_cancelled();
  std::string output() const;
  std::vector<std::string> lines() const;
  Json turns() const;
  TokenCounts tokens() const;
  void add_user_turn(std::string_view text);
  // Commits the uncommitted output as one Claude turn (see the .cpp).
  void commit_turn();
  // The reader has done the run's bookkeeping (its row, tokens, worktree).
  void mark_finished();
  // Waits up to `limit` for mark_finished; true when it came.
  bool wait_finished(std::chrono::milliseconds limit);

 private:
  bool waiting_locked(std::chrono::steady_clock::time_point now);
  void commit_turn_locked();

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::string output_;  // the text of lines_
  SessionStatus status_ = SessionStatus::running;
  TokenCounts tokens_;
  std::vector<Json> turns_;
  std::vector<std::string> turn_buffer_;
  std::optional<std::chrono::steady_clock::time_point> last_output_;
  bool turn_committed_ = false;
  bool ended_ = false;
  bool finished_ = false;
  std::condition_variable finished_cv_;
};

// The process-wide table of live sessions, by id.
class SessionTable {
 public:
  static SessionTable& instance();
  std::shared_ptr<Session> find(const std::string& id) const;
  bool insert(const std::shared_ptr<Session>& s);  // false when the id is taken
  void remove(const std::string& id);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace kav::runner
