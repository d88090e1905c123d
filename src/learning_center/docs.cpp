/*
 * Turns a folder of Markdown files into documents in memory, searches them and keeps them current.
 * load_documents walks the tree and passes each readable file through parse_document; search
 * filters and scores the resulting list and shapes its hits with record. Library holds such a list
 * behind a shared pointer and, under its mutex, replaces it when inotify has reported events, so a
 * caller keeps the list it was given. Watches must be set before the folder is read, or an edit
 * between the two steps would go unnoticed.
 */
#include "learning_center/docs.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "kav_build_info.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace kav::learning_center {
namespace {

// Above ASCII this is a coarse test: everything from U+00C0 up counts as a letter except the
// multiplication and division signs.
bool is_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

// Capitalises each word and lower-cases the rest, word boundaries being non-letters.
std::string title_case(const std::string& s) {
  std::string out;
  // Works on code points, so a multi-byte letter is converted whole. An apostrophe is a word
  // boundary: "don't" becomes "Don'T".
  bool prev_letter = false;
  for (char32_t c : utf8_to_u32(s)) {
    const std::string one = u32_to_utf8(std::u32string(1, c));
    out += prev_letter ? to_lower(one) : to_upper(one);
    prev_letter = is_letter(c);
  }
  return out;
}

// Removes one pair of matching quotes. The size check keeps a lone quote character from counting
// as both ends.
std::string unquote(const std::string& v) {
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    return v.substr(1, v.size() - 2);
  return v;
}

// Accepts both [setup, "first run"] and setup, first run; each gives the tags setup and first run.
// Brackets and quotes are removed wherever they stand, a comma inside quotes still splits, and
// empty items are dropped, so [] gives no tags.
std::vector<std::string> parse_tags(std::string v) {
  std::erase(v, '[');
  std::erase(v, ']');
  std::vector<std::string> tags;
  for (auto item : split(v, ',')) {
    item = strip(item);
    std::erase(item, '"');
    std::erase(item, '\'');
    if (!item.empty()) tags.push_back(item);
  }
  return tags;
}

void walk(const std::filesystem::path& root, const std::filesystem::path& dir, std::vector<Document>& out) {
  std::vector<std::filesystem::path> files, dirs;
  // With the error code, a folder that cannot be opened looks empty instead of throwing.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    // Only a symbolic link can lead out of the folder; check just those.
    if (e.is_symlink(ec) && !is_within(root, e.path())) continue;
    if (e.is_directory(ec))
      dirs.push_back(e.path());
    else if (e.is_regular_file(ec) && e.path().extension() == ".md")
      files.push_back(e.path());
  }
  // Directory order is unspecified, so sorting gives a repeatable order, which search also uses to
  // settle equal scores.
  std::sort(files.begin(), files.end());
  std::sort(dirs.begin(), dirs.end());
  for (const auto& f : files) {
    auto text = read_file(f);
    if (!text) continue;
    std::string id = std::filesystem::relative(f, root).generic_string();
    // Cuts ".md", which the extension check above guarantees: "guides/setup.md" becomes
    // "guides/setup".
    id.resize(id.size() - 3);
    out.push_back(parse_document(id, *text));
  }
  for (const auto& d : dirs) walk(root, d, out);
}

// Counts without overlap: "aa" occurs twice in "aaaa". An empty term must return early, since the
// position would not advance and the loop would not end.
size_t count_occurrences(const std::u32string& text, const std::u32string& term) {
  if (term.empty()) return 0;
  size_t n = 0, pos = 0;
  while ((pos = text.find(term, pos)) != std::u32string::npos) {
    ++n;
    pos += term.size();
  }
  return n;
}

}  // namespace

Document parse_document(const std::string& id, const std::string& text) {
  Document d;
  d.id = id;
  std::map<std::string, std::string> meta;
  std::string body = text;
  if (text.starts_with("---")) {
    // The block ends at the next line that begins with "---".
    size_t close = std::string::npos;
    // The character after a newline is at most the end of the text, where compare sees an empty
    // string and does not throw. Without a closing line the whole text stays the body and no
    // metadata is read.
    for (size_t pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n', pos + 1)) {
      if (text.compare(pos + 1, 3, "---") == 0) {
        close = pos + 1;
        break;
      }
    }
    if (close != std::string::npos) {
      const std::string block = text.substr(3, close - 3);
      for (const auto& line : split(block, '\n')) {
        // Splits at the first colon only, so "title: Setup: part one" keeps "Setup: part one". A
        // repeated key takes its last value.
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        meta[strip(line.substr(0, colon))] = strip(line.substr(colon + 1));
      }
      body = text.substr(close + 3);
      body.erase(0, body.find_first_not_of("\r\n") == std::string::npos ? body.size() : body.find_first_not_of("\r\n"));
    }
  }
  d.body = body;
  const std::string file = id.substr(id.rfind('/') == std::string::npos ? 0 : id.rfind('/') + 1);
  // Without a title the file name supplies one: "guides/first-run" becomes "First Run".
  d.title = meta.contains("title") ? unquote(meta["title"]) : title_case(replace_all(file, "-", " "));
  // Falls back to the top folder, "guides" for "guides/first-run". An id without a slash becomes
  // its own area, because substr then takes the whole string.
  d.area = meta.contains("area") ? unquote(meta["area"]) : id.substr(0, id.find('/'));
  if (meta.contains("tags")) d.tags = parse_tags(meta["tags"]);
  d.audience = meta.contains("audience") ? unquote(meta["audience"]) : "";
  return d;
}

