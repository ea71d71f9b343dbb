// The HTTP client library, loaded on first use rather than at start-up: the
// server starts and answers everything but catalogue requests without it.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace vk::os {

/// The libcurl functions the HTTP client calls, resolved from libcurl.so.4.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  CURLcode (*easy_pause)(CURL* handle, int bitmask);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned int extra_count, int timeout_ms, int* ready);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* queued);
  const char* (*multi_strerror)(CURLMcode code);
};

/// The library's functions, loading and initialising it on the first call and
/// keeping it loaded; the loader's error text when it cannot be loaded, or
/// "the HTTP client could not be initialised". The outcome of the first call
/// is the outcome of every later one.
[[nodiscard]] std::expected<const CurlApi*, std::string> curl_api();

}  // namespace vk::os
