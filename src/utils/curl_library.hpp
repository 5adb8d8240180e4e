// libcurl, loaded on the first HTTP request instead of at start: its dependency chain
// (GnuTLS, Kerberos, LDAP, ...) costs about 3 MB of resident memory, which the daemon and
// the command modes that never download should not pay.
#pragma once

#include <curl/curl.h>

#include "utils/error.hpp"

namespace agent::utils {

struct CurlLibrary {
  CURLcode (*global_init)(long);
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

// The loaded and initialised library, or why it could not be loaded.
Result<const CurlLibrary*> Curl();

}  // namespace agent::utils
