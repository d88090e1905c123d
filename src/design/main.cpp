// kav-design: a project's colour schemes and flow diagrams, kept as registry
// rows over Planning documents.
#include "design/service.hpp"

int main(int argc, char** argv) {
  return kav::http::run_service_main(kav::design::service_config(), kav::design::routes(), argc, argv);
}
