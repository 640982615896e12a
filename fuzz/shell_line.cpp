// The shell-line parser under the permission gate: a line read twice on one thread, and again
// after another line, gives the same structure each time (nothing of one parse leaks into the
// next), and no line faults it (inputs up to 1 MiB).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "permission/shell_parse.h"

namespace {

namespace internal = penlark::permission::internal;

void describeCommands(const std::vector<internal::Command>& cmds, std::string& out);

void describeCommand(const internal::Command& c, std::string& out) {
  out += "(cmd a=" + std::to_string(c.Assignments) + (c.Opaque ? " opaque" : "") +
         (c.OpenTail ? " tail" : "") + (c.Wrapper ? " wrapper" : "");
  for (const auto& w : c.Words) {
    out += " [" + w.Raw + "|" + w.Text + "|" + w.Shape + "|" + std::to_string(w.Literal) +
           std::to_string(w.Static) + std::to_string(w.Glob) + std::to_string(w.PlainVars);
    for (const auto& b : w.Braces) out += "," + b;
    out += "]";
  }
  for (const auto& in : c.Inputs) out += " <" + in;
  describeCommands(c.Nested, out);
  out += ")";
}

void describeCommands(const std::vector<internal::Command>& cmds, std::string& out) {
  for (const auto& c : cmds) describeCommand(c, out);
}

// Every field of the parsed line, so two parses compare as wholes.
std::string describe(const internal::Line& l) {
  std::string out = std::to_string(l.Ok) + std::to_string(l.Control) + std::to_string(l.Background) +
                    std::to_string(l.ProcessSubst) + std::to_string(l.Substitution) +
                    std::to_string(l.InlineInput);
  for (const auto& r : l.Redirects) out += " {" + r.Op + " " + r.Target + " " + std::to_string(r.Safe) + "}";
  describeCommands(l.Commands, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  if (size > 1024 * 1024) return 0;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // Without the time budget, so that a slow sanitized run cannot make two parses differ.
  internal::ParseLimits limits;
  limits.BudgetMicros = 600000000;
  const std::string once = describe(internal::ParseLine(line, "/home/u", limits));
  Check(describe(internal::ParseLine(line, "/home/u", limits)) == once,
        "the same line parses the same twice");
  static const std::string kOther = "cat <<A <<'B'\nx\nA\ny\nB\necho \"$(ls @(a|b))\" `id` ${x#*}";
  (void)internal::ParseLine(kOther, "/home/u", limits);
  Check(describe(internal::ParseLine(line, "/home/u", limits)) == once,
        "a parse does not depend on the one before");
  return 0;
}
