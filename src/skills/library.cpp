/*
 * Finds skill folders on disk, reads what their SKILL.md says and lists or hashes their files.
 * Folder walks take their names from entry_names, which sorts them, so results come in a
 * repeatable order, and containment is tested on paths after links are resolved. Most text readers
 * start from split_front_matter, which separates header lines from the body, while read_skill_meta
 * scans the whole text for its comment block. Both catalogues are built by scan_buckets, and
 * content_hash digests the list from skill_files, so changing that list's order changes the
 * hashes. No state is kept between calls.
 */
#include "skills/library.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/yaml.hpp"
#include "runtime/paths.hpp"

namespace kav::skills {
namespace {

constexpr std::string_view SKILL_FILE = "SKILL.md";

std::string rstrip_line(std::string_view line) { return rstrip(line); }

// Inside `root` and not `root` itself, both resolved.
bool strictly_inside(const fs::path& root, const fs::path& candidate) {
  std::error_code ec;
  // equivalent also gives false when a path cannot be examined, so a true result does not prove
  // that the candidate exists; callers test for the file or folder as well.
  return is_within(root, candidate) && !fs::equivalent(root, candidate, ec);
}

// weakly_canonical accepts a path whose last parts do not exist. On an error the path comes back
// as given, so the result is no proof of existence either.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(p, ec);
  return ec ? p : r;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines = split(text, '\n');
  // A final newline ends the last line instead of starting an empty one: "a\nb\n" gives a and b.
  if (!text.empty() && text.back() == '\n') lines.pop_back();
  return lines;
}

std::string after_colon(std::string_view line) {
  // Only the first colon separates, so "description: use: x" gives "use: x". Without a colon, npos
  // + 1 wraps to 0 and the whole line comes back.
  const auto colon = line.find(':');
  return strip(line.substr(colon + 1));
}

std::string strip_chars(std::string_view s, std::string_view chars) {
  const auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

// One `allowed-tools:` / `allow:` entry starting at lines[i]; `end` receives
// the index after its last line.
std::vector<std::string> read_tool_entry(const std::vector<std::string>& lines, size_t i, std::string_view key,
                                         size_t& end) {
  std::vector<std::string> out;
  // The inner strip puts the key at offset 0, so that cutting key.size() characters leaves just
  // the value of an indented line.
  const std::string value = strip(strip(lines[i]).substr(key.size()));
  end = i + 1;
  if (!value.empty()) {
    if (value.front() == '[') {
      // JSON is tried first because it keeps commas inside quoted items. A list such as [Read,
      // 'Grep'] is not valid JSON and falls to the comma split below, which trims brackets and
      // quotes to give Read and Grep.
      if (auto arr = parse_json(value); arr && arr->is_array()) {
        for (const auto& v : *arr) out.push_back(v.is_string() ? v.get<std::string>() : dump_line(v));
        return out;
      }
      for (const auto& piece : split(value, ',')) {
        std::string item = strip_chars(piece, "[]\"' \t");
        if (!item.empty()) out.push_back(std::move(item));
      }
      return out;
    }
    // A value without a bracket is one item, commas included: "Read, Grep" stays a single entry.
    std::string item = strip_chars(value, "\"'");
    if (!item.empty()) out.push_back(std::move(item));
    return out;
  }
  // With nothing after the key, the items are the "- " lines below it. Blank lines and # lines are
  // passed over, and the first other line ends the list.
  for (size_t j = i + 1; j < lines.size(); ++j) {
    const std::string t = strip(lines[j]);
    if (t.starts_with("- ")) {
      out.push_back(strip(std::string_view(t).substr(2)));
    } else if (!t.empty() && !t.starts_with("#")) {
      break;
    }
    end = j + 1;
  }
  return out;
}

bool is_tool_key(std::string_view line, std::string_view key) { return strip(line).starts_with(key); }

Json skill_entry(const fs::path& file, const std::string& id, std::string_view source) {
  // An unreadable file is treated as empty text, which leaves the id as the name and the other
  // texts empty.
  const SkillInfo info = read_skill_info(read_file(file).value_or(""), id);
  return Json{{"id", id}, {"name", info.name}, {"description", info.description}, {"intro", info.intro},
              {"source", source}};
}

// Buckets and skills of one tree laid out as <root>/<bucket>/<skill>/SKILL.md.
Json scan_buckets(const fs::path& root, const fs::path& boundary, std::string_view source) {
  Json buckets = Json::array();
  for (const auto& bucket : entry_names(root)) {
    if (!is_library_bucket(bucket)) continue;
    Json skills = Json::array();
    for (const auto& id : entry_names(root / bucket)) {
      const fs::path dir = root / bucket / id;
      if (!is_plain_name(id) || !is_dir(dir)) continue;
      // The folder and its SKILL.md are resolved separately because either can be a link. The
      // boundary may be wider than root: for a project's own skills it is the whole project tree.
      const fs::path file = resolved(dir / SKILL_FILE);
      std::error_code ec;
      if (!strictly_inside(boundary, resolved(dir)) || !strictly_inside(boundary, file) ||
          !fs::is_regular_file(file, ec))
        continue;
      skills.push_back(skill_entry(file, id, source));
    }
    // A bucket without a usable skill is left out.
    if (!skills.empty()) buckets.push_back(Json{{"id", bucket}, {"name", bucket}, {"skills", skills}, {"source", source}});
  }
  return buckets;
}

}  // namespace

fs::path library_dir() { return install_root() / "skills"; }

std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error while opening or advancing ends the loop, and the names read so far are still
  // returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool is_plain_name(std::string_view name) { return is_safe_path_component(name); }

bool is_library_bucket(std::string_view name) { return is_plain_name(name) && !name.starts_with("_"); }

std::optional<fs::path> resolve_skill_dir(const fs::path& library, std::string_view bucket, std::string_view skill) {
  if (!is_library_bucket(bucket) || !is_plain_name(skill)) return std::nullopt;
  const fs::path root = resolved(library);
  const fs::path dir = resolved(library / bucket / skill);
  // Built on the resolved folder and resolved again, since SKILL.md can itself be a link that
  // leads elsewhere.
  const fs::path file = resolved(dir / SKILL_FILE);
  std::error_code ec;
  if (!strictly_inside(root, dir) || !strictly_inside(root, file) || !fs::is_regular_file(file, ec) ||
      !fs::is_directory(dir, ec))
    return std::nullopt;
  // The bucket itself must be a library folder, not a link to another one.
  if (!strictly_inside(root, resolved(library / bucket))) return std::nullopt;
  return dir;
}

std::vector<LibrarySkill> library_skills(const fs::path& library) {
  std::vector<LibrarySkill> out;
  for (const auto& bucket : entry_names(library)) {
    if (!is_library_bucket(bucket) || !is_dir(library / bucket)) continue;
    for (const auto& id : entry_names(library / bucket))
      if (auto dir = resolve_skill_dir(library, bucket, id)) out.push_back({bucket, id, *dir});
  }
  return out;
}

std::optional<fs::path> find_skill(const std::vector<LibrarySkill>& library, std::string_view bucket,
                                   std::string_view id) {
  std::optional<fs::path> any;
  for (const auto& l : library) {
    if (l.id != id) continue;
    if (l.bucket == bucket) return l.dir;
    // Only remembers the fallback and goes on, because the wanted bucket may come later. With
    // a/lint and b/lint, asking for bucket b gives b's copy, and asking for an absent bucket gives
    // a's.
    if (!any) any = l.dir;
  }
  return any;
}

// ---- reading a definition ----

FrontMatter split_front_matter(std::string_view text) {
  FrontMatter fm;
  const auto first_end = text.find('\n');
  // Trailing whitespace is ignored on the fence lines. For a text without a newline, first_end is
  // npos and substr takes all of it.
  if (rstrip_line(text.substr(0, first_end)) != "---") {
    fm.rest = std::string(text);
    return fm;
  }
  fm.opened = true;
  size_t pos = first_end == std::string_view::npos ? text.size() : first_end + 1;
  std::vector<std::string> lines;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    // For "---\nname: a\n---\nBody" this is reached with lines holding "name: a", and rest becomes
    // "Body". If the closing line ends the text without a newline, next is text.size() and rest is
    // empty.
    if (rstrip_line(line) == "---") {
      fm.closed = true;
      fm.lines = std::move(lines);
      fm.rest = std::string(text.substr(next));
      return fm;
    }
    lines.emplace_back(line);
    pos = next;
  }
  // Never closed: the collected lines are dropped and the whole text is returned as rest. Readers
  // then see plain Markdown, while with_allowed_tools refuses the text because opened is set and
  // closed is not.
  fm.rest = std::string(text);
  return fm;
}

