#pragma once
// The desktop keychain on the freedesktop Secret Service (libsecret).
#include <memory>

#include "platform/providers/seams.hpp"

namespace kav::providers {

std::shared_ptr<KeychainBackend> make_secret_service_keychain();

}  // namespace kav::providers
