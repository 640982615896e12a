// libcurl, loaded on the first request rather than at process start (its tree of TLS, name and
// compression libraries is most of what the dynamic loader would otherwise map for every
// command). Only netclient talks to libcurl, and only through this table.
#pragma once

// The table holds plain function pointers; libcurl's type-checking macros would turn each call
// through a member of the same name back into a call of the linked function.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace penlark::netclient::internal {

// The library file loaded (the run-time name of Debian's libcurl4 packages).
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

#define PENLARK_CURL_FUNCTIONS(X)                    \
  X(GlobalInit, curl_global_init)                    \
  X(EasyInit, curl_easy_init)                        \
  X(EasyCleanup, curl_easy_cleanup)                  \
  X(EasySetopt, curl_easy_setopt)                    \
  X(EasyGetinfo, curl_easy_getinfo)                  \
  X(EasyStrerror, curl_easy_strerror)                \
  X(Free, curl_free)                                 \
  X(MultiInit, curl_multi_init)                      \
  X(MultiCleanup, curl_multi_cleanup)                \
  X(MultiAddHandle, curl_multi_add_handle)           \
  X(MultiRemoveHandle, curl_multi_remove_handle)     \
  X(MultiSetopt, curl_multi_setopt)                  \
  X(MultiPerform, curl_multi_perform)                \
  X(MultiPoll, curl_multi_poll)                      \
  X(MultiWakeup, curl_multi_wakeup)                  \
  X(MultiInfoRead, curl_multi_info_read)             \
  X(MultiStrerror, curl_multi_strerror)              \
  X(ShareInit, curl_share_init)                      \
  X(ShareCleanup, curl_share_cleanup)                \
  X(ShareSetopt, curl_share_setopt)                  \
  X(SlistAppend, curl_slist_append)                  \
  X(SlistFreeAll, curl_slist_free_all)               \
  X(Url, curl_url)                                   \
  X(UrlCleanup, curl_url_cleanup)                    \
  X(UrlGet, curl_url_get)                            \
  X(UrlSet, curl_url_set)

struct CurlAPI {
#define PENLARK_CURL_MEMBER(member, symbol) decltype(&::symbol) member = nullptr;
  PENLARK_CURL_FUNCTIONS(PENLARK_CURL_MEMBER)
#undef PENLARK_CURL_MEMBER
};

// Loads library and resolves every function of the table; nothing is initialised. The error
// names the library (and the missing symbol, if one is).
base::Result<CurlAPI> LoadCurl(const std::string& library);

// The process's libcurl: loaded and globally initialised by the first caller (once, before any
// handle is made); every later call returns the same table, or the same error.
base::Result<const CurlAPI*> Curl();

// Records the environment libcurl will be initialised with (the process's own, at start-up);
// the first call counts. Without it libcurl sees the environment of its first use.
void PinCurlEnvironment();

// The table after Curl() has succeeded on some path that led here (a transfer exists).
const CurlAPI& LoadedCurl();

}  // namespace penlark::netclient::internal