SkillInfo read_skill_info(std::string_view text, std::string_view folder_name) {
  SkillInfo info{std::string(folder_name), "", ""};
  const FrontMatter fm = split_front_matter(text);
  for (const auto& line : fm.lines) {
    // Matches only at the start of the line, so an indented name: under another key is not taken.
    // An empty value keeps the folder name, and a later line replaces an earlier one.
    if (line.starts_with("name:")) {
      if (auto v = after_colon(line); !v.empty()) info.name = v;
    } else if (line.starts_with("description:")) {
      info.description = after_colon(line);
    }
  }
  const auto lines = text_lines(fm.rest);
  size_t i = 0;
  while (i < lines.size() && !lines[i].starts_with("# ")) ++i;
  if (i == lines.size()) return info;
  ++i;
  while (i < lines.size() && strip(lines[i]).empty()) ++i;
  std::vector<std::string> paragraph;
  // The paragraph ends at a blank line or at a line starting with #. "# Lint", a blank line,
  // "Checks code." and "Fast." give "Checks code. Fast."; a heading straight after the title gives
  // an empty intro.
  for (; i < lines.size(); ++i) {
    const std::string t = strip(lines[i]);
    if (t.empty() || lines[i].starts_with("#")) break;
    paragraph.push_back(t);
  }
  info.intro = join(paragraph, " ");
  return info;
}

