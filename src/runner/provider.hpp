#pragma once
// The model back end a skill runs on. Every caller goes through LLMProvider,
// so another back end can take the place of the `claude` tool without
// changing them; ClaudeProvider is the one implementation.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace kav::runner {

struct StartRequest {
  std::string prompt;
  std::string session_id;  // empty: a new one
  std::optional<std::string> model;
  std::optional<int64_t> run_id;  // the skill_runs row this session fills in
  std::string cwd;                // the project's registered path
  std::string project_name, skill_name, epic_id, story_id, milestone_id, refinement_queue_id, unit_id;
  std::optional<int64_t> triggering_user_id;  // the user the run works for; gets the run's token
};

class LLMProvider {
 public:
  virtual ~LLMProvider() = default;
  // {"session_id", "output", "status"} (and "error" when it could not start)
  virtual Json execute_prompt(const StartRequest& request) = 0;
  // {"session_id", "output", "status", "turns"} (and "error" when not delivered)
  virtual Json send_reply(const std::string& session_id, const std::string& text) = 0;
  // {"session_id", "cancelled"}
  virtual Json cancel_session(const std::string& session_id) = 0;
  // {"session_id", "status", "output", "tokens_total", "turns"}
  virtual Json get_session_status(const std::string& session_id) = 0;
  // {"input_tokens", "output_tokens", "cache_tokens", "total_tokens"}: all null unless a back end knows better.
  virtual Json parse_token_output(const std::vector<std::string>& lines) const;
};

class ClaudeProvider : public LLMProvider {
 public:
  Json execute_prompt(const StartRequest& request) override;
  Json send_reply(const std::string& session_id, const std::string& text) override;
  Json cancel_session(const std::string& session_id) override;
  Json get_session_status(const std::string& session_id) override;
  Json parse_token_output(const std::vector<std::string>& lines) const override;
  // {"session_id", "available": false} or {"session_id", "available": true, "events", "total_lines", "truncated"}
  Json get_session_raw_events(const std::string& session_id);
};

// The process's provider (the hosting service's one instance).
ClaudeProvider& claude_provider();

// The operations on a session already looked up (nullptr: unknown), for hosts
// that decide first whether the caller may see it.
class Session;
Json session_status(const std::string& id, const std::shared_ptr<Session>& s);
Json session_reply(const std::string& id, const std::shared_ptr<Session>& s, const std::string& text);
Json session_cancel(const std::string& id, const std::shared_ptr<Session>& s);
Json session_raw_events(const std::string& id, const std::shared_ptr<Session>& s);

// Cancels every live session at once and waits for their bookkeeping, so a
// host that stops leaves no tool running and no run still marked running.
void cancel_all_sessions();

}  // namespace kav::runner
