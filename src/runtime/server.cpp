#include "runtime/server.hpp"

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "runtime/auth.hpp"
#include "runtime/peers.hpp"
#include "runtime/profile.hpp"

namespace kav::http {
namespace {

// One thread per connection: a keep-alive client or a slow peer call never
// holds up other callers, as a fixed pool would.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(mu_);
      if (--active_ == 0) cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [this] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
};

std::string_view standard_default_role(std::string_view method) {
  if (method == "POST" || method == "PATCH" || method == "PUT") return "member";
  if (method == "DELETE") return "admin";
  return "";
}

std::string_view role_of(MinRole r) {
  switch (r) {
    case MinRole::viewer: return "viewer";
    case MinRole::member: return "member";
    case MinRole::admin: return "admin";
    case MinRole::super_admin: return "super_admin";
    default: return "";
  }
}

}  // namespace

struct Service::Impl {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> listened{false};  // the serving loop has ended
  int listen_fd = -1;  // the listening socket, once created
};

std::string web_app_origin() {
  const char* origin = std::getenv("ALLOWED_CORS_ORIGIN");
  return origin && *origin ? std::string(origin) : std::string(peer("tavrel-ui").default_url);
}

ServiceConfig ServiceConfig::of(std::string_view key) {
  ServiceConfig c;
  c.name = key;
  c.logger = key;
  c.default_port = peer(key).port;
  return c;
}

Response health_with_tables(Service& service) {
  auto db = service.pooled_db();
  return json_reply(Json{{"status", "ok"}, {"db_path", service.db_path()}, {"tables", table_names(*db)}});
}

Service::Service(ServiceConfig config, std::span<const Route> routes)
    : config_(std::move(config)), router_(routes), impl_(std::make_shared<Impl>()) {
  if (!config_.health) config_.health = [](Service&) { return json_reply(Json{{"status", "ok"}}); };
  if (!config_.default_role) config_.default_role = standard_default_role;
  if (config_.logger.empty()) config_.logger = config_.name;
  if (!config_.project_tenant)
    config_.project_tenant = [](Call&, const std::string& project) { return core_project_tenant(project); };
  options_ = config_.extra_options;
}

const std::string& Service::option(const std::string& name) const {
  static const std::string empty;
  auto it = options_.find(name);
  return it == options_.end() ? empty : it->second;
}

DbPtr Service::open_db() const {
  if (!config_.db) throw std::runtime_error("this service has no database");
  return kav::open_db(*config_.db, db_path_);
}

PooledDb Service::pooled_db() const {
  if (!config_.db) throw std::runtime_error("this service has no database");
  return PooledDb::acquire(*config_.db, db_path_);
}

std::optional<std::string> Service::parse_args(int argc, char** argv) {
  host_ = IS_DESKTOP() ? "127.0.0.1" : config_.default_host;
  port_ = config_.default_port;
  std::optional<std::string> db;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    const auto eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    auto take = [&]() -> std::optional<std::string> {
      if (eq != std::string::npos) return arg.substr(eq + 1);
      if (i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    const bool known = name == "--port" || name == "--host" || (name == "--db" && config_.db) ||
                       options_.contains(name.size() > 2 ? name.substr(2) : name);
    if (!known) return "unrecognized arguments: " + arg;
    auto v = take();
    if (!v) return "argument " + name + ": expected one argument";
    if (name == "--port") {
      auto p = parse_int(*v);
      if (!p || *p < 0 || *p > 65535) return "argument --port: invalid int value: '" + *v + "'";
      port_ = static_cast<int>(*p);
    } else if (name == "--host") {
      host_ = *v;
    } else if (name == "--db") {
      db = *v;
    } else {
      options_[name.substr(2)] = *v;
    }
  }
  if (config_.db) {
    std::filesystem::path p = db ? std::filesystem::path(*db) : default_db_path(config_.db->file->service);
    db_path_ = std::filesystem::absolute(p).lexically_normal().string();
  }
  return std::nullopt;
}

Response Service::refuse(std::string_view message, int status) const {
  return json_reply(Json{{config_.error_key, message}}, status);
}

Response Service::refuse_credential(std::string_view message, int status) const {
  // The classic services send the credential refusals of the hand-written form.
  return config_.error_key == "error" ? auth_refusal(message, status) : refuse(message, status);
}

Response Service::unrouted(const RouteMatch& m, const Request& req) const {
  if (!m.bad_param.empty()) {
    if (config_.path_errors_as_detail)
      return validation_reply(Json::array({field_error(Json::array({"path", m.bad_param}), "int_parsing",
                                                       "Input should be a valid integer, unable to parse string "
                                                       "as an integer")}));
    return refuse("invalid " + m.bad_param, 400);
  }
  if (m.path_known && config_.method_not_allowed) return refuse("Method Not Allowed", 405);
  if (config_.not_found_with_target) return refuse("Not found: " + req.target, 404);
  return refuse(config_.error_key == "detail" ? "Not Found" : "not found", 404);
}

void Service::decorate(Response& res) const {
  if (config_.cors) {
    bool has = false;
    for (const auto& [k, v] : res.headers)
      if (iequals(k, "Access-Control-Allow-Origin")) has = true;
    if (!has) res.headers.emplace_back("Access-Control-Allow-Origin", config_.cors->origin);
  }
}

Response Service::handle(Request& req) {
  Response res = dispatch(req);
  decorate(res);
  if (config_.access_log)
    log_info(config_.logger, req.remote_addr + " \"" + req.method + " " + req.raw_path + "\" " + std::to_string(res.status));
  return res;
}

namespace {

// "story not found: {story}" with the request's captures put in.
std::string fill_captures(std::string_view text, const Request& req) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('{', i);
    const auto close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    out += req.param(text.substr(open + 1, close - open - 1));
    i = close + 1;
  }
  return out;
}

}  // namespace