std::vector<std::string> read_allowed_tools(std::string_view text) {
  const FrontMatter fm = split_front_matter(text);
  std::vector<std::string> found;
  for (size_t i = 0; i < fm.lines.size(); ++i) {
    size_t end = i + 1;
    // allowed-tools: replaces whatever was found before it, while allow: is read only as long as
    // nothing has been found. An allow: after an empty allowed-tools: therefore still counts.
    if (is_tool_key(fm.lines[i], "allowed-tools:")) {
      found = read_tool_entry(fm.lines, i, "allowed-tools:", end);
    } else if (is_tool_key(fm.lines[i], "allow:") && found.empty()) {
      found = read_tool_entry(fm.lines, i, "allow:", end);
    }
  }
  return found;
}

Json read_sections(std::string_view text) {
  Json sections = Json::array();
  std::optional<std::string> title;
  std::vector<std::string> body;
  // Stores the section collected so far. Text before the first "## " heading has no title and is
  // dropped, and the call after the loop is needed for the last section, which no further heading
  // closes.
  auto close = [&] {
    if (title) sections.push_back(Json{{"title", *title}, {"content", strip(join(body, "\n"))}});
    body.clear();
  };
  for (const auto& line : text_lines(split_front_matter(text).rest)) {
    // Deeper headings such as "### " do not match and stay in the section's content.
    if (line.starts_with("## ")) {
      close();
      title = strip(std::string_view(line).substr(3));
    } else if (title) {
      body.push_back(line);
    }
  }
  close();
  return sections;
}

Json definition(std::string_view text, std::string_view folder_name) {
  const SkillInfo info = read_skill_info(text, folder_name);
  return Json{{"name", info.name},
              {"description", info.description},
              {"intro", info.intro},
              {"allow", read_allowed_tools(text)},
              {"sections", read_sections(text)}};
}

