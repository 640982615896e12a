// Running one hook command.
#include "base/env.h"
#include "base/process.h"
#include "base/strings.h"
#include "hook/hook.h"

namespace penlark::hook {

SpawnResult DefaultSpawner(const base::Context& ctx, const SpawnInput& in) {
  SpawnResult r;
  auto [limited, cancel] = ctx.WithTimeout(in.Timeout);
  base::ProcessOptions opts;
  opts.Argv = {"sh", "-c", in.Command};
  opts.Dir = in.Cwd;
  if (in.WholeEnvironment) opts.Env = base::env::WholeEnviron();
  opts.PipeStdin = true;  // an empty input is an empty pipe, never penlark's own standard input
  opts.NewSession = true;
  base::RunOptions run_opts;
  run_opts.MaxOutputBytes = kOutputCap;
  run_opts.CloseWait = kCloseWait;
  run_opts.KeepOutputOnCancel = true;  // a timed-out hook's partial output is reported
  auto run = base::RunProcess(limited, opts, in.Stdin, run_opts);
  cancel();
  if (!run) {
    // Only a time limit that was over before the hook could start ends the run this way.
    if (!ctx.Err() && run.error().Is(base::ErrDeadlineExceeded)) {
      r.TimedOut = true;
    } else {
      r.SpawnErr = run.error();
    }
    return r;
  }
  r.Stdout = std::string(base::strings::TrimSpace(run->StdoutText));
  r.Stderr = std::string(base::strings::TrimSpace(run->StderrText));
  r.Truncated = run->StdoutTruncated || run->StderrTruncated;
  // A hook that exited by itself before the kill reached it keeps its exit code.
  if (run->Canceled && run->Signal != 0) {
    if (auto err = ctx.Err()) {
      r.SpawnErr = *err;
    } else {
      r.TimedOut = true;
    }
    return r;
  }
  r.ExitCode = run->Signal != 0 ? -1 : run->ExitCode;
  return r;
}

}  // namespace penlark::hook
