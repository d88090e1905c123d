/*
 * Turns the lines a child process prints into a session's text, conversation turns, token counts
 * and status. on_line masks and stores output under mu_, and also buffers it for the current turn;
 * the buffer becomes a turn at on_end, through commit_turn, or when a poll by observed_status
 * finds the child quiet long enough. The reader calls on_line, then on_end, then mark_finished,
 * which releases wait_finished. SessionTable shares the sessions by id under a mutex of its own.
 */
#include "runner/session.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace kav::runner {
namespace {

// Compared with a lower-cased line, so each entry must be in lower case or it would never match.
constexpr std::string_view STDIN_WARNINGS[] = {
    "stdin is not a terminal", "stdin is not a tty",        "not reading from a terminal",
    "warning: stdin",          "note: stdin",               "no stdin data received",
    "proceeding without it",   "redirect stdin explicitly", "workspace has not been trusted",
    "permissions.allow entries",
};

// A line that is a JSON object, parsed; nullopt for anything else.
std::optional<Json> json_object_line(std::string_view line) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto j = parse_json(line);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : dump_line(v); }

bool is_text_delta(const Json& o) {
  if (json_str(o, "type") != "content_block_delta") return false;
  const auto d = o.find("delta");
  return d != o.end() && d->is_object() && json_str(*d, "type") == "text_delta";
}

std::optional<int64_t> count_of(const Json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number()) return std::nullopt;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

// The text of a tool result's content: a string, or the blocks' texts joined.
std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& block : content)
      if (block.is_object() && block.value("text", Json()).is_string()) out += block["text"].get<std::string>();
  return out;
}

// The first of the three keys with a non-null value wins: {"command": "ls", "path": "src"} gives
// "src". Without them the object's first member is used.
std::string tool_argument(const Json& input) {
  if (!input.is_object()) return "";
  for (const char* key : {"file_path", "path", "command"})
    if (auto it = input.find(key); it != input.end() && !it->is_null()) return as_text(*it);
  if (!input.empty()) return as_text(input.begin().value());
  return "";
}

