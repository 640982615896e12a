// Shared libraries loaded when first needed, not at process start: the network stack and the
// archive reader are large trees of libraries that most commands never touch, and mapping them at
// start-up would slow every command. A library stays loaded for the rest of the process.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace penlark::base {

class SharedLibrary {
 public:
  // Loads the library by its file name (the dynamic loader's search path applies). The error
  // names the library and says what needs it: "cannot load libcurl.so.4 (needed for network
  // requests): <the loader's reason>".
  static Result<SharedLibrary> Open(const std::string& name, const std::string& needed_for);

  // The address of a symbol, or an error naming the symbol and the library.
  Result<void*> Symbol(const char* symbol) const;

  // Resolves a symbol into a typed function pointer; false (and err set) when it is missing.
  template <typename F>
  bool Bind(F& fn, const char* symbol, std::optional<Error>& err) const {
    auto p = Symbol(symbol);
    if (!p) {
      if (!err) err = p.error();
      return false;
    }
    fn = reinterpret_cast<F>(*p);
    return true;
  }

  const std::string& Name() const { return name_; }

 private:
  SharedLibrary(void* handle, std::string name, std::string needed_for)
      : handle_(handle), name_(std::move(name)), needed_for_(std::move(needed_for)) {}

  void* handle_ = nullptr;  // never closed: symbols handed out stay valid
  std::string name_;
  std::string needed_for_;
};

}  // namespace penlark::base
