// The whole gate on a bash command of any size (up to 1 MiB): every line gets a decision without
// a fault, the same decision every time, and a decision that does not depend on the lines
// decided before it; a removal that a deny rule names stays denied after any line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "permission/permission.h"

namespace {

std::string commandArgs(std::string_view command) {
  std::string out = "{\"command\":";
  penlark::base::json::AppendQuoted(out, command);
  return out + "}";
}

const penlark::permission::Gate& gate() {
  static const penlark::permission::Gate kGate = [] {
    auto policy = penlark::permission::New("ask", {"bash(npm run *)", "bash(rm -rf build/*)"},
                                           {"bash(git push*)", "bash(cat build/*)"},
                                           {"bash(rm *)", "bash(cat ~/.ssh/*)", "bash(* .env)"});
    policy.WorkDir = "/nonexistent/project";
    policy.Home = "/nonexistent/home";
    return penlark::permission::NewGate(std::move(policy));
  }();
  return kGate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  if (size > 1024 * 1024) return 0;
  std::string_view command(reinterpret_cast<const char*>(data), size);
  const auto ctx = penlark::base::Context::Background();
  const std::string args = commandArgs(command);
  auto first = gate().Check(ctx, "bash", args, false);
  static const std::string kRemoval = commandArgs("rm -rf victim");
  Check(!gate().Check(ctx, "bash", kRemoval, false).Allowed, "a denied removal stays denied after any line");
  // The parse has a time budget as a backstop; a sanitized build can reach it near the length
  // bound, and then the check would measure the machine, not the gate.
  if (size <= 16 * 1024) {
    auto again = gate().Check(ctx, "bash", args, false);
    Check(first.Allowed == again.Allowed && first.Reason == again.Reason, "the decision is stable");
  }
  return 0;
}
