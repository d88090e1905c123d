// kav-infrastructure: a project's services and dependency graph, project
// templates, and static read models of its infrastructure files.
#include "infrastructure/service.hpp"

int main(int argc, char** argv) {
  return kav::http::run_service_main(kav::infrastructure::service_config(), kav::infrastructure::routes(), argc, argv);
}
