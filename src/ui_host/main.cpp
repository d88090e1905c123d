// kav-ui-host: holds the agent runner's live sessions and serves them.
#include "platform/providers/registry.hpp"
#include "ui_host/service.hpp"

int main(int argc, char** argv) {
  kav::providers::bootstrap();
  return kav::http::run_service_main(kav::ui_host::service_config(), kav::ui_host::routes(), argc, argv);
}
