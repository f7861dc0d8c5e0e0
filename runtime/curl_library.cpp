#include "runtime/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "runtime/errors.h"

namespace brem {

namespace {

// The soname the linker would have recorded: the ABI this code was compiled against.
constexpr const char* kLibraryName = "libcurl.so.4";

template <typename Function>
void resolve(void* handle, const char* name, Function& slot, std::string& missing) {
  if (void* symbol = ::dlsym(handle, name)) {
    slot = reinterpret_cast<Function>(symbol);
  } else if (missing.empty()) {
    missing = name;
  }
}

struct Loaded {
  CurlLibrary library{};
  std::string error;  // empty when loaded
};

Loaded load() {
  Loaded loaded;
  // Never unloaded: the transfers' handles, and libcurl's and OpenSSL's own threads and
  // handlers, live as long as the process.
  void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    loaded.error = std::string("the HTTP library could not be loaded: ") + (reason ? reason : kLibraryName);
    return loaded;
  }
  CurlLibrary& l = loaded.library;
  std::string missing;
  resolve(handle, "curl_easy_cleanup", l.easy_cleanup, missing);
  resolve(handle, "curl_easy_getinfo", l.easy_getinfo, missing);
  resolve(handle, "curl_easy_init", l.easy_init, missing);
  resolve(handle, "curl_easy_setopt", l.easy_setopt, missing);
  resolve(handle, "curl_easy_strerror", l.easy_strerror, missing);
  resolve(handle, "curl_free", l.free, missing);
  resolve(handle, "curl_multi_add_handle", l.multi_add_handle, missing);
  resolve(handle, "curl_multi_cleanup", l.multi_cleanup, missing);
  resolve(handle, "curl_multi_fdset", l.multi_fdset, missing);
  resolve(handle, "curl_multi_info_read", l.multi_info_read, missing);
  resolve(handle, "curl_multi_init", l.multi_init, missing);
  resolve(handle, "curl_multi_perform", l.multi_perform, missing);
  resolve(handle, "curl_multi_poll", l.multi_poll, missing);
  resolve(handle, "curl_multi_remove_handle", l.multi_remove_handle, missing);
  resolve(handle, "curl_multi_timeout", l.multi_timeout, missing);
  resolve(handle, "curl_multi_wakeup", l.multi_wakeup, missing);
  resolve(handle, "curl_slist_append", l.slist_append, missing);
  resolve(handle, "curl_slist_free_all", l.slist_free_all, missing);
  resolve(handle, "curl_url", l.url, missing);
  resolve(handle, "curl_url_cleanup", l.url_cleanup, missing);
  resolve(handle, "curl_url_get", l.url_get, missing);
  resolve(handle, "curl_url_set", l.url_set, missing);
  decltype(&::curl_global_init) globalInit = nullptr;
  resolve(handle, "curl_global_init", globalInit, missing);
  if (!missing.empty()) {
    loaded.error = std::string("the HTTP library ") + kLibraryName + " is too old: it has no " + missing;
    return loaded;
  }
  if (CURLcode code = globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    loaded.error = std::string("the HTTP library could not start: ") + l.easy_strerror(code);
  }
  return loaded;
}

}  // namespace

const CurlLibrary& curlLibrary() {
  static const Loaded loaded = load();
  if (!loaded.error.empty()) throw NetworkError(loaded.error);
  return loaded.library;
}

}  // namespace brem
