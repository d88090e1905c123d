#pragma once
// How-to documents: Markdown files with optional front matter under a content
// folder, held in memory and read again when the folder changes.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace kav::learning_center {

struct Document {
  std::string id;  // relative path without ".md", "/"-separated
  std::string title;
  std::string area;
  std::vector<std::string> tags;
  std::string audience;
  std::string body;
};

// Front matter and body of one file's text.
Document parse_document(const std::string& id, const std::string& text);
// Every document under the folder: files of a folder in name order, then its
// sub-folders in name order. Symbolic links that leave the folder are skipped.
std::vector<Document> load_documents(const std::filesystem::path& root);

Json record(const Document& d, bool with_body);

struct SearchQuery {
  std::string q;
  std::optional<std::string> area;
  std::optional<std::string> audience;
};
// Results ranked by score (stable on ties); empty when q has no terms.
Json search(const std::vector<Document>& docs, const SearchQuery& query);

// The documents of one content folder, kept in memory. Every folder below it
// is watched (inotify); a request that finds a change reads the folder again,
// so an edit is served by the next request. Where watching is not possible
// the folder is read on every request.
class Library {
 public:
  explicit Library(std::filesystem::path root);
  ~Library();
  Library(const Library&) = delete;
  // The current documents (the lock is held only to look for changes, one
  // system call, or to read the folder again).
  std::shared_ptr<const std::vector<Document>> documents();

 private:
  bool changed();  // drains pending events; true when there were any (or nothing is watched)
  void watch_tree();
  std::filesystem::path root_;
  std::mutex mu_;
  int fd_ = -1;
  std::shared_ptr<const std::vector<Document>> docs_;
};

// The content folder: --content-dir, else LEARNING_CENTER_CONTENT_DIR, else
// "content" beside the executable, else the folder shipped with the sources.
std::filesystem::path default_content_dir();

}  // namespace kav::learning_center
