// kav-planning: epics, stories, intake, milestones, documents and the rest of the plan.
#include "planning/service.hpp"

int main(int argc, char** argv) {
  return kav::http::run_service_main(kav::planning::service_config(), kav::planning::routes(), argc, argv);
}
