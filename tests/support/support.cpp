/*
 * Gives tests a private folder, a reversible environment and a way to run the built programs.
 * TempDir and EnvGuard work by scope, undoing in their destructors what they created or changed.
 * run_bin looks programs up through bin_dir and reports a failed start in the same CmdResult as a
 * normal exit.
 */
#include "support/support.hpp"

#include <unistd.h>

#include <fstream>

#include "kav_build_info.hpp"
#include <random>
#include <sstream>

namespace kav::test {

TempDir::TempDir() {
  std::random_device rd;
  const fs::path base = fs::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto p = base / ("kavtest-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // Returns false for a name that already exists, so a folder left by someone else is not
    // adopted and another random name is tried.
    if (fs::create_directory(p, ec)) {
      // Resolves symbolic links, so the path compares equal to a working directory reported by the
      // system.
      path_ = fs::canonical(p);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own rights on the folder, which would block the removal. The
  // error code keeps the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(const std::map<std::string, std::optional<std::string>>& vars) {
  for (const auto& [k, v] : vars) set(k, v);
}

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change of a name saves the old value: after a, then b, then c, the destructor
  // restores a.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

EnvGuard::~EnvGuard() {
  for (const auto& [k, v] : saved_) {
    // An empty optional means the variable did not exist, so it is removed rather than set to an
    // empty string.
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
}

fs::path bin_dir() {
  if (const char* d = std::getenv("KAV_BIN_DIR"); d && *d) return d;
  return fs::path(KAV_SOURCE_ROOT) / "build" / "bin";
}

fs::path source_root() { return KAV_SOURCE_ROOT; }

CmdResult run_bin(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::optional<std::string>>& env, const std::optional<std::string>& cwd,
                  const std::optional<std::string>& stdin_text) {
  ProcessOptions o;
  o.argv.push_back((bin_dir() / program).string());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  o.cwd = cwd;
  o.stdin_text = stdin_text;
  o.timeout = std::chrono::seconds(60);
  auto r = run_process(o);
  if (!r.spawn_error.empty()) return {127, "", r.spawn_error};
  return {r.exit_code, r.out, r.err};
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace kav::test
