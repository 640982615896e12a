// The permission policy: rule syntax and matching, the decision for one tool call, the gate
// the agent consults before each call, and the read-only classifier for shell commands.
// Policies and gates are immutable after construction and safe to use from many tasks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace penlark::permission {

enum class Decision : int { Allow = 0, Ask = 1, Deny = 2 };

// "allow", "ask", "deny", or "unknown" for any other value.
std::string_view String(Decision d);

// Trimmed and lower-cased: "deny" and "allow" name themselves; every other text means ask.
Decision ParseDecision(std::string_view mode);

struct Rule {
  std::string Tool;     // exact, case-sensitive tool name
  std::string Subject;  // a glob, or a literal when Literal is set; empty matches every call
  bool Literal = false;
  bool operator==(const Rule&) const = default;
};

// Parses "Tool", "Tool(glob)" or "Tool=literal". The second result is false for a text that
// is not a rule (empty, or an empty tool name).
std::pair<Rule, bool> ParseRule(std::string_view text);

struct Policy {
  Decision Mode = Decision::Ask;
  std::vector<Rule> Allow;
  std::vector<Rule> Ask;
  std::vector<Rule> Deny;
  // Directory that relative paths in call arguments are taken from when rules are matched
  // against the cleaned path; empty means the process's working directory at decision time.
  std::string WorkDir;
  // The home folder that "~" and "$HOME" in shell commands and rules stand for; empty means the
  // process's home ($HOME, else the password database) at decision time.
  std::string Home;
  // For a read-only call that reads a path the model names, the real path it reads when that
  // lies outside the workspace's roots, else empty; absent, reads are not confined. Such a read
  // has no read-only allowance: deny and ask rules, then allow rules matched against that path,
  // then the mode decide, and the path is the subject an approval shows and a grant remembers.
  std::function<std::string(std::string_view tool, std::string_view args_json)> OutsideRead;
  // Whether a real path that OutsideRead gave lies in a place that holds secrets (the question
  // then says so); absent, none does.
  std::function<bool(std::string_view real_path)> HoldsSecrets;
  // For a real path whose content git may print from a repository's history (which keeps what
  // the sandbox hides), a place of secrets at or below it, as OutsideRead would give it; empty
  // when there is none. Absent, none counts.
  std::function<std::string(std::string_view real_path)> SecretBelow;
  // Whether a bash line allowed only because it reads can run in the strict sandbox. Where it
  // cannot, such a line has no read-only allowance and is decided as any other line. Absent, it
  // can.
  std::function<bool()> StrictShellWorks;
  // What the question about such a line says of it: why no strict sandbox runs and what would let
  // one (the setting and the host's); empty: kNoSandboxReason.
  std::string NoStrictReason;
  // Whether a bash line the user approves runs in a sandbox. Where it does not, the question about
  // such a line says so (kUnsandboxedReason). Absent, it does.
  std::function<bool()> ShellSandboxed;
  // Whether a shell line the user approves would not find the file at this real path: the sandbox
  // gives it a /tmp of its own in place of the user's. A question about a line that reads such a
  // file says so. Absent, it would find it.
  std::function<bool(std::string_view real_path)> PrivateTmp;
  // The file in which an allow rule the user adds takes effect for this session (the user's
  // configuration file, or the penlark.toml of a trusted project), named where a read is refused;
  // empty names the user's configuration file in general.
  std::string RulesFile;

  // What the policy makes of one call: the decision and what it rests on.
  struct Verdict {
    permission::Decision Decision = Decision::Ask;
    // The call's subject (Subject of its arguments).
    std::string Subject;
    // The allow comes from the read-only flag alone (see CheckResult).
    bool ReadOnlyAllowance = false;
    // The real paths the call reads outside the workspace or in a place of secrets, each once
    // (a shell line may read several); empty when none. An "always" answer keeps a rule for each.
    std::vector<std::string> Reads;
    // The subject a question about those reads shows and a grant for the session remembers: the
    // one path, or every path quoted as a shell word, one space apart. Empty when none.
    std::string Read;
    // Why the call is asked when the rules alone would not ask it (for the question): the
    // path it reads and where that lies, the missing sandbox, or a line too complex to read in
    // time. Empty otherwise.
    std::string Why;
    // The shell line was given up as too complex to read in time (it is not understood).
    bool TooComplex = false;
    // The caller gave up while the line was being read: nothing was decided.
    bool Canceled = false;
  };

  // The decision for a call. A bash call that is not read-only by the tool's flag is read-only
  // when the classifier finds its line so.
  Decision Decide(std::string_view tool, bool read_only, std::string_view args_json) const;
  // Decide with what the decision rests on; the gate decides through it.
  Verdict Judge(std::string_view tool, bool read_only, std::string_view args_json) const;

