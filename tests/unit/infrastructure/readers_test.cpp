// The static readers over small fixture repositories: Terraform stacks and
// environments, containers and Helm values, GitHub workflows, and the
// bounds and folder checks every reader goes through.
#include <gtest/gtest.h>

#include <algorithm>

#include "infrastructure/project_roots.hpp"
#include "infrastructure/readers/containers.hpp"
#include "infrastructure/readers/terraform.hpp"
#include "infrastructure/readers/workflows.hpp"
#include "common/yaml.hpp"
#include "support/support.hpp"

namespace kav::infrastructure {
namespace {

namespace fs = std::filesystem;

// Writes each text at its path below root. The paths are nested and the root starts out empty, so
// the fixtures count on write_text to make missing parent folders. Texts are plain C strings,
// which a caller may build from a temporary within the call.
void files(const fs::path& root, std::initializer_list<std::pair<const char*, const char*>> entries) {
  for (const auto& [rel, text] : entries) test::write_text(root / rel, text);
}

// The first module has a source and a count, the second only a source. Extra spaces in the dns
// header must not hide it, while the indented header must not count as a module: the expected list
// for this stack ends at dns. The # rules around the banner are there to be dropped from the
// description.
constexpr const char* NETWORK_MAIN = R"(####################
# Network stack
#   VPC and subnets
####################

module "vpc" {
  source = "terraform-aws-modules/vpc/aws"
  count  = var.enabled ? 1 : 0
  tags   = { Name = "x" }
}

module  "dns"  {
  source = "./modules/dns"
}
  module "indented" {
  source = "./never"
}
)";

// One variable for each hard case: escaped quotes and a nested validation block, then a heredoc
// description with a blank line inside, then a block that never closes. The last must come after
// the others, since an open brace would otherwise swallow the declarations behind it.
constexpr const char* NETWORK_VARIABLES = R"(variable "environment" {
  type        = string
  description = "Where it \"runs\""
  validation {
    condition     = contains(["Staging", "Production"], var.environment)
    error_message = "bad"
  }
}

variable "db_password" {
  type      = string
  sensitive = true
  description = <<-EOT
    The password

    of the database.
  EOT
}

