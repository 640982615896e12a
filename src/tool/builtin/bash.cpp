/*
 * Provides the bash tool. BashTool decodes the command and the background flag, refuses && and ||
 * when the shell cannot chain them, builds a ShellCommand whose sandbox comes from LineSandbox,
 * and runs it through RunShell either in the foreground under the configured time limit or as a
 * job of the jobs manager. RunShell launches the sandboxed invocation with stderr merged into
 * stdout, keeps a bounded head and tail of the output, and passes live output through a Coalescer
 * when a callback is set. Afterwards, leftovers reported by the watch and strict-profile cap
 * reasons are appended, and a launch failure, signal, nonzero exit or timeout becomes the error.
 */
#include "tool/builtin/bash.h"

#include <string.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "jobs/jobs.h"
#include "tool/args.h"
#include "tool/builtin/leftovers.h"
#include "tool/builtin/shell_env.h"
#include "tool/output.h"

namespace penlark::tool::builtin {

namespace {

namespace json = base::json;

constexpr auto kCoalesce = std::chrono::milliseconds(100);
// What one coalesced chunk may hold; a flood keeps its head and tail.
constexpr size_t kChunkKeepBytes = 32 * 1024;

// Hands output to a callback at most once per kCoalesce, from its own task, so a flood of small
// writes cannot swamp the receiver. Everything is handed over before the object is destroyed.
class Coalescer {
 public:
  // The worker thread starts in the body, after every member declared before task_ is initialised,
  // so loop never sees an unready mutex or buffer.
  explicit Coalescer(std::function<void(std::string_view)> emit)
      : emit_(std::move(emit)), pending_(kChunkKeepBytes, kChunkKeepBytes) {
    task_ = std::jthread([this] { loop(); });
  }
  // done_ is set under the lock so loop's wait predicate sees it; loop drains anything pending
  // before returning, so a Write that finished before destruction still reaches emit_.
  ~Coalescer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    task_.join();
  }
  // Safe to call from the output-reading side while loop emits; pending_ drops the middle of a
  // flood beyond the head and tail it keeps.
  void Write(std::string_view data) {
    {
      std::lock_guard lock(mu_);
      pending_.Write(data);
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ || pending_.Total() > 0; });
      if (pending_.Total() > 0) {
        // The text is taken and the buffer replaced under the lock, then emit_ runs unlocked, so
        // Write is never held up by a slow callback.
        std::string text = pending_.Text();
        pending_ = tool::HeadTail(kChunkKeepBytes, kChunkKeepBytes);
        lock.unlock();
        emit_(text);
        lock.lock();
        // Whatever arrives meanwhile waits for the next turn (or for the end).
        cv_.wait_for(lock, kCoalesce, [&] { return done_; });
        continue;
      }
      // Returning only when nothing is pending is what makes the destructor's drain complete.
      if (done_) return;
    }
  }

  std::function<void(std::string_view)> emit_;
  std::mutex mu_;
  std::condition_variable cv_;
  tool::HeadTail pending_;
  bool done_ = false;
  std::jthread task_;
};

constexpr std::string_view kBashDescription =
    "Execute a command in the shell and return combined stdout/stderr. Use for builds, tests, git, package "
    "managers, etc. To search/read/list/edit files, prefer the dedicated tools (grep, read_file, ls, glob, "
    "edit_file) over shell grep/cat/ls/find/sed — they behave identically on every OS.";
constexpr std::string_view kFirstSentence =
    "Execute a command in the shell and return combined stdout/stderr.";
