// A project's colour schemes and flow diagrams, for design skills and people.
#include "design/cli/commands.hpp"

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace kav::design {
namespace {

using namespace kav::cli;

// The commands below all send their request through here, so the name of the peer service is set
// in one place.
Json design_or_exit(PeerRequest r) {
  return request_or_exit(peer("design"), std::move(r));
}

// The project name is encoded as a single path segment, so a slash in it cannot add a level to the
// path. Project shop with kind color-schemes gives /api/projects/shop/design/color-schemes.
std::string design_path(const Args& args, std::string_view kind) {
  return "/api/projects/" + encode_path_segment(args.value("project")) + "/design/" + std::string(kind);
}

// Adds the id to the collection path, as in .../flow-diagrams/7. The id is dereferenced without a
// test, so a command that uses this has to list "id" among its needs.
std::string one_path(const Args& args, std::string_view kind) {
  return design_path(args, kind) + "/" + std::to_string(*args.integer("id"));
}

// --content-file when given (it wins), else --content, else nothing.
std::optional<std::string> content_of(const Args& args) {
  // Once a file is named, --content is not looked at, even if the file turns out to be unreadable.
  if (auto file = args.str("content_file")) {
    std::string error;
    auto text = read_file(*file, error);
    // The lines after this use the text without another test, so they depend on _err ending the
    // program.
    if (!text) _err("could not read --content-file: " + error);
    // The text travels inside a JSON body, which has to be UTF-8, so other bytes are refused here
    // with the file's name in the message.
    if (!is_valid_utf8(*text)) _err("could not read --content-file: not valid UTF-8: '" + *file + "'");
    return text;
  }
  return args.str("content");
}

// These are path segments of the service's URLs, not just labels, so they have to match its
// routes.
constexpr std::string_view SCHEMES = "color-schemes";
constexpr std::string_view DIAGRAMS = "flow-diagrams";

void cmd_list_color_schemes(const Args& args) {
  _out(design_or_exit({.path = design_path(args, SCHEMES)}));
}

void cmd_get_color_scheme(const Args& args) {
  _out(design_or_exit({.path = one_path(args, SCHEMES)}));
}

// Content may come from either of two options, which a plain list of needed options cannot
// express, so that check is made here. The name is covered by NEEDS_PROJECT_NAME.
void cmd_create_color_scheme(const Args& args) {
  auto content = content_of(args);
  // Tests whether content was given, not its length, so an empty file passes and is sent as an
  // empty string.
  if (!content) _err("--content or --content-file is required");
  _out(design_or_exit({.method = "POST",
                       .path = design_path(args, SCHEMES),
                       .body = Json{{"name", args.value("name")}, {"content", *content}}}));
}

// Sends only the fields that were given, so the ones left out are not part of the PATCH. With
// --name dark alone the body is {"name": "dark"}.
void cmd_update_color_scheme(const Args& args) {
  Json body = Json::object();
  if (auto name = args.str("name")) body["name"] = *name;
  if (auto content = content_of(args)) body["content"] = *content;
  // Stops a call with nothing but --project and --id before any request is made.
  if (body.empty()) _err("at least one of --name, --content, --content-file is required");
  _out(design_or_exit({.method = "PATCH", .path = one_path(args, SCHEMES), .body = body}));
}

void cmd_delete_color_scheme(const Args& args) {
  _out(design_or_exit({.method = "DELETE", .path = one_path(args, SCHEMES)}));
}

void cmd_list_flow_diagrams(const Args& args) {
  _out(design_or_exit({.path = design_path(args, DIAGRAMS)}));
}

void cmd_get_flow_diagram(const Args& args) {
  _out(design_or_exit({.path = one_path(args, DIAGRAMS)}));
}

// Unlike a colour scheme, a diagram may be created without content; the key is then left out of
// the body, and create_flow_diagram in the registry stores an empty text.
void cmd_create_flow_diagram(const Args& args) {
  Json body{{"name", args.value("name")}};
  if (auto description = args.str("description"); description && !description->empty())
    body["description"] = *description;
  if (auto content = content_of(args)) body["content"] = *content;
  _out(design_or_exit({.method = "POST", .path = design_path(args, DIAGRAMS), .body = body}));
}

void cmd_update_flow_diagram(const Args& args) {
  Json body = Json::object();
  if (auto name = args.str("name")) body["name"] = *name;
  if (auto description = args.str("description")) body["description"] = *description;
  // Read last, so an unreadable --content-file ends the command before the request goes out and no
  // other field is changed.
  if (auto content = content_of(args)) body["content"] = *content;
  if (body.empty()) _err("at least one of --name, --description, --content, --content-file is required");
  _out(design_or_exit({.method = "PATCH", .path = one_path(args, DIAGRAMS), .body = body}));
}

void cmd_delete_flow_diagram(const Args& args) {
  _out(design_or_exit({.method = "DELETE", .path = one_path(args, DIAGRAMS)}));
}

// Options are declared with dashes but read with underscores and no leading dashes: --content-file
// is read as "content_file".
constexpr OptSpec PROJECT_ONLY[] = {{"--project"}};
// Opt::integer on --id goes with one_path, which reads it through args.integer.
constexpr OptSpec ONE[] = {{"--project"}, {"--id", Opt::integer}};
// Neither content option is marked as needed, because one of the two is enough;
// cmd_create_color_scheme tests for that.
constexpr OptSpec CREATE_SCHEME[] = {
    {"--project"},
    {"--name"},
    {"--content", Opt::text, false, {}, "CSS variables or a description of the scheme"},
    {"--content-file", Opt::text, false, {}, "a file holding the content (wins over --content)"},
};
// Here --name is optional, since the update commands go with NEEDS_PROJECT_ID. The handler makes
// sure that at least one field is present.
constexpr OptSpec UPDATE_SCHEME[] = {
    {"--project"}, {"--id", Opt::integer}, {"--name"}, {"--content"}, {"--content-file"}};
constexpr OptSpec CREATE_DIAGRAM[] = {
    {"--project"},
    {"--name"},
    {"--description"},
    {"--content", Opt::text, false, {}, "the diagram, in Mermaid by default"},
    {"--content-file", Opt::text, false, {}, "a file holding the diagram (wins over --content)"},
};
constexpr OptSpec UPDATE_DIAGRAM[] = {{"--project"},     {"--id", Opt::integer}, {"--name"},
                                      {"--description"}, {"--content"},          {"--content-file"}};

// Written the way the handlers look the values up, without dashes. The handlers rely on these
// lists and do not test the values again.
constexpr std::string_view NEEDS_PROJECT[] = {"project"};
constexpr std::string_view NEEDS_PROJECT_ID[] = {"project", "id"};
constexpr std::string_view NEEDS_PROJECT_NAME[] = {"project", "name"};

// The options and the needs of a row have to fit its handler. One that calls one_path must have
// --id in its options and "id" in its needs, and a create handler, which reads the name without a
// test, must have "name".
constexpr CommandSpec COMMANDS[] = {
    {"list-color-schemes",
     "design",
     cmd_list_color_schemes,
     PROJECT_ONLY,
     {},
     "the project's colour schemes",
     NEEDS_PROJECT},
    {"get-color-scheme",
     "design",
     cmd_get_color_scheme,
     ONE,
     {},
     "one colour scheme with its content",
     NEEDS_PROJECT_ID},
    {"create-color-scheme",
     "design",
     cmd_create_color_scheme,
     CREATE_SCHEME,
     {},
     "add a named colour scheme",
     NEEDS_PROJECT_NAME},
    {"update-color-scheme",
     "design",
     cmd_update_color_scheme,
     UPDATE_SCHEME,
     {},
     "rename a colour scheme or replace its content",
     NEEDS_PROJECT_ID},
    {"delete-color-scheme",
     "design",
     cmd_delete_color_scheme,
     ONE,
     {},
     "delete a colour scheme and its document",
     NEEDS_PROJECT_ID},
    {"list-flow-diagrams",
     "design",
     cmd_list_flow_diagrams,
     PROJECT_ONLY,
     {},
     "the project's flow diagrams",
     NEEDS_PROJECT},
    {"get-flow-diagram",
     "design",
     cmd_get_flow_diagram,
     ONE,
     {},
     "one flow diagram with its content",
     NEEDS_PROJECT_ID},
    {"create-flow-diagram",
     "design",
     cmd_create_flow_diagram,
     CREATE_DIAGRAM,
     {},
     "add a flow diagram",
     NEEDS_PROJECT_NAME},
    {"update-flow-diagram",
     "design",
     cmd_update_flow_diagram,
     UPDATE_DIAGRAM,
     {},
     "rename a flow diagram or replace its content",
     NEEDS_PROJECT_ID},
    {"delete-flow-diagram",
     "design",
     cmd_delete_flow_diagram,
     ONE,
     {},
     "delete a flow diagram and its document",
     NEEDS_PROJECT_ID},
};

}  // namespace

// The span refers to the constant table above, so callers may keep it for as long as the program
// runs.
std::span<const cli::CommandSpec> design_commands() {
  return COMMANDS;
}

}  // namespace kav::design