Result<std::optional<std::string>> with_allowed_tools(std::string_view text, const std::vector<std::string>& allow) {
  const FrontMatter fm = split_front_matter(text);
  if (fm.opened && !fm.closed) return fail(400, "malformed frontmatter");
  std::vector<std::string> lines;
  // Drops both spellings of the key from the header, keeps the other lines in order and writes the
  // new list at the end. With name: a, allow:, "- Read" and model: x, a new list of Write gives
  // name: a, model: x, allowed-tools: and "  - Write".
  if (fm.opened) {
    for (size_t i = 0; i < fm.lines.size();) {
      const std::string_view key = is_tool_key(fm.lines[i], "allowed-tools:") ? "allowed-tools:"
                                   : is_tool_key(fm.lines[i], "allow:")       ? "allow:"
                                                                              : "";
      if (key.empty()) {
        lines.push_back(fm.lines[i++]);
        continue;
      }
      // The key goes with its items and the blank lines after it.
      ++i;
      while (i < fm.lines.size()) {
        const std::string t = strip(fm.lines[i]);
        if (!t.empty() && !t.starts_with("- ")) break;
        ++i;
      }
    }
  } else if (allow.empty()) {
    return std::optional<std::string>();
  }
  // An empty list writes no key at all, so in a text with front matter it removes the entry.
  if (!allow.empty()) {
    lines.emplace_back("allowed-tools:");
    for (const auto& item : allow) lines.push_back("  - " + item);
  }
  std::string out = "---\n";
  for (const auto& l : lines) out += l + "\n";
  out += "---\n";
  // rest is the body, or the whole text when there was no front matter, in which case a new header
  // is put in front of it.
  out += fm.rest;
  return std::optional<std::string>(std::move(out));
}

SkillMeta read_skill_meta(std::string_view text) {
  SkillMeta meta;
  size_t pos = 0;
  std::optional<std::string_view> block;
  // Goes from one HTML comment to the next and stops at the first that opens with skill-meta, so a
  // later block is ignored. An unterminated comment ends the search.
  while ((pos = text.find("<!--", pos)) != std::string_view::npos) {
    size_t start = pos + 4;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                   text[start] == '\r'))
      ++start;
    const auto close = text.find("-->", start);
    if (close == std::string_view::npos) break;
    if (text.substr(start).starts_with("skill-meta")) {
      // 10 is the length of "skill-meta". That word contains no "-->", so close lies at or beyond
      // start + 10 and the length cannot wrap below zero.
      block = text.substr(start + 10, close - start - 10);
      break;
    }
    pos = close + 3;
  }
  if (!block) return meta;
  std::string_view yaml_text = *block;
  // The colon after the word is optional.
  if (yaml_text.starts_with(":")) yaml_text.remove_prefix(1);
  const auto doc = parse_yaml(yaml_text);
  if (!doc || doc->at(doc->root).kind != YamlNode::Kind::mapping) return meta;
  const auto value = yaml_to_json(*doc, doc->root);
  if (!value || !value->is_object()) return meta;
  // Set for any mapping, even one with an unknown type. Returns before this point leave parsed
  // false and the other fields at their defaults.
  meta.parsed = true;
  // Accepts a single name in place of a list: "calls: lint" becomes an array holding lint.
  // Anything that is neither string nor array counts as empty.
  auto list = [](const Json& v) {
    if (v.is_string()) return Json::array({v});
    return v.is_array() ? v : Json::array();
  };
  meta.raw_type = value->value("type", Json(nullptr));
  // An unrecognised value leaves type null and survives only in raw_type.
  if (meta.raw_type == "orchestrator" || meta.raw_type == "leaf") meta.type = meta.raw_type;
  meta.calls = list(value->value("calls", Json(nullptr)));
  meta.called_by = list(value->value("called-by", Json(nullptr)));
  return meta;
}

std::vector<std::string> validate_skill_meta(const SkillMeta& meta) {
  std::vector<std::string> errors;
  // Default metadata has a null type as well, so this error also appears for a text without a
  // block unless the caller looks at parsed first.
  if (meta.type.is_null()) {
    errors.emplace_back("'type' is missing or unrecognised (must be 'orchestrator' or 'leaf')");
  } else if (meta.type == "orchestrator" && meta.calls.empty()) {
    errors.emplace_back("type is 'orchestrator' but 'calls' is empty");
  } else if (meta.type == "leaf" && !meta.calls.empty()) {
    errors.push_back("type is 'leaf' but 'calls' is non-empty: " + py_repr(meta.calls));
  }
  return errors;
}