constexpr std::string_view kPowerShellNote =
    "NOTE: bash is not available on this host — commands run under Windows PowerShell, so write PowerShell, not "
    "bash:\n  - chaining: ';' runs both regardless; 'if ($?) { ... }' is conditional. '&&' and '||' are NOT "
    "parsed.\n  - redirect/vars: $null not /dev/null; $env:VAR not $VAR; '2>$null' drops stderr.\n  - file ops: "
    "Get-ChildItem (ls), Get-Content (cat), Remove-Item -Recurse -Force (rm -rf), Copy-Item (cp), Select-String "
    "(grep).\n  - no head/tail/which/touch: use Select-Object -First/-Last N, (Get-Command x).Source, New-Item.\n "
    " - multi-line text to a native exe (e.g. git commit -m): use a single-quoted here-string @'...'@ (closing '@ "
    "at column 0).";
constexpr std::string_view kBackgroundDescription =
    "Run detached: returns a job id immediately and keeps running across turns (no timeout). Read new output "
    "with bash_output, wait for it with wait, stop it with kill_shell. Use for long-running commands like "
    "servers, watchers, or builds you don't need to block on.";
constexpr std::string_view kPowerShellChaining =
    "this shell is Windows PowerShell, which does not parse '&&' or '||'. Sequence with ';' (both run "
    "regardless of the first's result), use 'if ($?) { ... }' for conditional chaining, or issue the commands "
    "as separate calls";

// The description of a signal in lower case ("killed", "terminated"), or its number.
std::string signalText(int sig) {
  // A null description gives the number; otherwise the first letter is lowered, so "Killed"
  // becomes "killed".
  const char* d = ::sigdescr_np(sig);
  if (!d) return base::Sprintf("%d", sig);
  std::string out = d;
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

// Whether s has "&&" or "||" outside single- or double-quoted stretches.
bool chainsOutsideQuotes(std::string_view s) {
  // One pass per operator; a quote character opens a stretch that only the same character closes,
  // so echo "a && b" gives false while make && make test gives true.
  for (std::string_view op : {"&&", "||"}) {
    char quote = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (quote) {
        if (s[i] == quote) quote = 0;
      } else if (s[i] == '\'' || s[i] == '"') {
        quote = s[i];
      } else if (s.substr(i, 2) == op) {
        return true;
      }
    }
  }
  return false;
}

class BashTool : public tool::Tool {
 public:
  explicit BashTool(BashConfig cfg) : cfg_(std::move(cfg)) {
    // What an approved command leaves in the workspace is looked at after it (see leftovers.h).
    if (cfg_.Sandbox.Enforce() && !cfg_.Sandbox.Strict)
      watch_ = cfg_.Watch ? cfg_.Watch : std::make_shared<LeftoverWatch>(cfg_.WorkDir);
  }

  std::string Name() const override { return "bash"; }
  bool ReadOnly() const override { return false; }

