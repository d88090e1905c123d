// notes: each project's groups, books and pages.
#include "platform/notes.hpp"

#include "platform/routes/routers.hpp"
#include "runtime/server.hpp"

namespace kav::platform {
namespace {

using namespace kav::http;

// By-id rows answer for their project, so the tenant gate hides another
// tenant's rows exactly as missing ones.
std::optional<std::string> group_owner(Call& c) {
  // Runs as the owned_by callback before the handler: it maps the id in the path to a project
  // name, which the gate can then test against the caller.
  return notes_group_project(c.db(), c.int_param("group_id"));
}
std::optional<std::string> book_owner(Call& c) {
  return notes_book_project(c.db(), c.int_param("book_id"));
}
std::optional<std::string> page_owner(Call& c) {
  return notes_page_project(c.db(), c.int_param("page_id"));
}

// A row named in the body (a new parent, a move target) that the caller may
// not see reads as a missing one.
bool hidden(Call& c, const std::optional<std::string>& project) {
  // An unknown row has no project and gives false here, so the request goes on and the domain
  // function deals with the missing id. Only a row that exists in a project the caller may not see
  // gives true.
  return project && !c.can_see_project(*project);
}
// The wording must stay the same as GROUP_MISSING, and no_book's the same as BOOK_MISSING. If
// group 7 belongs to another tenant, the reply is "group not found: id=7", which does not reveal
// that it exists.
Result<Json> no_group(int64_t id) {
  return fail(404, "group not found: id=" + std::to_string(id));
}
Result<Json> no_book(int64_t id) {
  return fail(404, "book not found: id=" + std::to_string(id));
}

// Has no check of its own: the key must be declared as a required, non-null integer in the route's
// column list, as group_id and book_id are.
int64_t body_id(Call& c, const char* key) {
  return c.body()[key].get<int64_t>();
}

Result<Json> get_tree(Call& c) {
  // The direct get relies on TREE_QUERY making project required and not null.
  return notes_tree(c.db(), c.req.query_values["project"].get<std::string>());
}
Result<Json> get_page(Call& c) {
  return get_note_page(c.db(), c.int_param("page_id"));
}

Result<Json> post_group(Call& c) {
  return add_notes_group(c.db(), c.body());
}
Result<Json> post_book(Call& c) {
  const int64_t group = body_id(c, "group_id");
  // The parent group is named in the body, where owned_by does not look, so its visibility is
  // tested here before anything is added.
  if (hidden(c, notes_group_project(c.db(), group))) return no_group(group);
  return add_notes_book(c.db(), c.body());
}
Result<Json> post_page(Call& c) {
  const int64_t book = body_id(c, "book_id");
  // Same test as in post_book, one level down: the book decides which project the new page belongs
  // to.
  if (hidden(c, notes_book_project(c.db(), book))) return no_book(book);
  return add_notes_page(c.db(), c.body());
}

Result<Json> patch_group(Call& c) {
  // No visibility test is needed in the patch handlers, since their only row id is in the path and
  // owned_by has already covered it.
  return patch_notes_group(c.db(), c.int_param("group_id"), c.body());
}
Result<Json> patch_book(Call& c) {
  return patch_notes_book(c.db(), c.int_param("book_id"), c.body());
}
Result<Json> patch_page(Call& c) {
  return patch_note_page(c.db(), c.int_param("page_id"), c.body());
}

// A move involves two rows. The book in the path is covered by owned_by, the target group in the
// body by hidden(); dropping either would let a caller reach into a project they cannot see.
Result<Json> move_book(Call& c) {
  const int64_t group = body_id(c, "group_id");
  if (hidden(c, notes_group_project(c.db(), group))) return no_group(group);
  return move_notes_book(c.db(), c.int_param("book_id"), group);
}
Result<Json> move_page(Call& c) {
  // As in move_book, the target is checked here and the page itself by the route's owner callback.
  const int64_t book = body_id(c, "book_id");
  if (hidden(c, notes_book_project(c.db(), book))) return no_book(book);
  return move_note_page(c.db(), c.int_param("page_id"), book);
}

Result<Json> delete_page(Call& c) {
  // The deletes carry no check of their own and depend on the owned_by and admin role set in the
  // table.
  return delete_note_page(c.db(), c.int_param("page_id"));
}
Result<Json> delete_book(Call& c) {
  return delete_notes_book(c.db(), c.int_param("book_id"));
}
Result<Json> delete_group(Call& c) {
  return delete_notes_group(c.db(), c.int_param("group_id"));
}

constexpr Column TREE_QUERY[] = {{.name = "project", .required = true, .nullable = false}};
constexpr Column GROUP_BODY[] = {
    {.name = "project", .required = true, .nullable = false},
    {.name = "name", .required = true, .nullable = false},
};
// The integer type together with required and non-null is what lets body_id read group_id without
// a test; PAGE_BODY does the same for book_id.
constexpr Column BOOK_BODY[] = {
    {.name = "group_id", .type = ColType::integer, .required = true, .nullable = false},
    {.name = "name", .required = true, .nullable = false},
};
constexpr Column PAGE_BODY[] = {
    {.name = "book_id", .type = ColType::integer, .required = true, .nullable = false},
    {.name = "title", .required = true, .nullable = false},
    {.name = "content"},
};
// Shared by groups and books. Nothing is required, so a patch can name just the members it
// changes.
constexpr Column NAMED_PATCH[] = {{.name = "name"}, {.name = "color"}};
constexpr Column PAGE_PATCH[] = {{.name = "title"}, {.name = "content"}};
// The move bodies hold only the target id; the row being moved is in the path.
constexpr Column TO_GROUP[] = {{.name = "group_id", .type = ColType::integer, .required = true, .nullable = false}};
constexpr Column TO_BOOK[] = {{.name = "book_id", .type = ColType::integer, .required = true, .nullable = false}};

// The placeholder must carry the name of the path capture, so {group_id} here goes with
// {group_id:int} in the routes.
constexpr std::string_view GROUP_MISSING = "group not found: id={group_id}";
constexpr std::string_view BOOK_MISSING = "book not found: id={book_id}";
constexpr std::string_view PAGE_MISSING = "page not found: id={page_id}";

// Viewers read, members create, edit and move, admins delete. Each route with a row id in its path
// also has an owned_by; a new one needs it too, or its handler would run without the ownership
// test.
constexpr Route NOTES[] = {
    Route{"GET", "/notes/tree", get_tree, MinRole::viewer}.declares({}, TREE_QUERY),
    Route{"GET", "/notes/pages/{page_id:int}", get_page, MinRole::viewer}.owned_by(page_owner, PAGE_MISSING),
    Route{"POST", "/notes/groups", post_group, MinRole::member, 201}.declares(GROUP_BODY),
    Route{"POST", "/notes/books", post_book, MinRole::member, 201}.declares(BOOK_BODY),
    Route{"POST", "/notes/pages", post_page, MinRole::member, 201}.declares(PAGE_BODY),
    Route{"PATCH", "/notes/groups/{group_id:int}", patch_group, MinRole::member}
        .declares(NAMED_PATCH)
        .owned_by(group_owner, GROUP_MISSING),
    Route{"PATCH", "/notes/books/{book_id:int}/move", move_book, MinRole::member}.declares(TO_GROUP).owned_by(
        book_owner, BOOK_MISSING),
    Route{"PATCH", "/notes/books/{book_id:int}", patch_book, MinRole::member}
        .declares(NAMED_PATCH)
        .owned_by(book_owner, BOOK_MISSING),
    Route{"PATCH", "/notes/pages/{page_id:int}/move", move_page, MinRole::member}.declares(TO_BOOK).owned_by(
        page_owner, PAGE_MISSING),
    Route{"PATCH", "/notes/pages/{page_id:int}", patch_page, MinRole::member}
        .declares(PAGE_PATCH)
        .owned_by(page_owner, PAGE_MISSING),
    Route{"DELETE", "/notes/pages/{page_id:int}", delete_page, MinRole::admin}.owned_by(page_owner, PAGE_MISSING),
    Route{"DELETE", "/notes/books/{book_id:int}", delete_book, MinRole::admin}.owned_by(book_owner, BOOK_MISSING),
    Route{"DELETE", "/notes/groups/{group_id:int}", delete_group, MinRole::admin}.owned_by(group_owner, GROUP_MISSING),
};

}  // namespace

std::span<const Route> notes_routes() {
  return NOTES;
}

}  // namespace kav::platform
