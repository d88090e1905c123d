// notes-*: each project's notebook through the Platform service.
#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/cli/handlers.hpp"

namespace kav::platform {
namespace {

using namespace kav::cli;

// Sends one request and prints the reply unchanged; a failed request ends the command inside
// request_or_exit, before any output. Calls without a payload leave the body as nullopt, which is
// different from sending an empty object.
void call_and_print(std::string_view method, const std::string& path, const std::optional<Json>& body = std::nullopt,
                    QueryParams query = {}) {
  _out(request_or_exit(peer("platform"), {.method = method, .path = path, .query = std::move(query), .body = body}));
}

// The base must end in a slash: "/notes/pages/" with id 7 gives "/notes/pages/7". The optional is
// dereferenced directly, so a command using this must have --id present as an integer.
std::string id_path(std::string_view base, const Args& args) {
  return std::string(base) + std::to_string(*args.integer("id"));
}

// --content-file wins over --content; nullopt when neither is given.
std::optional<std::string> content_of(const Args& args) {
  if (auto file = args.str("content_file")) {
    auto text = read_file(*file);
    // An unreadable file ends the command; it does not fall back to --content.
    if (!text) _err("content file not found: " + *file);
    // The text goes into a JSON body, which has to be valid UTF-8, while a file may hold arbitrary
    // bytes.
    return sanitize_utf8(*text);
  }
  return args.str("content");
}

}  // namespace

void cmd_notes_tree(const Args& args) {
  call_and_print("GET", "/notes/tree", std::nullopt, {{"project", args.value("project")}});
}
void cmd_notes_page(const Args& args) {
  call_and_print("GET", id_path("/notes/pages/", args));
}

void cmd_notes_add_group(const Args& args) {
  // Built by hand instead of from args.body() so that the name can be stripped.
  call_and_print("POST", "/notes/groups",
                 Json{{"project", args.value("project")}, {"name", strip(args.value("name"))}});
}

void cmd_notes_add_book(const Args& args) {
  call_and_print("POST", "/notes/books", args.body());
}

void cmd_notes_add_page(const Args& args) {
  Json body = args.body();
  // Set after args.body(), so the text of a content file replaces what the options held. With
  // neither option the page starts with empty content.
  body["content"] = content_of(args).value_or("");
  call_and_print("POST", "/notes/pages", body);
}

void cmd_notes_patch_page(const Args& args) {
  Json body = Json::object();
  if (auto title = args.str("title")) body["title"] = strip(*title);
  // An empty string counts as given, so --content "" clears the page, while leaving the option out
  // keeps the content out of the request.
  if (auto content = content_of(args)) body["content"] = *content;
  if (body.empty()) _err("at least one of --title, --content, or --content-file is required");
  call_and_print("PATCH", id_path("/notes/pages/", args), body);
}

void cmd_notes_move_book(const Args& args) {
  // Moving has its own endpoint, apart from the PATCH that edits fields: book 7 becomes
  // "/notes/books/7/move".
  call_and_print("PATCH", id_path("/notes/books/", args) + "/move", args.body());
}
void cmd_notes_move_page(const Args& args) {
  call_and_print("PATCH", id_path("/notes/pages/", args) + "/move", args.body());
}

void cmd_notes_patch_group(const Args& args) {
  const Json body = args.body();
  // This check can only fire while args.body() leaves the id out of the object, since the id
  // travels in the path.
  if (body.empty()) _err("at least one of --name or --color is required");
  call_and_print("PATCH", id_path("/notes/groups/", args), body);
}

void cmd_notes_patch_book(const Args& args) {
  const Json body = args.body();
  if (body.empty()) _err("at least one of --name or --color is required");
  call_and_print("PATCH", id_path("/notes/books/", args), body);
}

void cmd_notes_delete_page(const Args& args) {
  call_and_print("DELETE", id_path("/notes/pages/", args));
}
void cmd_notes_delete_book(const Args& args) {
  call_and_print("DELETE", id_path("/notes/books/", args));
}
void cmd_notes_delete_group(const Args& args) {
  call_and_print("DELETE", id_path("/notes/groups/", args));
}

}  // namespace kav::platform