  std::string Description() const override {
    if (shell().Kind != sandbox::ShellKind::PowerShell) return std::string(kBashDescription);
    return std::string(kFirstSentence) + " " + std::string(kPowerShellNote) + " " +
           std::string(kBashDescription.substr(kFirstSentence.size() + 1));
  }

  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["command"] = {{"type", "string"}, {"description", "Shell command to execute"}};
    props["run_in_background"] = {{"type", "boolean"}, {"description", kBackgroundDescription}};
    json::Value s = {
        {"type", "object"}, {"properties", props}, {"required", json::Value::array({"command"})}};
    return json::Marshal(s);
  }

  tool::ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    std::string command;
    bool background = false;
    // An absent command leaves command empty, which the next check rejects.
    auto decoded = [&]() -> base::Status {
      PL_ASSIGN_OR_RETURN(auto obj, tool::args::Object(raw));
      PL_RETURN_IF_ERROR(tool::args::String(obj, "command", command));
      return tool::args::Bool(obj, "run_in_background", background);
    }();
    if (!decoded) return {{}, base::Errorf("invalid args: %w", decoded.error())};
    if (command.empty()) return {{}, base::Error("command is required")};
    const sandbox::Shell sh = shell();
    // Chaining is refused before anything runs, with a message on how PowerShell sequences
    // commands.
    if (!sh.SupportsChaining() && chainsOutsideQuotes(command))
      return {{}, base::Error(std::string(kPowerShellChaining))};

    ShellCommand cmd{command,
                     sh,
                     LineSandbox(cfg_, tool::GrantFrom(ctx) == tool::Grant::ReadOnly),
                     cfg_.WorkDir,
                     BashCommandEnv(ctx),
                     {}};
    // A line made strict (for example by a read-only grant) gets no leftover watch; Prime runs
    // before the command and TellLeftovers after it.
    const auto watch = cmd.Sandbox.Strict ? nullptr : watch_;
    if (watch) watch->Prime();
    if (background) return startBackground(ctx, std::move(cmd), watch);

    if (auto progress = tool::ProgressFrom(ctx)) {
      cmd.OnOutput = [progress](std::string_view chunk) { (*progress)(std::string(chunk)); };
    }
    auto [limited, cancel] = ctx.WithTimeout(cfg_.Limit);
    ShellOutcome out = RunShell(limited, cmd);
    if (watch) {
      if (std::string told = TellLeftovers(*watch, tool::NoticeFrom(ctx)); !told.empty()) {
        // The notice is set off by a blank line: one extra newline when the output already ends
        // with one, two otherwise, none when there is no output.
        out.Output += out.Output.empty() ? told : (out.Output.ends_with('\n') ? "\n" : "\n\n") + told;
      }
    }
    // A line that reached one of the strict profile's caps says which, and how to raise it, also
    // when it went on and succeeded.
    if (cmd.Sandbox.Strict) {
      if (std::string reason = sandbox::CapReason(cmd.Sandbox.Limits, out.Caps); !reason.empty()) {
        if (!out.Output.empty() && !out.Output.ends_with('\n')) out.Output += '\n';
        out.Output += reason + "\n";
      }
    }
    if (!out.Err) return {std::move(out.Output), std::nullopt};
    // A timeout is reported only when the caller's context has no error of its own and the limited
    // one hit its deadline; a cancelled caller gets the plain exit error.
    if (!ctx.Err() && limited.Err() && limited.Err()->Is(base::ErrDeadlineExceeded)) {
      return {std::move(out.Output), base::Error(base::Sprintf("command timed out (> %v)", cfg_.Limit))};
    }
    return {std::move(out.Output), base::Errorf("command exited: %w", *out.Err)};
  }

 private:
  // An empty configured path means the shell is resolved for the host on every call.
  sandbox::Shell shell() const { return cfg_.Shell.Path.empty() ? sandbox::ResolveShell() : cfg_.Shell; }

  tool::ExecResult startBackground(const base::Context& ctx, ShellCommand cmd,
                                   std::shared_ptr<LeftoverWatch> watch) {
    auto manager = jobs::FromContext(ctx);
    if (!manager) return {{}, base::Error("background execution is not available in this context")};
    const std::string label = CommandPreview(cmd.Command);
    auto job = manager->Start("bash", label,
                              [cmd = std::move(cmd), watch = std::move(watch), tell = tool::NoticeFrom(ctx)](
                                  const base::Context& job_ctx, jobs::Writer& out) mutable {
                                // The callback refers to out by reference; that holds because
                                // RunShell destroys its Coalescer, flushing it, before returning
                                // inside the job function.
                                cmd.OnOutput = [&out](std::string_view chunk) { out.Write(chunk); };
                                ShellOutcome res = RunShell(job_ctx, cmd);
                                if (watch) {
                                  if (std::string told = TellLeftovers(*watch, tell); !told.empty())
                                    out.Write("\n" + told + "\n");
                                }
                                return jobs::Outcome{{}, std::move(res.Err)};
                              });
    // The call returns at once with the job id; the job runs under job_ctx, without cfg_.Limit.
    return {
        base::Sprintf("Started background job %q. It keeps running across turns; read new output with "
                      "bash_output(job_id=%q), wait for it with wait, or stop it with kill_shell(job_id=%q).",
                      job->ID, job->ID, job->ID),
        std::nullopt};
  }

  BashConfig cfg_;
  std::shared_ptr<LeftoverWatch> watch_;
};

}  // namespace

