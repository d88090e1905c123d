/*
 * Opens TCP connections with a bounded wait and finds unused local ports. tcp_connect does the
 * real work and passes ownership of the socket to its caller; tcp_port_open is the same attempt
 * with the socket closed at once.
 */
#include "common/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kav {

int tcp_connect(const std::string& host, int port, int timeout_ms, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no service name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port_s = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), port_s.c_str(), &hints, &res);
  if (rc != 0) {
    error = std::string("Name or service not known (") + host + "): " + gai_strerror(rc);
    return -1;
  }
  // Each failed address overwrites this, so the caller sees the last reason. It stays set on
  // success too: only the return value tells the outcome.
  error = "Connection refused";
  int result = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and poll can limit the wait; each address gets
    // the full timeout_ms.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      r = ::poll(&p, 1, timeout_ms);
      if (r == 0) {
        error = "timed out";
        ::close(fd);
        continue;
      }
      // Becoming writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (r < 0 || soerr != 0) {
        error = std::strerror(r < 0 ? errno : soerr);
        ::close(fd);
        continue;
      }
    } else if (r != 0) {
      error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    // Callers are promised a blocking socket, so the flag needed for the timed connect is removed
    // again.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Sends small writes immediately instead of holding them back to be merged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    result = fd;
    break;
  }
  ::freeaddrinfo(res);
  return result;
}

bool tcp_port_open(const std::string& host, int port, int timeout_ms) {
  std::string err;
  const int fd = tcp_connect(host, port, timeout_ms, err);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int find_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose, and getsockname then reads the choice. The port is released
  // before returning, so another process may take it before the caller binds.
  addr.sin_port = 0;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace kav
