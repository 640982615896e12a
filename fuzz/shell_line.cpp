// The shell-line parser under the permission gate: a line read twice on one thread, and again
// after another line, gives the same structure each time (nothing of one parse leaks into the
// next), no line faults it (inputs up to 1 MiB), and every parse ends within its time bound.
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
  // Without the parser's own budget, so that a slow sanitized run cannot make two parses differ;
  // the hard bound stays (a second each, so that three parses fit the run's limit per input),
  // and a parse given up on it is compared with nothing: giving up depends on the machine.
  internal::ParseLimits limits;
  limits.BudgetMicros = 600000000;
  limits.HardMicros = 1000000;
  auto parse = [&](std::string_view text, std::string& out) {
    internal::Line l = internal::ParseLine(text, "/home/u", limits);
    out = describe(l);
    return !l.TooComplex;
  };
  std::string once, again;
  if (!parse(line, once) || !parse(line, again)) return 0;
  Check(again == once, "the same line parses the same twice");
  static const std::string kOther = "cat <<A <<'B'\nx\nA\ny\nB\necho \"$(ls @(a|b))\" `id` ${x#*}";
  std::string other;
  (void)parse(kOther, other);
  if (!parse(line, again)) return 0;
  Check(again == once, "a parse does not depend on the one before");
  return 0;
}
