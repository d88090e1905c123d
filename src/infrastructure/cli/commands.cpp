// A project's services and dependencies, and the read-only views of the
// installation's infrastructure files.
#include "infrastructure/cli/commands.hpp"

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/url.hpp"

namespace kav::infrastructure {
namespace {

using namespace kav::cli;

// The Infrastructure commands read INFRA_SERVICE_URL.
Result<Json> infra(PeerRequest r) {
  // Set here, so a caller's own `env` value would be overwritten.
  r.env = "INFRA_SERVICE_URL";
  return request(peer("infrastructure"), std::move(r));
}

// For commands that have nothing to add to a failure; infra() hands the error back to callers that
// do.
Json infra_or_exit(PeerRequest r) {
  r.env = "INFRA_SERVICE_URL";
  return request_or_exit(peer("infrastructure"), std::move(r));
}

std::string service_path(int64_t id) { return "/services/" + std::to_string(id); }

void cmd_list_services(const Args& args) {
  const Json reply = infra_or_exit({.path = "/services", .query = {{"project_name", args.value("project")}}});
  // A reply without the key prints an empty list.
  _out(reply.value("services", Json::array()));
}

// The id is dereferenced unchecked, which is why this command's row must list it in NEEDS_ID.
void cmd_get_service(const Args& args) { _out(infra_or_exit({.path = service_path(*args.integer("id"))})); }

// The body takes its keys from the `.field` names in CREATE_SERVICE, so `--project` is sent as
// `project_name`.
void cmd_create_service(const Args& args) {
  _out(infra_or_exit({.method = "POST", .path = "/services", .body = args.body()}));
}

void cmd_update_service(const Args& args) {
  const Json body = args.body();
  // `--id` has no `.field` and so does not count as a change: giving it alone ends here, before
  // any PATCH is sent.
  if (body.empty()) _err("at least one of --name, --description, --path is required");
  _out(infra_or_exit({.method = "PATCH", .path = service_path(*args.integer("id")), .body = body}));
}

void cmd_delete_service(const Args& args) {
  _out(infra_or_exit({.method = "DELETE", .path = service_path(*args.integer("id"))}));
}

void cmd_list_dependencies(const Args& args) {
  const Json reply = infra_or_exit({.path = "/dependencies", .query = {{"project_name", args.value("project")}}});
  _out(reply.value("dependencies", Json::array()));
}

// The service an edge end names; both ends must be services of the project,
// since edges are matched by name within it.
std::string service_name(const Args& args, std::string_view option) {
  // The option's spelling serves twice: `--from-id` is looked up as `from_id`, and error messages
  // show it as typed.
  const int64_t id = *args.integer(snake_name(option));
  // Uses infra() so that the message can say which of the two options failed.
  auto r = infra({.path = service_path(id)});
  // The code below uses the reply without another check, so it relies on _err not returning.
  if (!r) _err(std::string(option) + " lookup failed: " + http_error_text(r.error()));
  const std::string name = r->is_object() ? json_str(*r, "name") : "";
  // A reply that is not an object also ends up here, as its name is taken to be empty.
  if (name.empty()) _err("service " + std::to_string(id) + " not found");
  const std::string project = args.value("project");
  // With `--project alpha`, an id whose service belongs to `beta` is refused here, before the edge
  // is posted.
  if (const std::string owner = json_str(*r, "project_name"); owner != project)
    _err("service " + std::to_string(id) + " belongs to project '" + owner + "', not '" + project + "'");
  return name;
}

// Both ends are looked up before the POST, so a bad id on either side leaves the graph unchanged.
// If both are wrong, only the `--from-id` error is reported.
void cmd_add_dependency(const Args& args) {
  const std::string from = service_name(args, "--from-id");
  const std::string to = service_name(args, "--to-id");
  Json body = args.body();
  // The id options have no `.field`, so the edge's ends are added by hand, as names. `--label` is
  // already in the body as `description`.
  body["from_service"] = from;
  body["to_service"] = to;
  _out(infra_or_exit({.method = "POST", .path = "/dependencies", .body = body}));
}

void cmd_delete_dependency(const Args& args) {
  _out(infra_or_exit({.method = "DELETE", .path = "/dependencies/" + std::to_string(*args.integer("id"))}));
}

// One handler serves the four views. A string literal cannot be a template argument, so each path
// has to be a named array with static storage.
template <const char* Path>
void cmd_platform_view(const Args&) {
  _out(infra_or_exit({.path = Path}));
}
constexpr char STACK[] = "/platform/stack";
constexpr char CONTAINERIZATION[] = "/platform/containerization";
constexpr char ENVIRONMENTS[] = "/platform/environments";
constexpr char CICD[] = "/platform/cicd";

// These names are written as Args looks them up, without dashes and with underscores, unlike the
// option spellings below.
constexpr std::string_view NEEDS_PROJECT[] = {"project"};
constexpr std::string_view NEEDS_ID[] = {"id"};
constexpr std::string_view NEEDS_PROJECT_NAME[] = {"project", "name"};
constexpr std::string_view NEEDS_EDGE[] = {"project", "from_id", "to_id"};

constexpr OptSpec PROJECT_ONLY[] = {{"--project"}};
constexpr OptSpec ID_ONLY[] = {{"--id", Opt::integer}};
constexpr OptSpec CREATE_SERVICE[] = {
    {.name = "--project", .field = "project_name"},
    {.name = "--name", .field = "name"},
    {.name = "--description", .field = "description", .send = Send::non_empty},
    {.name = "--path", .help = "relative to the project root", .field = "path"},
};
// `--id` only selects the service in the URL; the options with a `.field` make up the change.
constexpr OptSpec UPDATE_SERVICE[] = {
    {"--id", Opt::integer},
    {.name = "--name", .field = "name", .send = Send::non_empty},
    {.name = "--description", .field = "description", .send = Send::non_empty},
    {.name = "--path", .help = "relative to the project root", .field = "path"},
};
// The two ids stay out of the body because cmd_add_dependency first turns them into service names.
constexpr OptSpec ADD_DEPENDENCY[] = {
    {.name = "--project", .field = "project_name"},
    {"--from-id", Opt::integer},
    {"--to-id", Opt::integer},
    {.name = "--label", .field = "description", .send = Send::non_empty},
};

// The last column lists the options a command cannot run without. It must cover every value its
// handler dereferences unchecked, such as the id in cmd_get_service. The platform views take no
// options and leave it out.
constexpr CommandSpec COMMANDS[] = {
    {"get-platform-stack", "infra", cmd_platform_view<STACK>, {}, {},
     "the Terraform stacks of the installation, read from its files"},
    {"get-platform-containerization", "infra", cmd_platform_view<CONTAINERIZATION>, {}, {},
     "container images and Helm charts per service"},
    {"get-platform-environments", "infra", cmd_platform_view<ENVIRONMENTS>, {}, {},
     "the environments the Terraform stacks are written for"},
    {"get-platform-cicd", "infra", cmd_platform_view<CICD>, {}, {}, "GitHub Actions pipelines"},
    {"list-services", "infra", cmd_list_services, PROJECT_ONLY, {}, "list a project's services",
     NEEDS_PROJECT},
    {"get-service", "infra", cmd_get_service, ID_ONLY, {}, "show one service", NEEDS_ID},
    {"create-service", "infra", cmd_create_service, CREATE_SERVICE, {}, "register a service of a project",
     NEEDS_PROJECT_NAME},
    {"update-service", "infra", cmd_update_service, UPDATE_SERVICE, {}, "change or rename a service",
     NEEDS_ID},
    {"delete-service", "infra", cmd_delete_service, ID_ONLY, {},
     "remove a service that no dependency names", NEEDS_ID},
    {"list-dependencies", "infra", cmd_list_dependencies, PROJECT_ONLY, {},
     "list the edges of a project's dependency graph", NEEDS_PROJECT},
    {"add-dependency", "infra", cmd_add_dependency, ADD_DEPENDENCY, {},
     "add an edge between two services of a project", NEEDS_EDGE},
    {"delete-dependency", "infra", cmd_delete_dependency, ID_ONLY, {}, "remove an edge", NEEDS_ID},
};

}  // namespace

// The span points at a static array, so it stays valid for the whole run.
std::span<const cli::CommandSpec> infrastructure_commands() { return COMMANDS; }

}  // namespace kav::infrastructure