std::optional<Response> Service::tenant_refusal(Call& call, const Route& route) {
  if (!call.gated()) return std::nullopt;
  const Json& claims = *call.req.claims;
  const std::string url = call.req.target;
  // A row of another tenant reads as a missing row on by-id routes.
  auto hidden = [&] {
    return refuse(fill_captures(route.hidden.empty() ? "not found" : route.hidden, call.req), route.hidden_status);
  };
  // A plain refusal speaks the service's own error member.
  auto spoken = [&](const Error& e) {
    if (e.body.is_object() && e.body.size() == 1 && e.body.contains("error") && e.body["error"].is_string())
      return refuse(e.body["error"].get<std::string>(), e.status);
    return json_reply(e.body, e.status);
  };
  auto reply = [&](const Error& e) {
    if (route.owner && e.status != 503) return hidden();
    return spoken(e);
  };
  for (const auto& project : call.named_projects())
    if (auto refusal = check_project_tenant(config_.project_tenant(call, project), claims, project, url)) return reply(*refusal);
  if (route.owner) {
    if (auto owner = route.owner(call))
      if (auto refusal = check_project_tenant(config_.project_tenant(call, *owner), claims, *owner, url))
        return refusal->status == 503 ? spoken(*refusal) : hidden();
  }
  return std::nullopt;
}

