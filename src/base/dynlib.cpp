#include "base/dynlib.h"

#include <dlfcn.h>

#include <mutex>

#include "base/format.h"

namespace penlark::base {

namespace {

// dlerror's text is per thread but only valid until the next dl call on it; the loader's calls
// are serialised so the text read belongs to the call that failed.
std::mutex& dlMutex() {
  static std::mutex mu;
  return mu;
}

std::string lastDlError() {
  const char* e = ::dlerror();
  return e != nullptr ? std::string(e) : std::string("unknown error");
}

}  // namespace

Result<SharedLibrary> SharedLibrary::Open(const std::string& name, const std::string& needed_for) {
  std::lock_guard lk(dlMutex());
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    return Fail(Sprintf("cannot load %s (needed for %s): %s", name, needed_for, lastDlError()));
  }
  return SharedLibrary(h, name, needed_for);
}

Result<void*> SharedLibrary::Symbol(const char* symbol) const {
  std::lock_guard lk(dlMutex());
  ::dlerror();
  void* p = ::dlsym(handle_, symbol);
  if (p == nullptr) {
    return Fail(Sprintf("cannot load %s (needed for %s): symbol %s: %s", name_, needed_for_, symbol, lastDlError()));
  }
  return p;
}

}  // namespace penlark::base
