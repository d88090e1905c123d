#pragma once
// Calls from one service to another: JSON in and out, the service key
// attached, every failure reduced to an error value.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace kav {

struct PeerReply {
  int status = 0;     // 0 when the peer gave no answer
  Json data;          // parsed reply; {} for an empty body
  std::string error;  // empty on a 2xx reply
  bool ok() const { return error.empty(); }
};

using QueryParams = std::vector<std::pair<std::string, std::optional<std::string>>>;

// `path` must already be encoded (see encode_path_segment); params are encoded here.
PeerReply peer_call(std::string_view method, std::string_view base_url, std::string_view path,
                    const std::optional<Json>& body = std::nullopt, const QueryParams& params = {},
                    int timeout_ms = 10000);

// base_url + path + "?" + encoded params (null values dropped).
std::string build_url(std::string_view base_url, std::string_view path, const QueryParams& params);

}  // namespace kav
