// kav-platform: users, tokens, keys and the installation's own settings.
#include "platform/providers/secret_service.hpp"
#include "platform/service.hpp"

int main(int argc, char** argv) {
  kav::providers::set_default_keychain_backend(kav::providers::make_secret_service_keychain);
  return kav::platform::run_platform_main(argc, argv);
}
