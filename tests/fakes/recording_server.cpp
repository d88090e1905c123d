/*
 * Runs an HTTP server on a background thread, answers requests with canned replies and keeps a
 * copy of what arrived. The handler runs on the server's threads while the test calls in from its
 * own, so replies and records are shared under one mutex. A reply is chosen in the order fixed
 * answer, next scripted reply, fallback. The constructor waits until the server reports that it
 * runs, so url() can be used at once.
 */
#include "fakes/recording_server.hpp"

#include <httplib.h>

#include <thread>

#include "common/text.hpp"

namespace kav::test {

std::optional<std::string> Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

struct RecordingServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::deque<Scripted> script;
  std::map<std::pair<std::string, std::string>, Scripted> fixed;
  Scripted fallback;
  std::vector<Recorded> seen;
};

RecordingServer::RecordingServer() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Scripted reply;
    {
      std::lock_guard lk(impl_->mu);
      Recorded r{req.method, req.target, {}, req.body};
      for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
      impl_->seen.push_back(std::move(r));
      // Fixed answers match on the path without its query, while the record above keeps the full
      // target. A match leaves the script untouched for later requests.
      if (auto it = impl_->fixed.find({req.method, req.path}); it != impl_->fixed.end()) {
        reply = it->second;
      } else if (!impl_->script.empty()) {
        reply = impl_->script.front();
        impl_->script.pop_front();
      } else {
        reply = impl_->fallback;
      }
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
  };
  // Unlike a plain dot, this class also matches line breaks, so a path with a decoded %0A still
  // reaches the handler.
  const std::string any = "[\\s\\S]*";
  impl_->server.Get(any, handler);
  impl_->server.Post(any, handler);
  impl_->server.Put(any, handler);
  impl_->server.Patch(any, handler);
  impl_->server.Delete(any, handler);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::yield();
}

RecordingServer::~RecordingServer() {
  // Stopping makes the listening call return; without it the join would never end.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string RecordingServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void RecordingServer::push(Scripted reply) {
  std::lock_guard lk(impl_->mu);
  impl_->script.push_back(std::move(reply));
}

void RecordingServer::set_default(Scripted reply) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(reply);
}

void RecordingServer::answer(const std::string& method, const std::string& path, Scripted reply) {
  std::lock_guard lk(impl_->mu);
  impl_->fixed[{method, path}] = std::move(reply);
}

std::vector<Recorded> RecordingServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

// Fixed answers and the fallback survive a clear.
void RecordingServer::clear() {
  std::lock_guard lk(impl_->mu);
  impl_->seen.clear();
  impl_->script.clear();
}

}  // namespace kav::test
