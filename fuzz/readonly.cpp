// The read-only classifier through its public entry: any command line gets an answer, the same
// answer every time, without a fault; and a plain command (words of letters, digits and a few
// path characters) that is read-only stops being so when a removal or a redirect follows it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "permission/permission.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  std::string_view command(reinterpret_cast<const char*>(data), size);
  bool once = penlark::permission::IsReadOnlyCommand(command);
  Check(penlark::permission::IsReadOnlyCommand(command) == once, "the answer is stable");
  bool plain = std::all_of(command.begin(), command.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '.' || c == '/' || c == '_';
  });
  if (once && plain) {
    std::string cmd(command);
    Check(!penlark::permission::IsReadOnlyCommand(cmd + " ; rm -rf x"),
          "a removal after it is not read-only");
    Check(!penlark::permission::IsReadOnlyCommand(cmd + " > out"), "a redirect is not read-only");
    Check(!penlark::permission::IsReadOnlyCommand(cmd + " | tee out"), "a pipe into tee is not read-only");
  }
  return 0;
}
