#pragma once
// Each project's notebook: groups, books inside groups, pages inside books.
// Every level lists in creation order; deleting a book or a group deletes
// what it holds in the same transaction.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/failure.hpp"
#include "runtime/db.hpp"

namespace kav::platform {

// The project a row belongs to, through its parents; nullopt when the row
// (or a parent) is missing.
std::optional<std::string> notes_group_project(Db& db, int64_t group_id);
std::optional<std::string> notes_book_project(Db& db, int64_t book_id);
std::optional<std::string> notes_page_project(Db& db, int64_t page_id);

Json notes_tree(Db& db, const std::string& project);
Result<Json> get_note_page(Db& db, int64_t page_id);

// Bodies as the routes receive them (types already checked).
Result<Json> add_notes_group(Db& db, const Json& body);
Result<Json> add_notes_book(Db& db, const Json& body);
Result<Json> add_notes_page(Db& db, const Json& body);

Result<Json> patch_notes_group(Db& db, int64_t group_id, const Json& body);
Result<Json> patch_notes_book(Db& db, int64_t book_id, const Json& body);
Result<Json> patch_note_page(Db& db, int64_t page_id, const Json& body);

Result<Json> move_notes_book(Db& db, int64_t book_id, int64_t group_id);
Result<Json> move_note_page(Db& db, int64_t page_id, int64_t book_id);

Result<Json> delete_note_page(Db& db, int64_t page_id);
Result<Json> delete_notes_book(Db& db, int64_t book_id);
Result<Json> delete_notes_group(Db& db, int64_t group_id);

}  // namespace kav::platform
