// kav-design-palette-doc --project NAME
// Writes the project's colour palette reference: lists the colour schemes and
// reads each through `kav`, renders one Markdown document and upserts it as a
// platform document (a new version on every run). `kav` is the one beside
// this program, else the one on PATH; it runs with this environment, so the
// active context and credential apply.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "design/tools/palette_doc.hpp"

namespace {

using namespace kav;

std::string kav_program() {
  const fs::path beside = executable_dir() / "kav";
  std::error_code ec;
  return fs::exists(beside, ec) ? beside.string() : std::string("kav");
}

// The JSON a `kav` command printed; nullopt (said on standard error) when it failed.
std::optional<Json> try_kav(const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv.push_back(kav_program());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = run_process(o);
  std::optional<Json> out = r.ok() ? parse_json(r.out) : std::nullopt;
  if (!out) {
    const std::string detail = !r.spawn_error.empty() ? r.spawn_error : strip(r.err);
    std::fprintf(stderr, "kav %s failed: %s\n", join(args, " ").c_str(), detail.c_str());
  }
  return out;
}

Json run_kav(const std::vector<std::string>& args) {
  auto out = try_kav(args);
  if (!out) std::exit(1);
  return std::move(*out);
}

// A private file holding `text`, removed when it goes out of scope.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    std::string name = (fs::temp_directory_path() / "kav-palette-XXXXXX").string();
    const int fd = mkstemp(name.data());  // created 0600
    if (fd < 0) fail("cannot create a temporary file");
    path_ = name;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != text.size()) fail("cannot write " + name);
  }
  ~TempFile() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  [[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
  }
  fs::path path_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string project;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--project=")) {
      project = a.substr(10);
    } else if (a == "--project" && i + 1 < argc) {
      project = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --project NAME\n", argv[0]);
      return 2;
    }
  }
  if (strip(project).empty()) {
    std::fprintf(stderr, "usage: %s --project NAME\n", argv[0]);
    return 2;
  }

  std::vector<Json> schemes;
  for (const auto& s : run_kav({"list-color-schemes", "--project=" + project})) {
    const auto id = json_int(s.value("id", Json()));
    if (!id) continue;
    schemes.push_back(run_kav({"get-color-scheme", "--project=" + project, "--id=" + std::to_string(*id)}));
  }
  const std::string doc = kav::design::render_palette_doc(schemes);

  // The document goes through a private file, not the command line: it may be long.
  std::optional<Json> saved;
  {
    TempFile file(doc);
    saved = try_kav({"upsert-custom-doc", "--project=" + project, "--doc-type=color-palette-reference",
                     std::string("--name=") + kav::design::PALETTE_DOC_NAME, "--content-file=" + file.path().string(),
                     "--content-type=markdown", "--library-category=platform",
                     "--label=" + local_day(now()) + " regenerated"});
  }
  if (!saved) return 1;
  std::printf("Wrote '%s' (doc id %s, version %s), %zu scheme(s)\n", kav::design::PALETTE_DOC_NAME,
              saved->value("id", Json()).dump().c_str(), saved->value("version_num", Json()).dump().c_str(),
              schemes.size());
  return 0;
}
