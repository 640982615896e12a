// base::Sprintf with a format string and arguments taken from the input: any mixture of verbs,
// flags, widths, precisions and argument types formats without a fault, and text without a
// verb comes back unchanged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "fuzz/fuzz_support.h"

namespace {

using penlark::base::FmtArg;

// Reads from the front of the input; runs dry into zeros.
struct Reader {
  std::string_view In;
  uint8_t byte() {
    if (In.empty()) return 0;
    auto b = static_cast<uint8_t>(In.front());
    In.remove_prefix(1);
    return b;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
  std::string_view text() {
    size_t n = byte() % 16;
    if (n > In.size()) n = In.size();
    auto s = In.substr(0, n);
    In.remove_prefix(n);
    return s;
  }
};

FmtArg makeArg(Reader& r) {
  switch (r.byte() % 11) {
    case 0:
      return {FmtArg::Nil{}};
    case 1:
      return {(r.byte() & 1) != 0};
    case 2:
      return {static_cast<int64_t>(r.u64())};
    case 3:
      return {r.u64()};
    case 4: {
      uint64_t bits = r.u64();
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      return {d};
    }
    case 5:
      return {r.text()};
    case 6:
      return {std::string(r.text())};
    case 7:
      return {penlark::base::Error(std::string(r.text()))};
    case 8:
      return {penlark::base::Duration(static_cast<int64_t>(r.u64()))};
    case 9:
      return {FmtArg::Pointer{reinterpret_cast<const void*>(static_cast<uintptr_t>(r.u64()))}};
    default:
      return {static_cast<char32_t>(r.u64() & 0xFFFFFFFF)};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  Reader r{std::string_view(reinterpret_cast<const char*>(data), size)};
  size_t count = r.byte() % 6;
  std::vector<FmtArg> args;
  for (size_t i = 0; i < count; ++i) args.push_back(makeArg(r));
  std::string_view format = r.In;
  const penlark::base::Error* wrapped = nullptr;
  std::string out = penlark::base::SprintfArgs(format, args, &wrapped);
  if (args.empty() && format.find('%') == std::string_view::npos) {
    Check(out == format, "text without a verb is unchanged");
  }
  return 0;
}