 private:
  friend struct Gate;
  // Judge with the caller's context: a shell line read past the parser's own bound is read in a
  // worker that the end of ctx stops.
  Verdict judge(const base::Context& ctx, std::string_view tool, bool read_only,
                std::string_view args_json) const;
};

// Builds a policy; rule texts that do not parse are dropped.
Policy New(std::string_view mode, const std::vector<std::string>& allow, const std::vector<std::string>& ask,
           const std::vector<std::string>& deny);

// The first non-empty string among the top-level keys "command", "file_path", "path" and
// "pattern" of a JSON object; empty otherwise.
std::string Subject(std::string_view args_json);

// Whether a glob ("*" any run of bytes, "?" one byte, everything else literal) matches the
// whole text.
bool GlobMatch(std::string_view pattern, std::string_view text);

// Whether a shell command line is plainly read-only.
bool IsReadOnlyCommand(std::string_view command);

struct Approval {
  bool Approved = false;
  bool Remember = false;
};

// Asks the user about one call. Implementations must tolerate concurrent calls.
class Approver {
 public:
  virtual ~Approver() = default;
  // why: what the question must tell besides the call (Policy::Verdict::Why), empty for none.
  virtual base::Result<Approval> Approve(const base::Context& ctx, std::string_view tool,
                                         std::string_view subject, std::string_view args_json,
                                         std::string_view why) = 0;
  // Whether Approve can answer this call now: someone is there to ask, or a standing answer (a
  // bypass, a grant for the session) holds. A read outside the workspace is refused while not.
  virtual bool Reachable(std::string_view /*tool*/, std::string_view /*subject*/) const { return true; }
};

struct CheckResult {
  bool Allowed = false;
  std::string Reason;
  std::optional<base::Error> Err;
  // Allowed only because the call reads: no rule matched and no one was asked (not a rule, an
  // approval or the mode). A bash line allowed so runs in the strict sandbox.
  bool ReadOnlyAllowance = false;
  // For a refusal the user must see in full (a read no one could be asked about: the path and
  // where a rule for it works), that text; empty otherwise.
  std::string UserText{};
};

inline constexpr std::string_view kDeniedReason =
    "denied by permission policy \u2014 this tool/command is on the deny list. "
    "Do not retry it; choose another approach or stop and explain.";
inline constexpr std::string_view kDeclinedReason =
    "the user declined this tool call \u2014 do not retry it; ask how they would like to proceed or choose another approach.";
inline constexpr std::string_view kAbortedReason = "approval aborted";
// Added to what the question says of a bash line that reads in the user's /tmp, which an approved
// line does not see.
inline constexpr std::string_view kPrivateTmpNote =
    "; commands see a /tmp of their own, so this one will not find it there (read_file can read it)";
// What the question says of a bash line that was too complex to read in time.
inline constexpr std::string_view kTooComplexReason =
    "the command line is too complex for the permission check to read in time, so it needs approval";
// Added to the reason of a refused bash line that was too complex to read in time.
inline constexpr std::string_view kTooComplexNote =
    "(the command line was too complex for the permission check to read in time, so it needed approval; "
    "split it into shorter, simpler commands)";

// The reason a read outside the workspace (or in a place of secrets) is refused where no one
// can be asked: it names the path, the allow rules that would let such a read run and the file
// where such a rule works (rules_file; empty: the user's configuration file).
std::string OutsideReadRefusal(std::string_view tool, std::string_view path,
                               std::string_view rules_file = {});
// The same for a call that reads several such paths: it names a rule for each.
std::string OutsideReadRefusal(std::string_view tool, const std::vector<std::string>& paths,
                               std::string_view rules_file = {});

// What a question says about a read the workspace does not cover: "reads <path>, outside the
// project", or for a place of secrets "reads <path>, which holds credentials"; the home shown
// as "~".
std::string ReadReason(std::string_view path, bool secret, std::string_view home);

// Why a shell line that only reads is asked where no strict sandbox runs, when the policy has no
// words of its own for it (Policy::NoStrictReason).
inline constexpr std::string_view kNoSandboxReason =
    "no sandbox for lines that only read runs here, so every shell line no allow rule covers asks before it runs";

// Why a shell line is asked where an approved line runs with no sandbox at all.
inline constexpr std::string_view kUnsandboxedReason =
    "if allowed, it runs with no sandbox at all: as you, with your files, your network and your sockets";

struct Gate {
  permission::Policy Policy;
  // May be null: every "ask" passes, except a read outside the workspace, which is refused.
  std::shared_ptr<permission::Approver> Approver;
  std::function<void(std::string)> OnRemember;  // may be empty

  CheckResult Check(const base::Context& ctx, std::string_view tool, std::string_view args_json,
                    bool read_only) const;
};

Gate NewGate(Policy policy);

}  // namespace penlark::permission
