#pragma once
// An HTTP peer for tests: records every request and answers from a script.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/http_types.hpp"

namespace kav::test {

struct Recorded {
  std::string method;
  std::string target;
  http::HeaderList headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct Scripted {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
};

class RecordingServer {
 public:
  RecordingServer();  // listens on 127.0.0.1, a free port
  ~RecordingServer();
  std::string url() const;
  void push(Scripted reply);  // answered in order; then the default
  void set_default(Scripted reply);
  // Answers every request for this method and path (query ignored) the same
  // way, before the script is consulted.
  void answer(const std::string& method, const std::string& path, Scripted reply);
  std::vector<Recorded> requests() const;
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kav::test