variable "unbalanced" {
  type = map(object({
)";

// GoogleTest builds a new fixture object for each test, so each one gets its own folder and its
// own copy of the repository.
class Repo : public ::testing::Test {
 protected:
  test::TempDir root;
  void SetUp() override {
    // The tree mixes real declarations with decoys. The .tfvars, .tfstate and .terraform files
    // must stay unread, and services/docs has neither a Dockerfile nor Helm values. In the web
    // stack zzz.tf is written before aaa.tf, so an answer that depended on creation order would
    // show up.
    files(root.path(), {
        {"infrastructure/terraform/network/main.tf", NETWORK_MAIN},
        {"infrastructure/terraform/network/variables.tf", NETWORK_VARIABLES},
        {"infrastructure/terraform/network/prod.tfvars", "db_password = \"hunter2-value\"\n"},
        {"infrastructure/terraform/network/terraform.tfstate", "{\"secret\": \"state-value\"}"},
        {"infrastructure/terraform/network/.terraform/modules/vpc/main.tf", "module \"copy\" {\n}\n"},
        {"infrastructure/terraform/apps/eu/west/k8s-bootstrap/main.tf", "module \"cluster\" {\n  source = \"./c\"\n}\n"},
        {"infrastructure/terraform/apps/eu/west/web/zzz.tf", "module \"late\" {}\n"},
        {"infrastructure/terraform/apps/eu/west/web/aaa.tf", "# no banner\nmodule \"cdn\" {\n  count = 1\n}\n"},
        {"infrastructure/terraform/apps/eu/west/web/variables.tf",
         "variable \"environment\" {\n  validation {\n    condition = contains([\"Production\"], var.environment)\n  }\n}\n"},
        {"infrastructure/helm/values-shared.yaml", "image:\n  registry: ghcr.io/acme\n  tag: \"1.4.2\"\n"},
        {"services/api/infrastructure/helm/values.yaml",
         "# api values\nimage:\n  repository: acme/api   # the repo\nservice:\n  name: api\n  color: \"#ff0000\"\n"
         "  port: 8080\n  healthPath: /healthz\nresources:\n  - cpu\n"},
        {"services/web/infrastructure/docker/Dockerfile",
         "# syntax=docker/dockerfile:1\nfrom --platform=linux/amd64 node:20-alpine AS build\nEXPOSE 3000\n"
         "  expose 9229/tcp 9230\nFROM nginx:1.27\nEXPOSE $PORT\n"},
        {"services/worker/infrastructure/helm/values.yaml", "image:\n  tag:\n    nested: x\nservice:\n  port: 9090\n"},
        {"services/docs/README.md", "nothing to deploy"},
    });
  }
};

TEST_F(Repo, StacksModulesAndVariablesAsDeclared) {
  ProjectFiles pf(root.path());
  const Json stacks = read_stacks(pf);
  // ASSERT stops the test here on a wrong count, before the indexing below could go out of range.
  // Stacks come ordered by path, apps before network, and the module copy under .terraform does
  // not make a fourth.
  ASSERT_EQ(stacks.size(), 3u);
  EXPECT_EQ(stacks[0]["path"], "infrastructure/terraform/apps/eu/west/k8s-bootstrap");
  EXPECT_EQ(stacks[0]["applies_to_services"], Json::array());
  EXPECT_EQ(stacks[1]["name"], "web");
  // The stack has no main.tf. Its modules come from aaa.tf, and the one in zzz.tf is not expected.
  // The count 1 is reported as the text "1", and a module without a source line gets null.
  EXPECT_EQ(stacks[1]["modules"], Json::parse(R"([{"name": "cdn", "source": null, "condition": "1"}])"));
  EXPECT_EQ(stacks[1]["environment_aware"], false);  // a single allowed value
  // In this fixture api and worker are the services with Helm values. The web service has a
  // Dockerfile only and is left out, although the stack bears its name.
  EXPECT_EQ(stacks[1]["applies_to_services"], Json({"api", "worker"}));

  const Json& network = stacks[2];
  EXPECT_EQ(network["name"], "network");
  EXPECT_EQ(network["path"], "infrastructure/terraform/network");
  // The two banner lines are stripped of # and indentation and joined by one space; the rules made
  // only of # add nothing.
  EXPECT_EQ(network["description"], "Network stack VPC and subnets");
  // The condition is the text after "count =", not its result, so the ternary is given as written.
  // A module without count has a null condition.
  EXPECT_EQ(network["modules"], Json::parse(R"([
      {"name": "vpc", "source": "terraform-aws-modules/vpc/aws", "condition": "var.enabled ? 1 : 0"},
      {"name": "dns", "source": "./modules/dns", "condition": null}])"));
  // The heredoc's lines are trimmed and joined by single spaces across the blank line. The
  // unclosed variable is still listed, its type being what stood on that line: map(object({.
  // Without a validation block allowed_values is null, not an empty list.
  EXPECT_EQ(network["variables"], Json::parse(R"([
      {"name": "environment", "type": "string", "description": "Where it \"runs\"", "sensitive": false,
       "allowed_values": ["Staging", "Production"]},
      {"name": "db_password", "type": "string", "description": "The password of the database.", "sensitive": true,
       "allowed_values": null},
      {"name": "unbalanced", "type": "map(object({", "description": null, "sensitive": false, "allowed_values": null}])"));
  EXPECT_EQ(network["environment_aware"], true);
  // The names are the allowed values of the environment variable, in declared order. Two values
  // make the stack environment-aware, where the single value of the web stack did not.
  EXPECT_EQ(network["environments"], Json({"Staging", "Production"}));

  // Declarations only: values and state beside them are never opened.
  const auto& read = pf.files_read();
  // files_read is looked at after read_stacks has run on the same pf, so it shows what the reader
  // opened. A failure prints the whole list.
  EXPECT_TRUE(std::none_of(read.begin(), read.end(), [](const std::string& f) {
    return f.ends_with(".tfvars") || f.ends_with(".tfstate") || f.find(".terraform/") != std::string::npos;
  })) << testing::PrintToString(read);
  // Searching the dumped reply covers all fields at once, whichever one a value might have slipped
  // into. The first string is the value that prod.tfvars gives to the sensitive db_password.
  const std::string reply = stacks.dump();
  EXPECT_EQ(reply.find("hunter2-value"), std::string::npos);
  EXPECT_EQ(reply.find("state-value"), std::string::npos);
}

TEST_F(Repo, EnvironmentsFromEnvironmentAwareStacks) {
  ProjectFiles pf(root.path());
  // Both environment names come from the network stack. The k8s-bootstrap stack, which declares no
  // variables, and web, which allows a single value, are listed under Production and not under
  // Staging, after network although they sort before it by path.
  EXPECT_EQ(stack_environments(read_stacks(pf)), Json::parse(R"([
      {"name": "Staging", "stacks": ["network"]},
      {"name": "Production", "stacks": ["network", "k8s-bootstrap", "web"]}])"));
  test::TempDir bare;
  ProjectFiles none(bare.path());
  // An empty project gives empty arrays, not null, so a caller can loop over the reply without a
  // check.
  EXPECT_EQ(read_stacks(none), Json::array());
  EXPECT_EQ(stack_environments(read_stacks(none)), Json::array());
}

TEST_F(Repo, ContainersAndHelmValuesPerService) {
  ProjectFiles pf(root.path());
  // The api reference is built from two files: registry ghcr.io/acme and tag 1.4.2 from the shared
  // values, acme/api from the service's own. The worker has no repository, so its reference is
  // null despite the shared registry. For web the first FROM counts, in any case and without its
  // platform flag; 9229/tcp becomes 9229, and $PORT is dropped because it is no number. Docker
  // ports are numbers, Helm ports stay text.
  EXPECT_EQ(read_containerization(pf), Json::parse(R"({"services": [
      {"name": "api", "docker": {"present": false},
       "helm": {"present": true, "service_name": "api", "service_port": "8080", "health_path": "/healthz",
                "image_repository": "acme/api", "full_image_ref": "ghcr.io/acme/acme/api:1.4.2"}},
      {"name": "web", "docker": {"present": true, "base_image": "node:20-alpine", "exposed_ports": [3000, 9229, 9230]},
       "helm": {"present": false}},
      {"name": "worker", "docker": {"present": false},
       "helm": {"present": true, "service_name": null, "service_port": "9090", "health_path": null,
                "image_repository": null, "full_image_ref": null}}]})"));
}

TEST(FlatValues, ASmallSubsetOfYaml) {
  // Scalars stay strings, so 1 becomes "1". In the second case a key that has a value and then
  // deeper lines ends up as a map, and the value is lost. List items are skipped and leave an
  // empty map, and keys that start with a digit or contain a space are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"a: 1\nb:\n  c: 'x'\n  d:\n    e: \"y\"\nf: z\n", R"({"a": "1", "b": {"c": "x", "d": {"e": "y"}}, "f": "z"})"},
      {"color: \"#fff\"\n  shade: dark\nnext: 1\n", R"({"color": {"shade": "dark"}, "next": "1"})"},
      {"list:\n  - a\n  - b\n9bad: x\nkey with space: y\nok_1: v # note\n", R"({"list": {}, "ok_1": "v"})"},
      {"", "{}"},
  };
  for (const auto& [yaml, expected] : cases) EXPECT_EQ(read_flat_values(yaml), Json::parse(expected)) << yaml;
}

TEST(Workflows, JobsTriggersAndTheOnKey) {
  test::TempDir root;
  // Three of these files must yield nothing: broken.yml does not parse, list.yml is no mapping at
  // the top, and notes.txt has the wrong extension. One bad file must not cost the reply the
  // others.
  files(root.path(), {
      {".github/workflows/ci.yml",
       "name: CI\non:\n  push:\n    branches: [main]\n  pull_request:\njobs:\n  build:\n    runs-on: ubuntu-latest\n"
       "  test:\n    needs: build\n    runs-on: [self-hosted, linux]\n    if: github.event_name == 'push'\n"
       "  deploy:\n    needs: [build, test]\n    runs-on: ubuntu-latest\n  notes: just text\n"},
      {".github/workflows/release.yaml", "\"on\": release\ntrue: [ignored]\n"},
      {".github/workflows/nightly.yml", "name: Nightly\non: [schedule, workflow_dispatch]\njobs: {}\n"},
      {".github/workflows/broken.yml", "jobs: [unclosed\n"},
      {".github/workflows/list.yml", "- a\n- b\n"},
      {".github/workflows/notes.txt", "on: push\n"},
  });
  ProjectFiles pf(root.path());
  // YAML 1.1 reads a bare on as the boolean true, so the triggers must be found under either form;
  // in release.yaml the quoted "on" wins over true. A single need becomes a list, while runs_on
  // keeps the shape it was written in. The job whose body is just text is left out, and a workflow
  // without a name goes by its file name.
  EXPECT_EQ(read_workflows(pf), Json::parse(R"([
      {"file": "ci.yml", "name": "CI", "triggers": ["push", "pull_request"], "jobs": [
          {"id": "build", "needs": [], "runs_on": "ubuntu-latest", "if": null},
          {"id": "test", "needs": ["build"], "runs_on": ["self-hosted", "linux"], "if": "github.event_name == 'push'"},
          {"id": "deploy", "needs": ["build", "test"], "runs_on": "ubuntu-latest", "if": null}]},
      {"file": "nightly.yml", "name": "Nightly", "triggers": ["schedule", "workflow_dispatch"], "jobs": []},
      {"file": "release.yaml", "name": "release.yaml", "triggers": ["release"], "jobs": []}])"));
}

TEST(Yaml, ScalarsTypedByYaml11AndAliasesBounded) {
  // Quoting decides the type: yes is a boolean, 'yes' a string. The hexadecimal 0x1f is 31, and
  // the underscore in 1_000 is only a digit separator.
  const auto doc = parse_yaml("a: yes\nb: 'yes'\nc: ~\nd: 0x1f\ne: 1_000\nf: 3.5\ng: On\nh: text\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*yaml_to_json(*doc, doc->root),
            Json::parse(R"({"a": true, "b": "yes", "c": null, "d": 31, "e": 1000, "f": 3.5, "g": true, "h": "text"})"));

  // Nine levels, each naming the one before it nine times. The text is short, but a8 written out
  // in full would hold 9 to the power of 9, or 387,420,489, strings.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) bomb += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    bomb += "]\n";
  }
  const auto big = parse_yaml(bomb);
  ASSERT_TRUE(big);
  // The document parses, since an alias there need not be expanded. It is the conversion to JSON
  // that would multiply it, and that gives up with an empty result.
  EXPECT_FALSE(yaml_to_json(*big, big->root));
  // The brackets are balanced, so it is the depth of 200 that gets this refused, already at
  // parsing.
  EXPECT_FALSE(parse_yaml(std::string(200, '[') + std::string(200, ']')));
  EXPECT_FALSE(parse_yaml(""));
}

