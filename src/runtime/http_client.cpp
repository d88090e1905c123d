/*
 * Performs one HTTP/1.1 exchange per call over a fresh TCP connection, wrapped in TLS for https
 * URLs. http_request connects, writes the whole request, reads until the headers are complete,
 * then reads the body as those headers delimit it. Conn hides whether bytes pass through TLS and
 * bounds its waits by the time-out. The flag in HttpFailure is true for failures before any
 * request byte is written and false from the first write on, when the peer may already have acted
 * on the request.
 */
#include "runtime/http_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/json.hpp"
#include "common/net.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace kav {
namespace {

// Built on first use and shared by the connections of this process. If creation fails, the null
// stays, and each later start_tls reports that TLS is not available.
SSL_CTX* tls_context() {
  static std::once_flag once;
  static SSL_CTX* ctx = nullptr;
  std::call_once(once, [] {
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx) {
      SSL_CTX_set_default_verify_paths(ctx);
      // With peer verification on, a certificate that does not check out makes SSL_connect fail,
      // so no request is sent.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    }
  });
  return ctx;
}

// A connected socket, optionally wrapped in TLS, with per-operation time-outs.
class Conn {
 public:
  // Takes ownership of fd: the destructor closes it.
  Conn(int fd, int timeout_ms) : fd_(fd), timeout_ms_(timeout_ms) {}
  ~Conn() {
    // TLS goes first because SSL_shutdown still writes its closing alert to the socket; SSL_free
    // leaves a descriptor given by SSL_set_fd open, hence the separate close.
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor and free the same SSL object twice.
  Conn(const Conn&) = delete;

  // Returns the failure text, or nullopt on success. It must run before the first write_all or
  // read_some, which switch to TLS as soon as ssl_ is set.
  std::optional<std::string> start_tls(const std::string& host) {
    SSL_CTX* ctx = tls_context();
    if (!ctx) return "TLS is not available";
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    // The first call tells the server which name is wanted, so it can pick its certificate; the
    // second makes verification require that name in the certificate.
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
    // The handshake runs on the blocking socket; bound it with socket time-outs.
    timeval tv{timeout_ms_ / 1000, (timeout_ms_ % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (SSL_connect(ssl_) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return std::string("TLS handshake failed: ") + buf;
    }
    return std::nullopt;
  }

  bool write_all(std::string_view data, std::string& err) {
    size_t off = 0;
    // One write may take only part of the data, so off advances by what was accepted and the loop
    // waits again for the rest.
    while (off < data.size()) {
      if (!wait(POLLOUT)) {
        err = "write timed out";
        return false;
      }
      ssize_t n;
      if (ssl_) {
        n = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the process by default.
        n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      }
      if (n <= 0) {
        if (!ssl_ && errno == EINTR) continue;
        err = ssl_ ? "TLS write failed" : std::strerror(errno);
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Appends what arrives to buf; 0 at end of stream, -1 on error (err set).
  ssize_t read_some(std::string& buf, std::string& err) {
    // Bytes OpenSSL has already decrypted no longer show up in poll, so waiting while some are
    // pending could time out with data at hand.
    if (!(ssl_ && SSL_pending(ssl_) > 0) && !wait(POLLIN)) {
      err = "Read timed out. (read timeout=" + format_float(timeout_ms_ / 1000.0) + ")";
      return -1;
    }
    char tmp[16384];
    ssize_t n;
    if (ssl_) {
      n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n <= 0) {
        const int e = SSL_get_error(ssl_, static_cast<int>(n));
        if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) return 0;
        err = "TLS read failed";
        return -1;
      }
    } else {
      do {
        n = ::recv(fd_, tmp, sizeof tmp, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        err = std::strerror(errno);
        return -1;
      }
    }
    buf.append(tmp, static_cast<size_t>(n));
    return n;
  }

 private:
  // True when the socket is ready or has an error or hang-up to report, which the following read
  // or write then picks up. An interrupted poll starts again with the full time-out.
  bool wait(short events) {
    pollfd p{fd_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms_);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }
  int fd_;
  int timeout_ms_;
  // Null means plain TCP.
  SSL* ssl_ = nullptr;
};

// The name matches in any letter case, and the first of several equal headers wins.
std::optional<std::string> find_header(const http::HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Decodes a chunked body held whole in `raw`; false when it is incomplete.
bool decode_chunked(std::string_view raw, std::string& out) {
  out.clear();
  size_t pos = 0;
  while (true) {
    const auto eol = raw.find("\r\n", pos);
    if (eol == std::string_view::npos) return false;
    std::string size_text(raw.substr(pos, eol - pos));
    // Drops chunk extensions: "1a;x=y" becomes "1a", which is 26 bytes.
    if (auto semi = size_text.find(';'); semi != std::string::npos) size_text.resize(semi);
    size_t size = 0;
    try {
      size = std::stoul(std::string(trim_ascii(size_text)), nullptr, 16);
    } catch (...) {
      return false;
    }
    pos = eol + 2;
    if (size == 0) return true;
    // The chunk's data and its closing CRLF must both be there. For "4\r\nWiki\r\n0\r\n", pos is 3
    // and 3 + 4 + 2 = 9 fits the 12 bytes; the next size, at 9, is 0 and ends the body.
    if (pos + size + 2 > raw.size()) return false;
    out.append(raw.substr(pos, size));
    pos += size + 2;
  }
}

}  // namespace

std::optional<std::string> HttpResult::header(std::string_view name) const { return find_header(headers, name); }

std::expected<HttpResult, HttpFailure> http_request(std::string_view method, std::string_view url,
                                                    const http::HeaderList& headers,
                                                    const std::optional<std::string>& body, int timeout_ms) {
  const auto u = parse_url(url);
  if (!u) return std::unexpected(HttpFailure{"Invalid URL '" + std::string(url) + "'", true});
  std::string err;
  const int fd = tcp_connect(u->host, u->port, timeout_ms, err);
  if (fd < 0) {
    return std::unexpected(
        HttpFailure{"Failed to establish a connection to " + u->host + ":" + std::to_string(u->port) + ": " + err,
                    true});
  }
  Conn conn(fd, timeout_ms);
  if (u->scheme == "https") {
    if (auto tls_err = conn.start_tls(u->host)) return std::unexpected(HttpFailure{*tls_err, true});
  }

  // A colon in the host means an IPv6 address, which needs brackets to set it apart from the port:
  // "::1" with explicit port 8080 gives "[::1]:8080".
  std::string host_header = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  if (u->explicit_port) host_header += ":" + std::to_string(u->port);
  std::string req = std::string(method) + " " + u->target + " HTTP/1.1\r\nHost: " + host_header +
                    "\r\nConnection: close\r\nAccept: */*\r\nUser-Agent: kav\r\n";
  for (const auto& [k, v] : headers) {
    // A line break inside a name or value would end the header early and start another one, so the
    // request is refused before anything is sent.
    if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return std::unexpected(HttpFailure{"invalid header " + k, true});
    req += k + ": " + v + "\r\n";
  }
  if (body)
    req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  else if (method == "POST" || method == "PUT" || method == "PATCH")
    req += "Content-Length: 0\r\n";
  req += "\r\n";
  if (body) req += *body;
  if (!conn.write_all(req, err)) return std::unexpected(HttpFailure{"Connection aborted: " + err, false});

  std::string buf;
  size_t header_end = std::string::npos;
  // A read can end anywhere, even inside the blank line, so the whole buffer is searched again
  // after each one.
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = conn.read_some(buf, err);
    if (n < 0) return std::unexpected(HttpFailure{err, false});
    if (n == 0) return std::unexpected(HttpFailure{"Connection aborted: Remote end closed connection without response", false});
    if (buf.size() > (1u << 20)) return std::unexpected(HttpFailure{"response headers too large", false});
  }
  HttpResult res;
  const auto lines = split(std::string_view(buf).substr(0, header_end), '\n');
  {
    std::string status_line = std::string(trim_ascii(lines[0]));
    const auto sp1 = status_line.find(' ');
    if (sp1 == std::string::npos) return std::unexpected(HttpFailure{"malformed status line", false});
    const auto sp2 = status_line.find(' ', sp1 + 1);
    // For "HTTP/1.1 404 Not Found", sp1 is 8 and sp2 is 12, so the code is the 3 characters from 9
    // and the reason is "Not Found". Without a second space the reason comes from the standard
    // phrase.
    auto code = parse_digits(status_line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1));
    if (!code) return std::unexpected(HttpFailure{"malformed status line", false});
    res.status = static_cast<int>(*code);
    res.reason = sp2 == std::string::npos ? std::string(http::reason_phrase(res.status)) : status_line.substr(sp2 + 1);
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string line(trim_ascii(lines[i]));
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    res.headers.emplace_back(line.substr(0, colon), std::string(trim_ascii(line.substr(colon + 1))));
  }
  // The reads for the headers may already have brought in the start of the body.
  std::string rest = buf.substr(header_end + 4);
  // These replies carry no body even when a header announces a length, as HEAD replies may;
  // waiting for one would end in an error.
  const bool no_body = method == "HEAD" || res.status == 204 || res.status == 304 || res.status / 100 == 1;
  if (!no_body) {
    const auto te = res.header("Transfer-Encoding");
    const auto cl = res.header("Content-Length");
    // Chunked coding is tested first, so it overrides a Content-Length sent along with it.
    if (te && ascii_lower(*te).find("chunked") != std::string::npos) {
      std::string decoded;
      // Each attempt decodes from the first chunk again, so rest must keep the raw bytes until the
      // body is complete.
      while (!decode_chunked(rest, decoded)) {
        const ssize_t n = conn.read_some(rest, err);
        if (n < 0) return std::unexpected(HttpFailure{err, false});
        if (n == 0) return std::unexpected(HttpFailure{"Connection broken: incomplete chunked body", false});
      }
      rest = std::move(decoded);
    } else if (cl) {
      auto want = parse_digits(trim_ascii(*cl));
      if (!want) return std::unexpected(HttpFailure{"invalid Content-Length in reply", false});
      while (rest.size() < static_cast<size_t>(*want)) {
        const ssize_t n = conn.read_some(rest, err);
        if (n < 0) return std::unexpected(HttpFailure{err, false});
        if (n == 0) return std::unexpected(HttpFailure{"Connection broken: incomplete body", false});
      }
      // Cuts off anything received beyond the announced length.
      rest.resize(static_cast<size_t>(*want));
    } else {
      // With neither header, the end of the stream marks the end of the body; the request's
      // "Connection: close" asks the server to close after replying.
      while (true) {
        const ssize_t n = conn.read_some(rest, err);
        if (n < 0) return std::unexpected(HttpFailure{err, false});
        if (n == 0) break;
      }
    }
    res.body = std::move(rest);
  }
  return res;
}

}  // namespace kav