std::string rstrip(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

std::string_view status_text(SessionStatus s) {
  switch (s) {
    case SessionStatus::running: return "running";
    case SessionStatus::waiting_for_reply: return "waiting_for_reply";
    case SessionStatus::idle: return "idle";
    case SessionStatus::cancelled: return "cancelled";
    case SessionStatus::error: return "error";
  }
  return "error";
}

// "." and ".." would pass the character test but name existing folders, so they are refused
// separately.
bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool is_stdin_warning(std::string_view line) {
  const std::string lower = ascii_lower(line);
  return std::any_of(std::begin(STDIN_WARNINGS), std::end(STDIN_WARNINGS),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// What one line adds to the text.
std::string line_text(const std::string& line) {
  auto o = json_object_line(line);
  if (!o) return line;
  if (auto r = o->find("result"); r != o->end()) return as_text(*r);
  if (is_text_delta(*o)) return json_str((*o)["delta"], "text");
  return "";
}

// The pieces are joined with no separator, since a streamed answer may be cut inside a word:
// deltas "hel" and "lo" give "hello".
std::string extract_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line_text(line);
  return out;
}

Json TokenCounts::to_json() const {
  auto v = [](const std::optional<int64_t>& n) { return n ? Json(*n) : Json(nullptr); };
  return Json{{"input_tokens", v(input)}, {"output_tokens", v(output)}, {"cache_tokens", v(cache)},
              {"total_tokens", v(total)}};
}

// Reads from the end and stops at the first usage found, so earlier counts are not added up. Input
// 100, output 20, cache read 5 and cache creation 7 give cache 12 and total 120: cache tokens stay
// out of the total. A missing input or output becomes 0, but a cache sum of 0 stays null.
TokenCounts parse_token_output(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto o = json_object_line(*it);
    if (!o) continue;
    const Json* usage = nullptr;
    if (auto u = o->find("usage"); u != o->end() && u->is_object()) usage = &*u;
    if (auto r = o->find("result"); !usage && r != o->end() && r->is_object())
      if (auto u = r->find("usage"); u != r->end() && u->is_object()) usage = &*u;
    if (!usage) continue;
    TokenCounts t;
    t.input = count_of(*usage, "input_tokens").value_or(0);
    t.output = count_of(*usage, "output_tokens").value_or(0);
    const int64_t cache = count_of(*usage, "cache_read_input_tokens").value_or(0) +
                          count_of(*usage, "cache_creation_input_tokens").value_or(0);
    if (cache != 0) t.cache = cache;
    t.total = *t.input + *t.output;
    return t;
  }
  return {};
}

Json raw_events(const std::vector<std::string>& lines) {
  // With 750 lines `from` is 250, so 500 events come back with truncated true. The comparison
  // comes first because the unsigned subtraction would wrap for a shorter list.
  const size_t from = lines.size() > RAW_EVENTS_TAIL_CAP ? lines.size() - RAW_EVENTS_TAIL_CAP : 0;
  Json events = Json::array();
  for (size_t i = from; i < lines.size(); ++i) {
    if (auto o = json_object_line(lines[i])) {
      std::string type = json_str(*o, "type");
      if (type.empty()) type = o->contains("result") ? "result" : "unknown";
      events.push_back(Json{{"type", type}, {"data", std::move(*o)}});
    } else {
      events.push_back(Json{{"type", "raw"}, {"raw", lines[i]}});
    }
  }
  return Json{{"events", std::move(events)}, {"total_lines", lines.size()}, {"truncated", from > 0}};
}

std::vector<std::string> format_raw_event_rows(const Json& events) {
  std::vector<std::string> rows;
  std::string text;
  bool gathering = false;
  // Makes one row of the text gathered so far. It runs before each event that is not a text delta,
  // even one that yields no row, so text on either side of such an event makes two rows. The call
  // after the loop saves text at the very end.
  auto flush = [&] {
    if (gathering) rows.push_back("Text: " + text);
    text.clear();
    gathering = false;
  };
  for (const auto& e : events) {
    const std::string type = json_str(e, "type");
    const Json data = e.value("data", Json::object());
    if (type == "content_block_delta" && is_text_delta(data)) {
      text += json_str(data["delta"], "text");
      gathering = true;
      continue;
    }
    flush();
    if (type == "tool_use") {
      std::string name = json_str(data, "name");
      if (name.empty()) name = "?";
      rows.push_back(rstrip("Tool: " + name + " " + tool_argument(data.value("input", Json()))));
    } else if (type == "tool_result") {
      // Counted in code points, so the cut cannot split a UTF-8 sequence. Content of 201 code
      // points shows the first 200 and "..."; 200 are shown whole.
      const std::u32string content = utf8_to_u32(content_text(data.value("content", Json())));
      std::string preview = u32_to_utf8(content.substr(0, TOOL_RESULT_PREVIEW_LEN));
      if (content.size() > TOOL_RESULT_PREVIEW_LEN) preview += "...";
      rows.push_back("Result: " + preview);
    } else if (type == "raw") {
      rows.push_back(json_str(e, "raw"));
    }
  }
  flush();
  return rows;
}

// ---- Session ----

void Session::on_line(std::string_view raw) {
  std::string line = strip(sanitize_utf8(raw));
  if (line.empty()) return;
  // Masked before anything is stored, so lines_, output_ and the turns made from them hold only
  // the masked form. `secrets` is read without the lock because it does not change once the reader
  // has started.
  for (const auto& secret : secrets)
    if (!secret.empty()) line = replace_all(line, secret, "***");
  std::lock_guard lk(mu_);
  last_output_ = std::chrono::steady_clock::now();
  turn_committed_ = false;
  if (is_stdin_warning(line)) return;
  output_ += line_text(line);  // kept as the lines come, so a poll does not re-read them all
  lines_.push_back(line);
  turn_buffer_.push_back(line);
}

void Session::on_end(int exit_code, const std::optional<std::string>& read_error) {
  std::lock_guard lk(mu_);
  if (read_error) {
    lines_.push_back("[reader error] " + *read_error);
    output_ += lines_.back();
    if (status_ != SessionStatus::cancelled) status_ = SessionStatus::error;
  } else {
    tokens_ = parse_token_output(lines_);
    commit_turn_locked();
    if (status_ != SessionStatus::cancelled) status_ = exit_code == 0 ? SessionStatus::idle : SessionStatus::error;
  }
  ended_ = true;
}

SessionStatus Session::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void Session::set_status(SessionStatus s) {
  std::lock_guard lk(mu_);
  status_ = s;
}

void Session::mark_cancelled() {
  std::lock_guard lk(mu_);
  // Marked before the child is killed, so its exit (caused by the kill) reads
  // as the cancel it is; a session that already ended keeps its outcome.
  if (!ended_) status_ = SessionStatus::cancelled;
}

// Expects mu_ to be held. A live child that has printed something counts as waiting after 3000 ms
// of silence; at 2999 ms it does not. The check also commits the buffered output, so a poll can
// add a turn. turn_committed_ then stays true until new output or a user turn, so later polls give
// the same answer with an empty buffer.
bool Session::waiting_locked(std::chrono::steady_clock::time_point now) {
  if (status_ != SessionStatus::running && status_ != SessionStatus::waiting_for_reply) return false;
  if (!last_output_ || now - *last_output_ < WAITING_AFTER) return false;
  if (!child || !child->running()) return false;
  commit_turn_locked();
  return turn_committed_;
}

// Waiting is worked out on each call and not stored in status_, so status() can still say running
// at the same moment.
SessionStatus Session::observed_status() {
  std::lock_guard lk(mu_);
  if (waiting_locked(std::chrono::steady_clock::now())) return SessionStatus::waiting_for_reply;
  return status_;
}

std::string Session::output() const {
  std::lock_guard lk(mu_);
  return output_;
}

std::vector<std::string> Session::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

Json Session::turns() const {
  std::lock_guard lk(mu_);
  return Json(turns_);
}

TokenCounts Session::tokens() const {
  std::lock_guard lk(mu_);
  return tokens_;
}

// Clears the buffer without making a turn of it, so output that should become a turn must be
// committed first. lines_ and output_ keep it either way.
void Session::add_user_turn(std::string_view text) {
  std::lock_guard lk(mu_);
  turns_.push_back(Json{{"role", "user"}, {"text", text}});
  turn_buffer_.clear();
  turn_committed_ = false;
}

void Session::commit_turn() {
  std::lock_guard lk(mu_);
  commit_turn_locked();
}

// Needs mu_ held; on_end and waiting_locked call this form because locking a std::mutex twice in
// one thread is not allowed. A buffer that gives no text adds no turn but is cleared and marked
// committed.
void Session::commit_turn_locked() {
  if (turn_buffer_.empty()) return;
  const std::string text = strip(extract_text(turn_buffer_));
  // The same answer printed again (a final result repeating the streamed
  // text) is not a new turn.
  if (!text.empty() && !turns_.empty() && json_str(turns_.back(), "role") == "claude" &&
      json_str(turns_.back(), "text") == text)
    return;
  if (!text.empty()) turns_.push_back(Json{{"role", "claude"}, {"text", text}});
  turn_buffer_.clear();
  turn_committed_ = true;
}

// ---- SessionTable ----

SessionTable& SessionTable::instance() {
  static SessionTable table;
  return table;
}

std::shared_ptr<Session> SessionTable::find(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool SessionTable::insert(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu_);
  // emplace leaves an existing entry alone, and the look-up and insertion share one lock, so two
  // sessions cannot both take an id.
  return sessions_.emplace(s->ctx.session_id, s).second;
}

void SessionTable::remove(const std::string& id) {
  std::lock_guard lk(mu_);
  sessions_.erase(id);
}

size_t SessionTable::size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void Session::mark_finished() {
  {
    // Set under the mutex the waiter uses; otherwise the change could fall between its test and
    // its sleep, and the notice would be lost.
    std::lock_guard lk(mu_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

bool Session::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // The predicate gives true at once if the session finished earlier, and sees through spurious
  // wake-ups. mu_ is released during the wait, so the reader can go on.
  return finished_cv_.wait_for(lk, limit, [&] { return finished_; });
}

}  // namespace kav::runner
