// The shell gate through its public entries: the read-only classifier and a policy's decision on
// a bash command. Any command line gets an answer, the same answer every time, without a fault;
// a plain line that is read-only stops being so when a removal, a redirect or a pipe into a
// writer follows it; and a removal that a deny rule names is denied wherever it is put. A line
// given up at the parse's time bound is compared with nothing: giving up depends on the machine.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  namespace permission = penlark::permission;
  std::string_view command(reinterpret_cast<const char*>(data), size);
  // A line given up at the parse's time bound is not understood, and whether that happens
  // depends on the machine: answers are compared only when no parse was given up.
  namespace internal = penlark::permission::internal;
  const uint64_t given_up = internal::AbandonedParses();
  bool once = permission::IsReadOnlyCommand(command);
  const bool again = permission::IsReadOnlyCommand(command);
  if (internal::AbandonedParses() == given_up) Check(again == once, "the answer is stable");

  permission::Policy policy = permission::New("ask", {"bash(npm run *)", "bash(rm -rf build/*)"},
                                              {"bash(git push*)"}, {"bash(rm *)"});
  policy.WorkDir = "/nonexistent/project";
  policy.Home = "/nonexistent/home";
  std::string args = commandArgs(command);
  const uint64_t before_decisions = internal::AbandonedParses();
  permission::Decision d = policy.Decide("bash", once, args);
  const permission::Decision d_again = policy.Decide("bash", once, args);
  if (internal::AbandonedParses() == before_decisions) Check(d_again == d, "the decision is stable");

  bool plain = std::all_of(command.begin(), command.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '.' || c == '/' || c == '_';
  });
  if (plain) {
    std::string cmd(command);
    if (once) {
      Check(!permission::IsReadOnlyCommand(cmd + " ; rm -rf x"), "a removal after it is not read-only");
      Check(!permission::IsReadOnlyCommand(cmd + " > out"), "a redirect is not read-only");
      Check(!permission::IsReadOnlyCommand(cmd + " | tee out"), "a pipe into tee is not read-only");
    }
    for (std::string line :
         {cmd + " ; rm -rf x", cmd + " && \"r\"m x", "echo $(" + cmd + " ; rm x)", cmd + " | xargs rm"}) {
      Check(policy.Decide("bash", permission::IsReadOnlyCommand(line), commandArgs(line)) ==
                permission::Decision::Deny,
            "a removal the deny rule names is denied");
    }
  }
  return 0;
}