std::vector<Document> load_documents(const std::filesystem::path& root) {
  std::vector<Document> out;
  std::error_code ec;
  if (std::filesystem::is_directory(root, ec)) walk(root, root, out);
  return out;
}

Json record(const Document& d, bool with_body) {
  Json j{{"id", d.id}, {"title", d.title}, {"area", d.area}, {"tags", d.tags}, {"audience", d.audience}};
  if (with_body) j["body"] = d.body;
  return j;
}

Json search(const std::vector<Document>& docs, const SearchQuery& query) {
  std::vector<std::u32string> terms;
  for (const auto& t : split_whitespace(to_lower(query.q))) terms.push_back(utf8_to_u32(t));
  struct Hit {
    const Document* doc;
    size_t score;
    std::string excerpt;
  };
  std::vector<Hit> hits;
  for (const auto& d : docs) {
    if (query.area && !query.area->empty() && to_lower(d.area) != to_lower(*query.area)) continue;
    if (query.audience && !query.audience->empty()) {
      const std::string a = to_lower(d.audience);
      // A filter of "human" keeps documents marked human or both; one without an audience is
      // dropped.
      if (a != to_lower(*query.audience) && a != "both") continue;
    }
    // Title, tags and body weigh the same. Scores add up over the terms, so one matching term is
    // enough, and matches are substrings: "plan" also counts in "planning".
    const std::u32string hay = utf8_to_u32(to_lower(d.title + " " + join(d.tags, " ") + " " + d.body));
    size_t score = 0;
    for (const auto& t : terms) score += count_occurrences(hay, t);
    if (score == 0) continue;

    const std::u32string body = utf8_to_u32(d.body);
    // Positions found in this copy are used to cut the original body, so to_lower must keep the
    // number of code points.
    const std::u32string lower_body = utf8_to_u32(to_lower(d.body));
    std::string excerpt;
    bool found = false;
    // The first query term present in the body sets the excerpt, not the earliest match in the
    // text.
    for (const auto& t : terms) {
      const auto pos = lower_body.find(t);
      if (pos == std::u32string::npos) continue;
      // The window runs from 60 code points before the match to 140 after its start: a match at
      // 100 gives 40 to 240, one at 30 gives 0 to 170.
      const size_t start = pos > 60 ? pos - 60 : 0;
      const size_t end = std::min(body.size(), pos + 140);
      excerpt = u32_to_utf8(std::u32string_view(body).substr(start, end - start));
      // The marker is added only on a side where text was cut off.
      if (start > 0) excerpt = "\xE2\x80\xA6" + excerpt;
      if (end < body.size()) excerpt += "\xE2\x80\xA6";
      found = true;
      break;
    }
    // Reached when the terms occur only in the title or tags; the opening of the body stands in.
    if (!found) excerpt = u32_to_utf8(std::u32string_view(body).substr(0, 200));
    hits.push_back({&d, score, strip(excerpt)});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  Json results = Json::array();
  for (const auto& h : hits) {
    Json r = record(*h.doc, false);
    r["score"] = h.score;
    r["excerpt"] = h.excerpt;
    results.push_back(std::move(r));
  }
  return results;
}

Library::Library(std::filesystem::path root) : root_(std::move(root)) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  watch_tree();
  docs_ = std::make_shared<const std::vector<Document>>(load_documents(root_));
}

Library::~Library() {
  if (fd_ >= 0) ::close(fd_);
}

void Library::watch_tree() {
  if (fd_ < 0) return;
  constexpr uint32_t EVENTS = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  std::error_code ec;
  // If the root cannot be watched, fd_ becomes -1, which makes changed() report true on each
  // request and so forces a fresh read.
  if (::inotify_add_watch(fd_, root_.c_str(), EVENTS) < 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Watches persist per folder; adding one again is harmless.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec); !ec && it != decltype(it)(); it.increment(ec))
    if (it->is_directory(ec) && is_within(root_, it->path())) ::inotify_add_watch(fd_, it->path().c_str(), EVENTS);
}

bool Library::changed() {
  if (fd_ < 0) return true;
  // Events are drained, not examined, since any of them leads to a full reload. The descriptor is
  // non-blocking, so read fails once the queue is empty and ends the loop.
  alignas(inotify_event) char buf[8192];
  bool any = false;
  while (::read(fd_, buf, sizeof buf) > 0) any = true;
  return any;
}

std::shared_ptr<const std::vector<Document>> Library::documents() {
  std::lock_guard lk(mu_);
  if (changed()) {
    watch_tree();  // new folders get their watch before they are read
    docs_ = std::make_shared<const std::vector<Document>>(load_documents(root_));
  }
  // The shared pointer keeps this list alive for the caller even if another request replaces docs_
  // meanwhile.
  return docs_;
}

std::filesystem::path default_content_dir() {
  // An empty variable counts as unset.
  if (const char* v = std::getenv("LEARNING_CENTER_CONTENT_DIR"); v && *v) return v;
  std::error_code ec;
  const auto beside = executable_dir() / "content";
  if (std::filesystem::is_directory(beside, ec)) return beside;
  return std::filesystem::path(KAV_SOURCE_ROOT) / "src" / "learning_center" / "content";
}

}  // namespace kav::learning_center
