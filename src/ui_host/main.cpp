// kav-ui-host: holds the agent runner's live sessions and serves them.
#include "execution/refinement_runner.hpp"
#include "platform/providers/registry.hpp"
#include "ui_host/service.hpp"

int main(int argc, char** argv) {
  kav::providers::bootstrap();
  // Completed runs of this host's sessions are reviewed here, where sessions live.
  kav::execution::install_refinement_trigger();
  return kav::http::run_service_main(kav::ui_host::service_config(), kav::ui_host::routes(), argc, argv);
}
