#pragma once
// How-to documents: Markdown files with optional front matter under a content
// folder, read afresh on every request.
#include <filesystem>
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

// The content folder: --content-dir, else LEARNING_CENTER_CONTENT_DIR, else
// "content" beside the executable, else the folder shipped with the sources.
std::filesystem::path default_content_dir();

}  // namespace kav::learning_center
