// kav-skills: the skills registry, and skills installed, checked and
// reconciled in project trees.
#include "skills/service.hpp"

int main(int argc, char** argv) {
  return kav::http::run_service_main(kav::skills::service_config(), kav::skills::routes(), argc, argv);
}
