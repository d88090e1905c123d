/*
 * Finds libzip at run time with dlopen, fills a ZipLib with the functions KAV_ZIP_FUNCTIONS names,
 * and gives callers a shared pointer to that table or the reason it is missing.
 */
#include "storage/zip_lib.hpp"

#include <dlfcn.h>

namespace kav::storage {
namespace {

std::expected<ZipLib, std::string> load() {
  void* handle = nullptr;
  std::string why;
  // The first name that loads wins; if none does, `why` keeps the last name's error.
  for (const char* soname : {"libzip.so.4", "libzip.so.5", "libzip.so"}) {
    if ((handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL))) break;
    why = ::dlerror();
  }
  if (!handle) return std::unexpected("the ZIP library (libzip) cannot be loaded: " + why);
  ZipLib lib;
#define KAV_ZIP_RESOLVE(name)                                             \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (!lib.name) return std::unexpected(std::string("the ZIP library lacks " #name));
  KAV_ZIP_FUNCTIONS(KAV_ZIP_RESOLVE)
#undef KAV_ZIP_RESOLVE
  return lib;  // the handle stays open for the life of the process
}

}  // namespace

std::expected<const ZipLib*, std::string> zip_lib() {
  // load() runs once per process, and a failure is remembered too, so later calls do not retry.
  static const std::expected<ZipLib, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace kav::storage
