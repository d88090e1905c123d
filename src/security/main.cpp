// kav-security: a project's security scans, their findings and its security
// tickets, with scans and remediations run by security skills.
#include "security/service.hpp"

int main(int argc, char** argv) {
  return kav::http::run_service_main(kav::security::service_config(), kav::security::routes(), argc, argv);
}
