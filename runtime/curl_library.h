#pragma once
// The libcurl functions the HTTP client calls, resolved from the system's libcurl when a
// transfer first needs them rather than linked.
//
// Why: Debian's libcurl brings some twenty-five libraries along (OpenSSL initialised, GnuTLS
// through librtmp, Kerberos, LDAP, SSH, IDN, ...). Linked, every start of the program mapped,
// relocated and initialised all of them before its first frame, and kept about 6 MB of them
// resident, although a window may show for a long time before its first request. Loaded here,
// they cost only the process that sends something, and on the HTTP client's own thread.
//
// <curl/curl.h> is still included for its types and constants; only the calls go through here.

#include <curl/curl.h>

namespace brem {

struct CurlLibrary {
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_fdset) multi_fdset;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_timeout) multi_timeout;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
};

// Loads libcurl and runs its global initialisation, once per process; safe from any thread.
// Later calls return the same table. Throws NetworkError, saying what is missing, when libcurl
// or one of the functions cannot be found (every later call throws the same).
const CurlLibrary& curlLibrary();

}  // namespace brem