TEST(ProjectFilesBounds, LimitsAndLinksOutOfTheFolder) {
  test::TempDir root, outside;
  files(outside.path(), {{"values.yaml", "image:\n  repository: stolen\n"}, {"main.tf", "module \"stolen\" {}\n"}});
  // The temporary string behind c_str() lives until the end of this full expression, so it is
  // still there while files writes it.
  files(root.path(), {{"big.txt", std::string(2000, 'x').c_str()}, {"a/1", ""}, {"a/2", ""}, {"a/3", ""}});
  fs::create_directories(root / "services/evil/infrastructure/helm");
  // A linked file and, below, a linked folder are two ways out of the project. The folders that
  // hold the links are made first, since creating a link does not create its parents.
  fs::create_symlink(outside / "values.yaml", root / "services/evil/infrastructure/helm/values.yaml");
  fs::create_directories(root / "infrastructure/terraform");
  fs::create_directory_symlink(outside.path(), root / "infrastructure/terraform/linked");

  ProjectFiles pf(root.path());
  // The service whose values file is a link to the outside is not listed at all, rather than
  // listed with empty fields.
  EXPECT_EQ(read_containerization(pf), Json::parse(R"({"services": []})"));
  EXPECT_EQ(read_stacks(pf), Json::array());

  // Each limit gets its own ProjectFiles with the other limits at their defaults, so a throw can
  // be put down to the one that was set. Here 2000 bytes meet a limit of 1000.
  ProjectFiles small(root.path(), ReadLimits{.max_file_bytes = 1000});
  EXPECT_THROW(small.read("big.txt"), ReadLimitExceeded);
  ProjectFiles few(root.path(), ReadLimits{.max_entries = 2});
  EXPECT_THROW(few.files("a"), ReadLimitExceeded);
  // The total counts every read, also of a file read before: the first brings it to 2000 of 3000,
  // the second would make it 4000.
  ProjectFiles thrifty(root.path(), ReadLimits{.max_total_bytes = 3000});
  EXPECT_TRUE(thrifty.read("big.txt"));
  EXPECT_THROW(thrifty.read("big.txt"), ReadLimitExceeded);
}

