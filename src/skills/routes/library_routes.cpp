// The skill library: catalogue, definitions, permission lists, version seeding.
#include <sys/stat.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "runner/git.hpp"
#include "runtime/paths.hpp"
#include "skills/library.hpp"
#include "skills/registry.hpp"
#include "skills/routes/handlers.hpp"

namespace kav::skills::handlers {
namespace {

// Shared by each failed lookup below, so a missing folder, a missing file and an unreadable one
// look the same to the caller.
constexpr std::string_view NOT_FOUND = "skill not found";

// The definition file of the {bucket}/{skill} the request names, resolved.
Result<std::filesystem::path> skill_file(Call& c) {
  auto dir = resolve_skill_dir(library_dir(), c.param("bucket"), c.param("skill"));
  if (!dir) return fail(404, NOT_FOUND);
  std::error_code ec;
  // canonical fails when the file does not exist and follows symbolic links, so patch_permissions
  // later writes to the real file behind a link.
  auto file = std::filesystem::canonical(*dir / "SKILL.md", ec);
  if (ec) return fail(404, NOT_FOUND);
  return file;
}

// `where` is set only on success.
Result<std::string> skill_text(Call& c, std::filesystem::path* where = nullptr) {
  auto file = skill_file(c);
  if (!file) return std::unexpected(file.error());
  auto text = read_file(*file);
  if (!text) return fail(404, NOT_FOUND);
  if (where) *where = *file;
  return *text;
}

// One permission per line of the front matter: no line breaks or control
// characters that could add keys of their own.
std::optional<std::vector<std::string>> permission_items(const Json& allow) {
  std::vector<std::string> items;
  for (const auto& v : allow) {
    if (!v.is_string()) return std::nullopt;
    // Stripping comes first, so "Read\n" is accepted as "Read", while a line break inside the text
    // refuses the whole list. An empty array is valid.
    std::string item = strip(v.get<std::string>());
    if (item.empty()) return std::nullopt;
    // The bytes must be unsigned: where char is signed, the bytes of non-ASCII UTF-8 text would be
    // negative and fail the < 0x20 test.
    for (unsigned char ch : item)
      if (ch < 0x20 || ch == 0x7f) return std::nullopt;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

Result<Json> get_catalogue(Call&) { return catalogue(library_dir()); }

Result<Json> get_skill(Call& c) {
  auto text = skill_text(c);
  if (!text) return std::unexpected(text.error());
  return definition(*text, c.param("skill"));
}

Result<Json> get_permissions(Call& c) {
  auto text = skill_text(c);
  if (!text) return std::unexpected(text.error());
  return Json{{"allow", read_allowed_tools(*text)}};
}

Result<Json> patch_permissions(Call& c) {
  const auto allow = c.body().find("allow");
  if (allow == c.body().end() || !allow->is_array()) return fail(400, "allow must be an array");
  const auto items = permission_items(*allow);
  if (!items) return fail(400, "allow must be an array of non-empty single-line strings");
  std::filesystem::path file;
  auto text = skill_text(c, &file);
  if (!text) return std::unexpected(text.error());
  auto updated = with_allowed_tools(*text, *items);
  if (!updated) return std::unexpected(updated.error());
  // There are two levels: the outer result holds an error, the inner value the new text. Without
  // an inner value nothing is written and the answer is still ok.
  if (*updated) {
    struct stat st{};
    // The mask drops the file type and keeps the permission bits, so 0100640 becomes 0640 and the
    // rewritten file keeps its mode.
    const unsigned mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (auto err = write_file_atomic(file, **updated, mode))
      return std::unexpected(Error{500, Json{{"ok", false}, {"error", *err}}});
  }
  return Json{{"ok", true}};
}

Result<Json> post_seed_versions(Call& c) {
  const auto head = run_git({.args = {"-C", install_root().string(), "rev-parse", "HEAD"}});
  std::optional<std::string> commit;
  // Git ends the hash with a newline, hence the strip. If git fails, seeding goes on with a null
  // commit.
  if (head.ok() && !strip(head.out).empty()) commit = strip(head.out);
  return seed_versions(c.db(), library_dir(), commit);
}

}  // namespace kav::skills::handlers
