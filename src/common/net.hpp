#pragma once
// Small socket helpers shared by the HTTP client and local probes.
#include <optional>
#include <string>

namespace kav {

// Connects to host:port within timeout_ms, trying every resolved address in
// turn. Returns a blocking, close-on-exec socket, or -1 with `error` set to a
// readable reason ("Connection refused", "timed out", ...).
int tcp_connect(const std::string& host, int port, int timeout_ms, std::string& error);

// True when something accepts a TCP connection at host:port within timeout_ms.
bool tcp_port_open(const std::string& host, int port, int timeout_ms);

// A port the kernel reports free on 127.0.0.1 (for tests and tools).
int find_free_port();

}  // namespace kav