// ---- the catalogue ----

Json catalogue(const fs::path& library) { return scan_buckets(library, resolved(library), "system"); }

Json catalogue_with_project(const fs::path& library, const fs::path& project_path) {
  Json merged = catalogue(library);
  const fs::path root = resolved(project_path);
  const Json own = scan_buckets(project_path / ".claude" / "skills", root, "project");
  for (const auto& bucket : own) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](const Json& b) { return b["id"] == bucket["id"]; });
    // A bucket that only the project has is added whole and keeps "project" as its source.
    if (it == merged.end()) {
      merged.push_back(bucket);
      continue;
    }
    Json& skills = (*it)["skills"];
    for (const auto& skill : bucket["skills"]) {
      // A project skill takes the place of the library skill with the same bucket and id; new ones
      // go to the end, so a merged bucket need not be sorted.
      auto same = std::find_if(skills.begin(), skills.end(), [&](const Json& s) { return s["id"] == skill["id"]; });
      if (same != skills.end())
        *same = skill;
      else
        skills.push_back(skill);
    }
    // Worked out after the merge. Library skills a and b with a project b leave both sources,
    // hence "mixed"; if the project replaces the bucket's only skill, the source becomes
    // "project".
    std::set<std::string> sources;
    for (const auto& s : skills) sources.insert(s["source"].get<std::string>());
    (*it)["source"] = sources.size() == 1 ? *sources.begin() : "mixed";
  }
  return merged;
}

// ---- files and hashes ----

std::vector<SkillFile> skill_files(const fs::path& dir, const fs::path& root) {
  std::vector<SkillFile> out;
  const fs::path real_root = resolved(root);
  auto walk = [&](auto& self, const fs::path& folder, const std::string& prefix, int depth) -> void {
    // Bounds the recursion: the contents of folders more than 64 levels below dir are not listed.
    if (depth > 64) return;
    std::vector<std::string> folders;
    for (const auto& name : entry_names(folder)) {
      const fs::path p = folder / name;
      std::error_code ec;
      const auto st = fs::symlink_status(p, ec);
      if (ec) continue;
      if (fs::is_symlink(st)) {
        // canonical fails on a link whose target is missing, so such a link is skipped, as is one
        // that leads to a folder or out of the root.
        const fs::path target = fs::canonical(p, ec);
        if (ec || !is_within(real_root, target) || !fs::is_regular_file(target, ec)) continue;
        // Listed under the link's own name, with the target as the path to read.
        out.push_back({prefix + name, target});
      } else if (fs::is_regular_file(st)) {
        // p is only as resolved as the folder passed in, so dir should already be a resolved path,
        // as content_hash makes sure.
        out.push_back({prefix + name, p});
      } else if (fs::is_directory(st)) {
        folders.push_back(name);
      }
    }
    // Sub-folders wait until the folder's own files are listed, so z.txt comes before a/x.md.
    for (const auto& name : folders) self(self, folder / name, prefix + name + "/", depth + 1);
  };
  walk(walk, dir, "", 0);
  return out;
}

std::optional<std::string> content_hash(const fs::path& dir, const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || !is_within(resolved(root), resolved(dir))) return std::nullopt;
  Sha256Stream hash;
  std::string block(1 << 16, '\0');
  for (const auto& f : skill_files(resolved(dir), root)) {
    // Hashing the path as well makes a renamed file change the result even when its bytes do not.
    hash.update(f.relative);
    std::ifstream in(f.real, std::ios::binary);
    while (in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      // The last read usually fills only part of the block, so gcount decides how many bytes are
      // hashed; the rest is left over from earlier reads.
      hash.update(std::string_view(block.data(), static_cast<size_t>(in.gcount())));
    }
  }
  return hash.hex_digest();
}

}  // namespace kav::skills