TEST(ProjectRoots, InsideAProjectOrOneOfItsWorktrees) {
  test::TempDir tmp;
  const fs::path project = tmp / "shop";
  const fs::path worktree = tmp / "claude-wt-1";
  const fs::path fake = tmp / "fake";
  fs::create_directories(project / "src");
  fs::create_directories(tmp / "shop-other");
  // A worktree is tied to its project from both sides: the project's entry names the worktree's
  // .git file, and that file names the entry. Both links are needed for ownership, as the fake
  // folder shows.
  test::write_text(project / ".git/worktrees/wt1/gitdir", (worktree / ".git").string() + "\n");
  test::write_text(worktree / ".git", "gitdir: " + (project / ".git/worktrees/wt1").string() + "\n");
  // A folder claiming the same worktree entry, which does not point back at it.
  test::write_text(fake / ".git", "gitdir: " + (project / ".git/worktrees/wt1").string() + "\n");
  fs::create_directory_symlink(tmp / "shop-other", project / "escape");

  // Only the absolute root may own anything. The relative and the blank root are there to prove
  // that they match no folder, whatever the working directory is.
  const std::vector<RegisteredProject> projects{{"shop", project}, {"relative", "shop"}, {"blank", ""}};
  // Folders are judged by where they really lead: both the .. path and the link named escape end
  // in shop-other. That name begins with "shop", so comparing plain text prefixes would wrongly
  // take it for part of the project.
  const std::pair<fs::path, std::vector<std::string>> cases[] = {
      {project, {"shop"}},
      {project / "src", {"shop"}},
      {project / "src/../../shop-other", {}},
      {project / "escape", {}},
      {tmp / "shop-other", {}},
      {worktree, {"shop"}},
      {fake, {}},
      {"/etc", {}},
  };
  for (const auto& [folder, owners] : cases) EXPECT_EQ(projects_owning(folder, projects), owners) << folder;
}

}  // namespace
}  // namespace kav::infrastructure
