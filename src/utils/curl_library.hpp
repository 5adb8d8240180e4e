// libcurl, loaded on the first HTTP request instead of at start and unloaded again once no
// request has used it for a while: its dependency chain (GnuTLS, Kerberos, LDAP, ...) costs
// about 3.5 MB of resident memory, which a worker that only asks discovery once a day, the
// daemon and the command modes that never download should not pay.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <utility>

#include "utils/error.hpp"

namespace agent::utils {

struct CurlLibrary {
  CURLcode (*global_init)(long);
  void (*global_cleanup)();
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Keeps the library loaded while it lives; every handle and string from the library must be
// released before the lease ends.
class CurlLease {
 public:
  explicit CurlLease(const CurlLibrary* lib) : lib_(lib) {}
  CurlLease(CurlLease&& other) noexcept : lib_(std::exchange(other.lib_, nullptr)) {}
  CurlLease& operator=(CurlLease&&) = delete;
  ~CurlLease();

  const CurlLibrary& operator*() const { return *lib_; }
  const CurlLibrary* operator->() const { return lib_; }

 private:
  const CurlLibrary* lib_;
};

// The loaded and initialised library, or why it could not be loaded.
Result<CurlLease> Curl();

// How long the library stays loaded after its last lease ended (2 minutes: longer than any
// name lookup a cancelled request may still have running on a thread of the library).
void SetCurlIdleUnload(std::chrono::milliseconds after);

}  // namespace agent::utils
