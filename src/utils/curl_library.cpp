#include "utils/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace agent::utils {

namespace {

template <typename T>
bool Bind(void* handle, const char* name, T& into) {
  into = reinterpret_cast<T>(dlsym(handle, name));
  return into != nullptr;
}

Result<const CurlLibrary*> Load() {
  void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_GLOBAL);
  if (h == nullptr) return Fail(Error(std::string("load libcurl: ") + dlerror()));
  static CurlLibrary lib{};
  bool ok = Bind(h, "curl_global_init", lib.global_init) && Bind(h, "curl_easy_init", lib.easy_init) &&
            Bind(h, "curl_easy_setopt", lib.easy_setopt) && Bind(h, "curl_easy_perform", lib.easy_perform) &&
            Bind(h, "curl_easy_getinfo", lib.easy_getinfo) && Bind(h, "curl_easy_cleanup", lib.easy_cleanup) &&
            Bind(h, "curl_easy_strerror", lib.easy_strerror) && Bind(h, "curl_url", lib.url) &&
            Bind(h, "curl_url_set", lib.url_set) && Bind(h, "curl_url_get", lib.url_get) &&
            Bind(h, "curl_url_cleanup", lib.url_cleanup) && Bind(h, "curl_free", lib.free) &&
            Bind(h, "curl_slist_append", lib.slist_append) && Bind(h, "curl_slist_free_all", lib.slist_free_all);
  if (!ok) return Fail(Error("load libcurl: a function is missing"));
  if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Fail(Error("libcurl: global initialisation failed"));
  return &lib;
}

}  // namespace

Result<const CurlLibrary*> Curl() {
  static std::once_flag once;
  static Result<const CurlLibrary*> loaded = Fail(Error("libcurl not loaded"));
  std::call_once(once, [] { loaded = Load(); });
  return loaded;
}

}  // namespace agent::utils