Response Service::dispatch(Request& req) {
  // 1. Split the raw target; routing never sees a decoded "/".
  if (req.raw_path.empty()) {
    const auto q = req.target.find('?');
    req.raw_path = req.target.substr(0, q);
    req.query_string = q == std::string::npos ? "" : req.target.substr(q + 1);
    req.query = parse_query(req.query_string);
  }
  // 2. Health and preflight need no credential.
  if (req.method == "GET" && split_path(req.raw_path) == std::vector<std::string_view>{"health"}) {
    try {
      return config_.health(*this);
    } catch (const std::exception& e) {
      return refuse(e.what(), 500);
    }
  }
  if (req.method == "OPTIONS" && config_.cors && config_.cors->answer_preflight) {
    Response r = empty_reply(204);
    r.headers = {{"Access-Control-Allow-Origin", config_.cors->origin},
                 {"Access-Control-Allow-Methods", config_.cors->methods},
                 {"Access-Control-Allow-Headers", config_.cors->headers}};
    return r;
  }
  const std::string decoded_path = percent_decode(req.raw_path);
  const bool is_public = is_public_route(config_.name, req.method, decoded_path);
  RouteMatch m = router_.match(req.method, req.raw_path);
  if (config_.route_before_auth && !m.route) return unrouted(m, req);
  // 3. Credential, then role.
  if (!is_public) {
    if (config_.authenticate) {
      if (auto refusal = config_.authenticate(req)) return *refusal;
    } else {
      Response refusal;
      if (!require_jwt_auth(req, refusal)) return refusal;
    }
    std::string_view need = config_.default_role(req.method);
    if (m.route && m.route->min_role != MinRole::by_method) need = role_of(m.route->min_role);
    if (!need.empty())
      if (auto refusal = role_refusal(req.claims, need)) return refuse_credential(refusal->second, refusal->first);
  }
  // 4. Nothing parses or walks a body nested past the limit, whatever the path.
  if (!json_nesting_within(req.body))
    return refuse("request body nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels", 400);
  // 5. The route.
  if (!m.route) return unrouted(m, req);
  req.params = std::move(m.params);
  // 6. Body and query: declared fields are checked together; otherwise an
  // absent or empty body is {}.
  if (!m.route->body.empty() || !m.route->query.empty()) {
    Json errors = Json::array();
    if (!m.route->body.empty()) errors = check_body(req.body, req.json, m.route->body);
    if (!m.route->query.empty())
      for (auto& e : check_query(req.query, req.query_values, m.route->query)) errors.push_back(std::move(e));
    if (!errors.empty()) return validation_reply(errors);
  }
  if (m.route->body.empty() && !trim_ascii(req.body).empty()) {
    if (auto j = parse_json(req.body)) {
      req.json = std::move(*j);
    } else if (config_.reject_bad_json) {
      return refuse("invalid JSON", 400);
    }
  }
  // 7. The tenant gate, then the handler, with the request's one connection.
  try {
    Call call(req, *this);
    if (auto refusal = tenant_refusal(call, *m.route)) return *refusal;
    Result<Json> result = m.route->handler(call);
    return call.finish(result, m.route->status, config_.error_key);
  } catch (const BadRequest& e) {
    return refuse(e.what(), 400);
  } catch (const std::exception& e) {
    // A write that collides with a unique row is the caller's conflict, not our fault.
    if (is_unique_violation(e))
      return refuse("conflicts with an existing row (same " + unique_violation_columns(e) + ")", 409);
    return refuse(e.what(), 500);
  }
}

void Service::prepare() {
  auto& svr = impl_->server;
  svr.new_task_queue = [] { return new ThreadPerConnection(); };
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(100000);
  svr.set_payload_max_length(config_.max_body_bytes);
  svr.set_logger(nullptr);
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a
  // second instance binds the same port silently and the kernel splits the
  // connections between the two.
  svr.set_socket_options([impl = impl_.get()](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    impl->listen_fd = sock;
  });
  auto handler = [this](const httplib::Request& hreq, httplib::Response& hres) {
    Request req;
    req.method = hreq.method;
    req.target = hreq.target;
    req.body = hreq.body;
    req.remote_addr = hreq.remote_addr;
    for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(k, v);
    for (const auto& [field, part] : hreq.files)
      req.files.push_back({field, part.filename, part.content_type, part.content});
    Response res = handle(req);
    hres.status = res.status;
    for (const auto& [k, v] : res.headers) hres.set_header(k, v);
    const std::string type = !res.content_type.empty() ? res.content_type : res.body.empty() ? "" : "text/plain";
    if (res.after_reply) {
      // The library calls the releaser when it is done with the reply, after
      // the last byte went out: the action runs then, on this thread.
      auto body = std::make_shared<std::string>(std::move(res.body));
      hres.set_content_provider(
          body->size(), type.empty() ? "application/octet-stream" : type,
          [body](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, length);
          },
          [after = std::move(res.after_reply)](bool) {
            try {
              after();
            } catch (...) {
            }
          });
    } else if (!type.empty()) {
      hres.set_content(res.body, type);
    }
  };
  const std::string any = "[\\s\\S]*";
  svr.Get(any, handler);
  svr.Post(any, handler);
  svr.Put(any, handler);
  svr.Patch(any, handler);
  svr.Delete(any, handler);
  svr.Options(any, handler);
  // A request with neither Content-Length nor Transfer-Encoding has an empty
  // body (`curl -X POST url`). The library would instead wait for the peer to
  // close, then answer 400 after its read time-out, so such requests are
  // answered here, before it tries to read a body.
  svr.set_pre_routing_handler([this, handler](const httplib::Request& hreq, httplib::Response& hres) {
    // A length that is not a number would be read as 0 and the body taken
    // for the next request on the connection: refuse it, and close.
    if (hreq.has_header("Content-Length")) {
      const std::string length = hreq.get_header_value("Content-Length");
      if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) {
        Response r = refuse("invalid Content-Length: '" + length + "'", 400);
        decorate(r);
        for (const auto& [k, v] : r.headers) hres.set_header(k, v);
        hres.set_header("Connection", "close");
        hres.status = r.status;
        hres.set_content(r.body, r.content_type);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    const bool takes_body = hreq.method == "POST" || hreq.method == "PUT" || hreq.method == "PATCH";
    if (!takes_body || hreq.has_header("Content-Length") || hreq.has_header("Transfer-Encoding"))
      return httplib::Server::HandlerResponse::Unhandled;
    handler(hreq, hres);
    return httplib::Server::HandlerResponse::Handled;
  });
  // What the library answers itself (oversized body, unknown method) still
  // carries our error body.
  svr.set_error_handler([this](const httplib::Request&, httplib::Response& hres) {
    if (!hres.body.empty()) return;
    std::string message = std::string(reason_phrase(hres.status));
    if (hres.status == 413)
      message = "request body too large (limit " + std::to_string(config_.max_body_bytes) + " bytes)";
    Response r = refuse(message, hres.status);
    decorate(r);
    for (const auto& [k, v] : r.headers) hres.set_header(k, v);
    hres.set_content(r.body, r.content_type);
  });
}

