// kav-execution: skill runs, token accounting and the record of what agents did.
#include "execution/service.hpp"

int main(int argc, char** argv) {
  return kav::http::run_service_main(kav::execution::service_config(), kav::execution::routes(), argc, argv);
}
