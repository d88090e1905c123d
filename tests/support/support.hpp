#pragma once
// Helpers shared by the tests: temporary folders, environment overrides and
// running our own binaries.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace kav::test {

namespace fs = std::filesystem;

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  fs::path path_;
};

// Sets (or unsets) environment variables for a scope and restores them after.
class EnvGuard {
 public:
  EnvGuard() = default;
  explicit EnvGuard(const std::map<std::string, std::optional<std::string>>& vars);
  ~EnvGuard();
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Folder holding the built programs (kav, kav-<service>).
fs::path bin_dir();
fs::path source_root();

struct CmdResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a built program with extra environment; the test's own environment is
// inherited unless clear_env.
CmdResult run_bin(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::optional<std::string>>& env = {},
                  const std::optional<std::string>& cwd = std::nullopt,
                  const std::optional<std::string>& stdin_text = std::nullopt);

std::string read_text(const fs::path& p);
void write_text(const fs::path& p, const std::string& text);

}  // namespace kav::test