namespace {
// The library listens with a backlog of 5: hundreds of clients connecting at
// once overflow it and wait out SYN retransmissions (seconds each). Listening
// again on the bound socket raises it.
void widen_backlog(int fd) {
  if (fd >= 0) ::listen(fd, SOMAXCONN);
}
}  // namespace

int Service::start_background(const std::string& host, int port) {
  prepare();
  auto& svr = impl_->server;
  int bound = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
  if (bound < 0) return -1;
  widen_backlog(impl_->listen_fd);
  port_ = bound;
  host_ = host;
  impl_->running = true;
  impl_->thread = std::thread([impl = impl_] {
    impl->server.listen_after_bind();
    impl->listened = true;
  });
  // The library ignores a stop() that comes before its loop has started: wait
  // for the loop, so a stop right after the start is never lost.
  while (!impl_->server.is_running() && !impl_->listened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void Service::stop() {
  if (!impl_->running.exchange(false)) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

namespace {
httplib::Server* g_signal_server = nullptr;
void on_signal(int) {
  if (g_signal_server) g_signal_server->stop();
}
}  // namespace

int Service::run() {
  if (config_.db) {
    open_db();  // create or upgrade before the port opens; a failure stops start-up
  }
  if (config_.on_start) config_.on_start(*this);
  prepare();
  auto& svr = impl_->server;
  const std::string bind_host = host_.empty() ? "0.0.0.0" : host_;
  if (!svr.bind_to_port(bind_host, port_)) {
    const int err = errno;
    std::fprintf(stderr, "cannot listen on %s:%d: %s\n", bind_host.c_str(), port_,
                 err == EADDRINUSE ? ("port " + std::to_string(port_) + " is already in use").c_str() : std::strerror(err));
    return 1;
  }
  widen_backlog(impl_->listen_fd);
  if (config_.on_listening) config_.on_listening(*this);
  g_signal_server = &svr;
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  if (config_.startup_line) {
    const std::string line = config_.startup_line(StartInfo{bind_host, port_, db_path_});
    if (config_.log_startup) {
      log_info(config_.logger, line);
    } else {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }
  svr.listen_after_bind();
  if (config_.on_stop) config_.on_stop(*this);
  return 0;
}

int run_service_main(ServiceConfig config, std::span<const Route> routes, int argc, char** argv) {
  require_valid_profile();
  Service service(std::move(config), routes);
  if (auto err = service.parse_args(argc, argv)) {
    std::fprintf(stderr, "usage: %s [--port PORT] [--host HOST]%s\n%s: error: %s\n", argv[0],
                 service.config().db ? " [--db DB]" : "", argv[0], err->c_str());
    return 2;
  }
  try {
    return service.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace kav::http
