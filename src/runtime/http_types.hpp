#pragma once
// Requests and replies as route handlers see them, independent of the server library.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace kav::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data upload.
struct UploadedFile {
  std::string field;         // form field name
  std::string filename;
  std::string content_type;  // as declared by the client
  std::string content;
};

struct Request {
  std::string method;
  std::string target;        // raw request target: path and query, as sent
  std::string raw_path;      // target up to '?', not decoded
  std::string query_string;  // after '?', not decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  HeaderList headers;
  std::string body;
  Json json = Json::object();  // the body parsed by the kit ({} when empty)
  std::string remote_addr;
  std::vector<UploadedFile> files;                          // multipart parts, in order
  Json query_values = Json::object();                       // declared query fields, typed
  std::vector<std::pair<std::string, std::string>> params;  // decoded path captures by name
  std::optional<Json> claims;                               // set by the credential check

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::optional<std::string> query_param(std::string_view name) const;  // first value
  std::vector<std::string> query_params(std::string_view name) const;    // every value
  const std::string& param(std::string_view name) const;                  // "" when absent
  int64_t int_param(std::string_view name) const;  // a capture the router checked: {id:int}, {n:digits}
  const UploadedFile* file(std::string_view field) const;                 // nullptr when absent
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;
  // Runs on the request's thread once the reply has been written (never
  // before, so it cannot delay or change the reply). Must not throw.
  std::function<void()> after_reply;
};

Response json_reply(const Json& data, int status = 200);
Response error_reply(std::string_view message, int status);
Response empty_reply(int status);  // no body (204)

// The reason phrase of a status, as clients print it.
std::string_view reason_phrase(int status);

}  // namespace kav::http
