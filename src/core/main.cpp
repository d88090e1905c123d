// kav-core: the registry of projects and phases.
#include "core/service.hpp"

int main(int argc, char** argv) {
  return kav::http::run_service_main(kav::core::service_config(), kav::core::routes(), argc, argv);
}
