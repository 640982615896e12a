#include "netclient/curl_api.h"

#include <mutex>
#include <optional>

#include "base/dynlib.h"
#include "base/env.h"

namespace penlark::netclient::internal {

namespace {

struct Loaded {
  std::optional<CurlAPI> API;
  std::optional<base::Error> Err;
};

// libcurl reads the name of its TLS key log from the environment when it initialises.
constexpr const char* kKeyLogVariable = "SSLKEYLOGFILE";

struct Pinned {
  std::once_flag Once;
  bool Set = false;
  std::optional<std::string> KeyLog;
};

Pinned& pinned() {
  static Pinned p;
  return p;
}

Loaded& loaded() {
  static Loaded l;
  return l;
}

}  // namespace

base::Result<CurlAPI> LoadCurl(const std::string& library) {
  PL_ASSIGN_OR_RETURN(base::SharedLibrary lib, base::SharedLibrary::Open(library, "network requests"));
  CurlAPI api;
  std::optional<base::Error> err;
#define PENLARK_CURL_BIND(member, symbol) lib.Bind(api.member, #symbol, err);
  PENLARK_CURL_FUNCTIONS(PENLARK_CURL_BIND)
#undef PENLARK_CURL_BIND
  if (err) return base::Fail(*err);
  return api;
}

base::Result<const CurlAPI*> Curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto api = LoadCurl(kCurlLibrary);
    if (!api) {
      loaded().Err = api.error();
      return;
    }
    // Before any handle exists, on whichever thread asks first; call_once orders every later
    // user after it. libcurl sees the environment as it was when the process started, whatever
    // configuration files have set since.
    CURLcode rc = CURLE_OK;
    const auto init = [&] { rc = api->GlobalInit(CURL_GLOBAL_DEFAULT); };
    if (pinned().Set) {
      base::env::WithValue(kKeyLogVariable, pinned().KeyLog, init);
    } else {
      init();
    }
    if (rc != CURLE_OK) {
      loaded().Err = base::Error(std::string("cannot initialise libcurl: ") + api->EasyStrerror(rc));
      return;
    }
    loaded().API = *api;
  });
  if (loaded().Err) return base::Fail(*loaded().Err);
  return &*loaded().API;
}

void PinCurlEnvironment() {
  std::call_once(pinned().Once, [] {
    pinned().KeyLog = base::env::LookupEnv(kKeyLogVariable);
    pinned().Set = true;
  });
}

const CurlAPI& LoadedCurl() { return *loaded().API; }

}  // namespace penlark::netclient::internal
