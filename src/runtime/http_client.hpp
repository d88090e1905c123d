#pragma once
// A small blocking HTTP/1.1 client (one request per connection, TLS for https):
// the transport under call() (peers.hpp), through which every outgoing call goes.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/http_types.hpp"

namespace kav {

struct HttpResult {
  int status = 0;
  std::string reason;
  http::HeaderList headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpFailure {
  std::string message;
  bool not_sent = false;  // no connection was made: the request surely did not arrive
};

// `timeout_ms` bounds the connect and every read.
std::expected<HttpResult, HttpFailure> http_request(std::string_view method, std::string_view url,
                                                    const http::HeaderList& headers,
                                                    const std::optional<std::string>& body, int timeout_ms);

}  // namespace kav
