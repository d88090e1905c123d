/*
 * Stores a project's notes as groups that hold books that hold pages. Only a group row carries the
 * project name, so the project of a book or page is found by joining upwards. Functions that
 * change or hang something on an existing row open a WriteTx, look up the rows they depend on,
 * write, and commit last; a failed check returns before any write statement. Bad input gives a 422
 * error and an unknown id a 404, and success gives a JSON reply with "ok" and the ids concerned.
 */
#include "platform/notes.hpp"

#include "common/clock.hpp"
#include "common/text.hpp"
#include "runtime/sql.hpp"

namespace kav::platform {
namespace {

std::string id_text(int64_t id) {
  return std::to_string(id);
}
Error group_missing(int64_t id) {
  return detail_error(404, "group not found: id=" + id_text(id));
}
Error book_missing(int64_t id) {
  return detail_error(404, "book not found: id=" + id_text(id));
}
Error page_missing(int64_t id) {
  return detail_error(404, "page not found: id=" + id_text(id));
}

// A value that is not a string gives nullopt, which the patch functions turn into "" and so refuse
// as an empty name or title.
std::optional<std::string> text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// A member that was sent with a value (null counts as not sent).
const Json* given(const Json& body, const char* key) {
  // The result points into body, so it can be used only while body lives and is unchanged.
  auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

// Missing, null, non-string and blank members all come back as "", so callers need a single
// empty() check.
std::string trimmed(const Json& body, const char* key) {
  const Json* v = given(body, key);
  return v && v->is_string() ? strip(v->get<std::string>()) : std::string();
}

// This lookup and the two below serve as existence checks, and the deletes also take the name or
// title for their reply from the row.
std::optional<Json> group_row(Db& db, int64_t id) {
  return query_row(db, "SELECT id, name, project_name FROM notes_groups WHERE id = ?", {id});
}
std::optional<Json> book_row(Db& db, int64_t id) {
  return query_row(db, "SELECT id, name, group_id FROM notes_books WHERE id = ?", {id});
}
std::optional<Json> page_row(Db& db, int64_t id) {
  return query_row(db, "SELECT id, title, book_id FROM notes_pages WHERE id = ?", {id});
}

// Renames and recolours a group or a book: the same rules for both.
Result<Json> patch_named(Db& db, std::string_view table, int64_t id, const Json& body, Error missing,
                         std::string_view id_key) {
  // A null counts as not sent, so a null color leaves the stored one alone, and a body holding
  // only nulls is refused here.
  const Json* name = given(body, "name");
  const Json* color = given(body, "color");
  if (!name && !color) return fail(422, "at least one of name or color is required");
  WriteTx tx(db);
  // A table name cannot be a bound parameter, so it is joined into the SQL text; table must remain
  // a constant chosen by the calling code, as in both callers below. The id is bound as usual.
  if (query_value(db, std::string("SELECT id FROM ") + std::string(table) + " WHERE id = ?", {id}).is_null())
    return std::unexpected(std::move(missing));
  ColumnValues values;
  // Checked after the row lookup, so an unknown id gives 404 even when the name is blank as well.
  // The stripped text is what gets stored: " Ideas " becomes "Ideas".
  if (name) {
    const std::string n = strip(text_of(*name).value_or(""));
    if (n.empty()) return fail(422, "name cannot be empty");
    values.set("name", n);
  }
  if (color) values.set("color", *color);
  update_rows(db, table, values, Where().add("id = ?", id));
  tx.commit();
  return Json{{"ok", true}, {std::string(id_key), id}};
}

}  // namespace

std::optional<std::string> notes_group_project(Db& db, int64_t group_id) {
  return query_text(db, "SELECT project_name FROM notes_groups WHERE id = ?", {group_id});
}

std::optional<std::string> notes_book_project(Db& db, int64_t book_id) {
  return query_text(db,
                    "SELECT g.project_name FROM notes_books b JOIN notes_groups g ON g.id = b.group_id WHERE b.id = ?",
                    {book_id});
}

// Inner joins: a page whose book or group row is gone yields no row, whereas get_note_page still
// finds it.
std::optional<std::string> notes_page_project(Db& db, int64_t page_id) {
  return query_text(db,
                    "SELECT g.project_name FROM notes_pages p JOIN notes_books b ON b.id = p.book_id "
                    "JOIN notes_groups g ON g.id = b.group_id WHERE p.id = ?",
                    {page_id});
}

// Builds the tree with one query per level instead of one per parent, then attaches each row to
// its parent through a map. Each query sorts by sort_order and then id, and since rows are
// appended in that order, siblings end up sorted without further work.
Json notes_tree(Db& db, const std::string& project) {
  Json groups = Json::array();
  std::map<int64_t, size_t> group_at;
  for (auto& g : query_rows(db,
                            "SELECT id, name, color, sort_order FROM notes_groups WHERE project_name = ? "
                            "ORDER BY sort_order, id",
                            {project})) {
    g["books"] = Json::array();
    // Positions are kept rather than pointers, because push_back may move the groups. With groups
    // 7 and 9, the map holds 7 -> 0 and 9 -> 1, so a book with group_id 9 goes into groups[1]. The
    // id has to be read before the row is moved away.
    group_at[g["id"].get<int64_t>()] = groups.size();
    groups.push_back(std::move(g));
  }
  std::map<int64_t, Json*> book_at;
  for (auto& b : query_rows(db,
                            "SELECT b.id, b.name, b.color, b.sort_order, b.group_id FROM notes_books b "
                            "JOIN notes_groups g ON g.id = b.group_id WHERE g.project_name = ? "
                            "ORDER BY b.sort_order, b.id",
                            {project})) {
    Json& books = groups[group_at.at(b["group_id"].get<int64_t>())]["books"];
    // The parent id was selected only to place the row, and the nesting now expresses it.
    b.erase("group_id");
    b["pages"] = Json::array();
    books.push_back(std::move(b));
  }
  // Pointers taken once every book is in place.
  for (auto& g : groups)
    for (auto& b : g["books"]) book_at[b["id"].get<int64_t>()] = &b;
  for (auto& p : query_rows(db,
                            "SELECT p.id, p.title, p.sort_order, p.created_at, p.updated_at, p.book_id "
                            "FROM notes_pages p JOIN notes_books b ON b.id = p.book_id "
                            "JOIN notes_groups g ON g.id = b.group_id WHERE g.project_name = ? "
                            "ORDER BY p.sort_order, p.id",
                            {project})) {
    // From here on only the inner "pages" arrays grow, so the book pointers stay valid. Adding a
    // book at this stage could leave them dangling.
    Json& pages = (*book_at.at(p["book_id"].get<int64_t>()))["pages"];
    p.erase("book_id");
    pages.push_back(std::move(p));
  }
  return Json{{"project", project}, {"groups", std::move(groups)}};
}

Result<Json> get_note_page(Db& db, int64_t page_id) {
  // Left joins keep a page readable when its book or group row is missing; the joined names are
  // then null.
  auto row = query_row(db,
                       "SELECT p.id, p.title, p.content, p.sort_order, p.created_at, p.updated_at, p.book_id, "
                       "b.name AS book_name, b.group_id, g.name AS group_name, g.project_name "
                       "FROM notes_pages p LEFT JOIN notes_books b ON b.id = p.book_id "
                       "LEFT JOIN notes_groups g ON g.id = b.group_id WHERE p.id = ?",
                       {page_id});
  if (!row) return std::unexpected(page_missing(page_id));
  return *row;
}

Result<Json> add_notes_group(Db& db, const Json& body) {
  const std::string project = trimmed(body, "project");
  const std::string name = trimmed(body, "name");
  if (project.empty() || name.empty()) return fail(422, "project and name are required");
  // A single insert with no parent row to check, so it opens no WriteTx, unlike books and pages.
  // Since sort_order is 0, groups created here line up by id among themselves.
  exec_sql(db, "INSERT INTO notes_groups (project_name, name, color, sort_order, created_at) VALUES (?, ?, NULL, 0, ?)",
           {project, name, now_local_seconds()});
  return Json{{"ok", true}, {"group", {{"id", last_insert_id(db)}, {"name", name}, {"color", nullptr}}}};
}

Result<Json> add_notes_book(Db& db, const Json& body) {
  const std::string name = trimmed(body, "name");
  if (name.empty()) return fail(422, "name is required");
  // The caller must make sure that group_id is present and an integer; only the name is validated
  // here.
  const int64_t group_id = body["group_id"].get<int64_t>();
  WriteTx tx(db);
  if (!group_row(db, group_id)) return std::unexpected(group_missing(group_id));
  exec_sql(db, "INSERT INTO notes_books (group_id, name, color, sort_order, created_at) VALUES (?, ?, NULL, 0, ?)",
           {group_id, name, now_local_seconds()});
  // Read straight after the insert, before another insert on this connection can change it.
  const int64_t id = last_insert_id(db);
  tx.commit();
  return Json{{"ok", true}, {"book", {{"id", id}, {"name", name}, {"color", nullptr}, {"group_id", group_id}}}};
}

Result<Json> add_notes_page(Db& db, const Json& body) {
  const std::string title = trimmed(body, "title");
  if (title.empty()) return fail(422, "title is required");
  const int64_t book_id = body["book_id"].get<int64_t>();
  const Json* content = given(body, "content");
  // One stamp for both columns, so a new page has equal created_at and updated_at.
  const std::string stamp = now_local_seconds();
  WriteTx tx(db);
  if (!book_row(db, book_id)) return std::unexpected(book_missing(book_id));
  // Content that is missing or null is stored as an empty string.
  exec_sql(db,
           "INSERT INTO notes_pages (book_id, title, content, sort_order, created_at, updated_at) "
           "VALUES (?, ?, ?, 0, ?, ?)",
           {book_id, title, content ? *content : Json(""), stamp, stamp});
  const int64_t id = last_insert_id(db);
  tx.commit();
  return Json{{"ok", true}, {"page", {{"id", id}, {"title", title}, {"book_id", book_id}}}};
}

Result<Json> patch_notes_group(Db& db, int64_t group_id, const Json& body) {
  return patch_named(db, "notes_groups", group_id, body, group_missing(group_id), "group_id");
}

Result<Json> patch_notes_book(Db& db, int64_t book_id, const Json& body) {
  return patch_named(db, "notes_books", book_id, body, book_missing(book_id), "book_id");
}

Result<Json> patch_note_page(Db& db, int64_t page_id, const Json& body) {
  const Json* title = given(body, "title");
  const Json* content = given(body, "content");
  if (!title && !content) return fail(422, "at least one of title or content is required");
  WriteTx tx(db);
  if (!page_row(db, page_id)) return std::unexpected(page_missing(page_id));
  ColumnValues values;
  if (title) {
    const std::string t = strip(text_of(*title).value_or(""));
    if (t.empty()) return fail(422, "title cannot be empty");
    values.set("title", t);
  }
  // An empty string counts as sent, so content can be cleared this way, while a title cannot be
  // blank.
  if (content) values.set("content", *content);
  // Set on each accepted patch, even if the new values equal the old ones.
  values.set("updated_at", now_local_seconds());
  update_rows(db, "notes_pages", values, Where().add("id = ?", page_id));
  tx.commit();
  return Json{{"ok", true}, {"page_id", page_id}};
}

// Pages refer only to their book, so they follow it without being touched. The project comes from
// the group, so a target group in another project takes the book and its pages there.
Result<Json> move_notes_book(Db& db, int64_t book_id, int64_t group_id) {
  WriteTx tx(db);
  if (!book_row(db, book_id)) return std::unexpected(book_missing(book_id));
  if (!group_row(db, group_id)) return std::unexpected(group_missing(group_id));
  exec_sql(db, "UPDATE notes_books SET group_id = ? WHERE id = ?", {group_id, book_id});
  tx.commit();
  return Json{{"ok", true}, {"book_id", book_id}, {"group_id", group_id}};
}

Result<Json> move_note_page(Db& db, int64_t page_id, int64_t book_id) {
  WriteTx tx(db);
  if (!page_row(db, page_id)) return std::unexpected(page_missing(page_id));
  if (!book_row(db, book_id)) return std::unexpected(book_missing(book_id));
  // Neither sort_order nor updated_at changes: the page takes its place in the new book by its old
  // sort_order, and a move does not count as an edit.
  exec_sql(db, "UPDATE notes_pages SET book_id = ? WHERE id = ?", {book_id, page_id});
  tx.commit();
  return Json{{"ok", true}, {"page_id", page_id}, {"book_id", book_id}};
}

Result<Json> delete_note_page(Db& db, int64_t page_id) {
  WriteTx tx(db);
  // Fetched before the delete because the reply still needs the title.
  auto page = page_row(db, page_id);
  if (!page) return std::unexpected(page_missing(page_id));
  exec_sql(db, "DELETE FROM notes_pages WHERE id = ?", {page_id});
  tx.commit();
  return Json{{"ok", true}, {"deleted", {{"page_id", page_id}, {"title", (*page)["title"]}}}};
}

Result<Json> delete_notes_book(Db& db, int64_t book_id) {
  WriteTx tx(db);
  auto book = book_row(db, book_id);
  if (!book) return std::unexpected(book_missing(book_id));
  // Pages go before their book, and the row count of this delete becomes pages_deleted in the
  // reply.
  const int pages = exec_sql(db, "DELETE FROM notes_pages WHERE book_id = ?", {book_id});
  exec_sql(db, "DELETE FROM notes_books WHERE id = ?", {book_id});
  tx.commit();
  return Json{{"ok", true}, {"deleted", {{"book_id", book_id}, {"name", (*book)["name"]}, {"pages_deleted", pages}}}};
}

Result<Json> delete_notes_group(Db& db, int64_t group_id) {
  WriteTx tx(db);
  auto group = group_row(db, group_id);
  if (!group) return std::unexpected(group_missing(group_id));
  // Pages must go first: the subquery finds them through the book rows, so with the books already
  // deleted it would match nothing, leave the pages behind and report 0 pages deleted.
  const int pages = exec_sql(
      db, "DELETE FROM notes_pages WHERE book_id IN (SELECT id FROM notes_books WHERE group_id = ?)", {group_id});
  const int books = exec_sql(db, "DELETE FROM notes_books WHERE group_id = ?", {group_id});
  exec_sql(db, "DELETE FROM notes_groups WHERE id = ?", {group_id});
  tx.commit();
  return Json{
      {"ok", true},
      {"deleted",
       {{"group_id", group_id}, {"name", (*group)["name"]}, {"books_deleted", books}, {"pages_deleted", pages}}}};
}

}  // namespace kav::platform
