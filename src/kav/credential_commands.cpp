// login, whoami, logout: plain-text output.
#include "kav/credential_commands.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/client.hpp"
#include "cli/credentials.hpp"
#include "cli/output.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "runtime/peers.hpp"
#include "runtime/internal_key.hpp"

namespace kav::cli {
namespace {

// Reads one line from standard input without its newline. End of input is not reported separately:
// the caller gets an empty string, which cmd_login rejects for the email.
std::string prompt_line(const char* prompt, bool secret) {
  // A secret prompt goes to stderr, so it stays visible when stdout is redirected and does not mix
  // with captured output.
  std::fputs(prompt, secret ? stderr : stdout);
  // The prompt ends without a newline, so unflushed it could sit in the buffer while the program
  // already waits for input.
  std::fflush(stdout);
  std::fflush(stderr);
  termios old{};
  // True only for a secret typed at a terminal whose settings were read. Piped input therefore
  // works without terminal calls, and `old` is restored only when it holds real settings.
  const bool tty = secret && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    // Clears echo alone, so line editing such as backspace keeps working while the password is
    // typed.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The user's Enter was not echoed, so the cursor is moved to the next line here.
    std::fputs("\n", stderr);
  }
  return line;
}

// One plain JSON POST without retries, carrying `header` when given: (reply, error text).
std::pair<std::optional<Json>, std::string> post_json(const std::string& platform, const std::string& path,
                                                      const Json& body, const http::HeaderList& header) {
  auto r = call(peer("platform"), {.method = "POST", .path = path, .body = body, .base_url = platform, .forward = header},
                LOGIN);
  if (r) return {std::move(*r), ""};
  // Status 0 stands for a request that got no HTTP answer, so the text names the address tried
  // instead of a status.
  if (r.error().status == 0) return {std::nullopt, "Could not reach " + platform + path + ": " + error_message(r.error())};
  return {std::nullopt, http_error_text(r.error())};
}

// Folds a failed request, a non-object reply and a missing, non-string or empty token into
// nullopt, so callers have one case to test.
std::optional<std::string> token_of(const std::optional<Json>& reply) {
  if (!reply || !reply->is_object()) return std::nullopt;
  auto it = reply->find("token");
  if (it == reply->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Takes one of two paths by the platform's host: a local one needs no password, a remote one signs
// in first. The error branches rely on exit_with not returning, since the code after them uses the
// values just checked.
void cmd_login(const Args&) {
  const std::string email = strip(prompt_line("Email: ", false));
  if (email.empty()) {
    print_err_line("Error: email cannot be empty.");
    exit_with(1);
  }
  std::string platform = peer_url(peer("platform"), "KAV_PLATFORM_URL");
  while (!platform.empty() && platform.back() == '/') platform.pop_back();
  const auto u = parse_url(platform);
  // A URL that does not parse counts as remote and leads to the password prompt.
  const bool local = u && (u->host == "localhost" || u->host == "127.0.0.1" || u->host == "::1");
  constexpr std::string_view MINT = "/personal-access-tokens";

  if (local) {
    // The email is stored before minting, so a local login holds even when no token can be
    // obtained.
    if (auto err = save_email_only(email)) {
      print_err_line("Error: " + *err);
      exit_with(1);
    }
    // The local Platform service resolves a desktop caller by itself; on a
    // development stack the shared key of this installation identifies us.
    http::HeaderList headers;
    if (auto key = resolve_internal_key(); !key.empty()) headers.emplace_back("X-Internal-Key", key);
    // On this path a failed mint or a reply without a token only prints a warning and the login
    // still succeeds. A token that was received but cannot be stored ends with exit code 1.
    auto [reply, error] = post_json(platform, std::string(MINT), Json{{"name", "kav CLI"}}, headers);
    if (!reply) {
      print_err_line("Warning: could not mint an KAV personal access token (" + error +
                     ") -- falling back to INTERNAL_SERVICE_KEY for now.");
    } else if (auto token = token_of(reply); !token) {
      print_err_line("Warning: platform did not return a personal access token.");
    } else if (auto err = save_kav_token(*token, std::nullopt)) {
      print_err_line("Error: " + *err);
      exit_with(1);
    }
    print_line("Logged in as " + email + ".");
    return;
  }

  // A remote deployment: sign in for a short-lived access token, then mint.
  const std::string password = prompt_line("Password: ", true);
  auto [session, sign_in_error] =
      post_json(platform, "/auth/login", Json{{"email", email}, {"password", password}}, {});
  std::optional<std::string> access;
  if (session && session->is_object()) {
    auto it = session->find("access_token");
    if (it != session->end() && it->is_string()) access = it->get<std::string>();
  }
  std::optional<std::string> token;
  // Keeps the earliest cause: the sign-in error if there is one, else the missing access token. It
  // is replaced below only when sign-in worked and minting was tried.
  std::string why = sign_in_error.empty() && !access ? "the sign-in reply carried no access token" : sign_in_error;
  if (access) {
    auto [reply, error] =
        post_json(platform, std::string(MINT), Json{{"name", "kav CLI"}}, {{"Authorization", "Bearer " + *access}});
    token = token_of(reply);
    why = error.empty() ? "the reply carried no token" : error;
  }
  if (!token) {
    print_err_line("Login failed: could not mint a personal access token.");
    print_err_line("  (" + why + ")");  // for example "HTTP 401: Invalid email or password"
    exit_with(1);
  }
  // Email and token are stored together and only after both requests succeeded, so a failed remote
  // login does not reach this save.
  if (auto err = save_kav_token(*token, email)) {
    print_err_line("Error: " + *err);
    exit_with(1);
  }
  print_line("Logged in as " + email + ".");
}

void cmd_whoami(const Args&) {
  // The saved email alone decides whether someone is logged in; a token without an email still
  // ends with exit code 1.
  const auto email = load_email();
  if (!email) {
    print_err_line("Not logged in. Run 'kav login' first.");
    exit_with(1);
  }
  print_line("Logged in as " + *email + ".");
  // Reports whether a token is stored, without printing it or asking the platform if it is still
  // valid.
  print_line(load_kav_token() ? "KAV personal access token: present"
                              : "KAV personal access token: none (CLI falls back to INTERNAL_SERVICE_KEY)");
}

void cmd_logout(const Args&) {
  const auto email = load_email();
  // Either an email or a token is enough to log out. With neither, the command prints a note and
  // returns normally, unlike whoami, which exits with 1.
  if (!email && !load_kav_token()) {
    print_line("Not logged in. Run 'kav login' first.");
    return;
  }
  // The email was read above because the closing message still needs it after the credential is
  // cleared.
  clear_credential();
  print_line("Logged out from " + email.value_or("(unknown)") + ".");
}

constexpr CommandSpec COMMANDS[] = {
    {"login", "qel", cmd_login, {}, {}, "mint a personal access token for this context"},
    {"whoami", "qel", cmd_whoami, {}, {}, "show who kav acts as"},
    {"logout", "qel", cmd_logout, {}, {}, "forget this context's credential"},
};

}  // namespace

std::span<const CommandSpec> credential_commands() { return COMMANDS; }

}  // namespace kav::cli
