#pragma once
// libzip, loaded on first use. `kav` links everything else statically and
// starts on every agent call; linking libzip (shared only on our systems)
// would load it and libcrypto.so into every start. Loading it here makes only
// the archive commands pay for it.
#include <zip.h>

#include <expected>
#include <string>

namespace kav::storage {

// clang-format off
#define KAV_ZIP_FUNCTIONS(X)                                                      \
  X(zip_open) X(zip_close) X(zip_discard) X(zip_strerror)                         \
  X(zip_error_init_with_code) X(zip_error_strerror) X(zip_error_fini)             \
  X(zip_source_file) X(zip_source_free) X(zip_file_add) X(zip_set_file_compression) \
  X(zip_get_num_entries) X(zip_get_name)                                          \
  X(zip_fopen_index) X(zip_fread) X(zip_fclose) X(zip_file_strerror)
// clang-format on

struct ZipLib {
#define KAV_ZIP_MEMBER(name) decltype(&::name) name = nullptr;
  KAV_ZIP_FUNCTIONS(KAV_ZIP_MEMBER)
#undef KAV_ZIP_MEMBER
};

// The loaded library, or why it could not be loaded.
std::expected<const ZipLib*, std::string> zip_lib();

}  // namespace kav::storage
