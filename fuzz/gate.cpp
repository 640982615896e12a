// The whole gate on a bash command of any size (up to 1 MiB): every line gets a decision without
// a fault and within the parse's time bound, the same decision every time, and a decision that
// does not depend on the lines decided before it; a removal that a deny rule names stays denied
// after any line. A line given up as too complex to read is never allowed unasked; since giving
// up depends on the machine's speed, such a decision is compared with another by that alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "permission/permission.h"
#include "permission/shell_parse.h"
#include "permission/shell_parse_worker.h"

namespace {

std::string commandArgs(std::string_view command) {
  std::string out = "{\"command\":";
  penlark::base::json::AppendQuoted(out, command);
  return out + "}";
}

// Declines every call it is asked about, so that an ask shows in the result.
class Decline : public penlark::permission::Approver {
 public:
  penlark::base::Result<penlark::permission::Approval> Approve(const penlark::base::Context&,
                                                               std::string_view, std::string_view,
                                                               std::string_view, std::string_view) override {
    return penlark::permission::Approval{};
  }
};

const penlark::permission::Gate& gate() {
  static const penlark::permission::Gate kGate = [] {
    auto policy = penlark::permission::New("ask", {"bash(npm run *)", "bash(rm -rf build/*)"},
                                           {"bash(git push*)", "bash(cat build/*)"},
                                           {"bash(rm *)", "bash(cat ~/.ssh/*)", "bash(* .env)"});
    policy.WorkDir = "/nonexistent/project";
    policy.Home = "/nonexistent/home";
    auto g = penlark::permission::NewGate(std::move(policy));
    g.Approver = std::make_shared<Decline>();
    return g;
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
  const uint64_t abandoned = penlark::permission::internal::AbandonedParses();
  auto first = gate().Check(ctx, "bash", args, false);
  const bool first_given_up = penlark::permission::internal::AbandonedParses() != abandoned;
  Check(!first_given_up || !first.Allowed, "a line too complex to read is not allowed unasked");
  static const std::string kRemoval = commandArgs("rm -rf victim");
  Check(!gate().Check(ctx, "bash", kRemoval, false).Allowed, "a denied removal stays denied after any line");
  if (first_given_up) return 0;
  const uint64_t before_again = penlark::permission::internal::AbandonedParses();
  auto again = gate().Check(ctx, "bash", args, false);
  if (penlark::permission::internal::AbandonedParses() != before_again) {
    Check(!again.Allowed, "a line too complex to read is not allowed unasked");
  } else {
    Check(first.Allowed == again.Allowed && first.Reason == again.Reason, "the decision is stable");
  }
  return 0;
}
