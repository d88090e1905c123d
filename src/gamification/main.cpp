// kav-gamification: badges for what people do across the system.
#include "gamification/service.hpp"

int main(int argc, char** argv) {
  return kav::http::run_service_main(kav::gamification::service_config(), kav::gamification::routes(), argc, argv);
}