ShellOutcome RunShell(const base::Context& ctx, const ShellCommand& cmd) {
  const sandbox::Shell sh = cmd.Shell.Path.empty() ? sandbox::ResolveShell() : cmd.Shell;
  auto invocation = sandbox::Command(cmd.Sandbox, sh, cmd.Command);
  // A sandbox that cannot build the invocation gives empty output and that error, without running
  // anything.
  if (!invocation) return {"", invocation.error()};

  // Output beyond kShellKeepBytes at each end is dropped from the middle, so a flood cannot grow
  // memory without bound.
  tool::HeadTail kept(kShellKeepBytes, kShellKeepBytes);
  std::optional<Coalescer> chunks;
  if (cmd.OnOutput) chunks.emplace(cmd.OnOutput);
  auto write = [&](std::string_view chunk) {
    kept.Write(chunk);
    if (chunks) chunks->Write(chunk);
  };
  // Its own session: no terminal to read from or push input into, and one group to kill; the
  // sandbox's placeholders are held until the command ended.
  sandbox::RunSettings how{
      .Dir = cmd.Dir, .Env = cmd.Env ? *cmd.Env : BashCommandEnv(ctx), .MergeStderr = true};
  how.Output.MaxOutputBytes = 1;  // the output is kept in `kept`, bounded
  how.Output.OnChunk = [&](base::OutputStream, std::string_view chunk) { write(chunk); };
  how.Output.CloseWait = kShellCloseWait;
  // Notes from the sandbox are written into the same stream as the command's output, so they reach
  // both the kept text and the live callback.
  how.OnNote = write;
  sandbox::CapsSeen seen;
  auto res = std::move(*invocation).Run(ctx, std::move(how), &seen);
  chunks.reset();  // the last chunk is handed over before RunShell returns

  // A failed run wins over a signal, and a signal over an exit code; exit code 2 gives "exit
  // status 2".
  ShellOutcome out{kept.Text(), std::nullopt, seen};
  if (!res) {
    out.Err = res.error();
  } else if (res->Signal != 0) {
    out.Err = base::Error("signal: " + signalText(res->Signal));
  } else if (res->ExitCode != 0) {
    out.Err = base::Error(base::Sprintf("exit status %d", res->ExitCode));
  }
  return out;
}

std::string CommandPreview(std::string_view command) {
  // Line feeds become spaces so a multi-line command previews as one line.
  std::string one(command);
  for (char& c : one) {
    if (c == '\n') c = ' ';
  }
  std::string_view t = base::strings::TrimSpace(one);
  // Up to 48 runes after trimming are kept whole; a longer command is cut after 48 decoded steps
  // and marked with an ellipsis.
  if (base::utf8::RuneCount(t) <= 48) return std::string(t);
  std::string out;
  size_t i = 0;
  for (int n = 0; n < 48 && i < t.size(); ++n) i += base::utf8::Decode(t.substr(i)).Width;
  out.assign(t.substr(0, i));
  out += "…";
  return out;
}

std::shared_ptr<tool::Tool> NewBash(BashConfig cfg) { return std::make_shared<BashTool>(std::move(cfg)); }

sandbox::Spec LineSandbox(const BashConfig& cfg, bool read_only) {
  sandbox::Spec spec = cfg.Sandbox;
  // Only a read-only grant changes the spec: it becomes strict and gains the repository's read
  // roots on top of the configured ones.
  if (!read_only) return spec;
  spec.Strict = true;
  for (auto& r : sandbox::RepositoryReadRoots(cfg.WorkDir)) spec.ReadRoots.push_back(std::move(r));
  return spec;
}

}  // namespace penlark::tool::builtin
