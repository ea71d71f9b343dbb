/*
 * Loads libcurl at run time rather than linking it, resolving each function the client uses into a
 * CurlApi table and then running the library's global initialisation. The load runs once; its
 * outcome, either the table or an error text, is cached for the rest of the process, so every
 * later call gets the same answer and a failure is never retried.
 */
#include "os/curl_api.hpp"

#include <dlfcn.h>

namespace vk::os {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// The dynamic loader's description of its last failure.
std::string loader_error() {
  // dlerror gives null when nothing failed since it was last called; the text then falls back to
  // naming the library.
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("cannot load ") + kLibrary;
}

template <typename Function>
bool resolve(void* library, const char* name, Function& slot) {
  // dlsym returns a void pointer, which is cast to the slot's exact function-pointer type.
  slot = reinterpret_cast<Function>(dlsym(library, name));
  return slot != nullptr;
}

std::expected<CurlApi, std::string> load() {
  // Clears any earlier loader error, so the text reported below belongs to this load.
  dlerror();
  // Never unloaded: the library stays for the rest of the process.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::unexpected(loader_error());
  CurlApi api{};
  // The && chain stops at the first symbol that cannot be found, and loader_error then reports
  // that lookup's failure.
  const bool resolved =
      resolve(library, "curl_global_init", api.global_init) && resolve(library, "curl_easy_init", api.easy_init) &&
      resolve(library, "curl_easy_cleanup", api.easy_cleanup) &&
      resolve(library, "curl_easy_setopt", api.easy_setopt) &&
      resolve(library, "curl_easy_getinfo", api.easy_getinfo) &&
      resolve(library, "curl_easy_strerror", api.easy_strerror) &&
      resolve(library, "curl_easy_pause", api.easy_pause) && resolve(library, "curl_slist_append", api.slist_append) &&
      resolve(library, "curl_slist_free_all", api.slist_free_all) &&
      resolve(library, "curl_multi_init", api.multi_init) &&
      resolve(library, "curl_multi_cleanup", api.multi_cleanup) &&
      resolve(library, "curl_multi_add_handle", api.multi_add_handle) &&
      resolve(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
      resolve(library, "curl_multi_perform", api.multi_perform) &&
      resolve(library, "curl_multi_poll", api.multi_poll) &&
      resolve(library, "curl_multi_info_read", api.multi_info_read) &&
      resolve(library, "curl_multi_strerror", api.multi_strerror);
  if (!resolved) return std::unexpected(loader_error());
  // Runs only once, because load is reached only through the static initialiser in curl_api.
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return std::unexpected(std::string("the HTTP client could not be initialised"));
  return api;
}

}  // namespace

std::expected<const CurlApi*, std::string> curl_api() {
  // A function-local static is initialised exactly once, even with concurrent first callers, and a
  // failed result is kept as well.
  static const std::expected<CurlApi, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  // Points into the static, so the table stays valid for the life of the process.
  return &*loaded;
}

}  // namespace vk::os
