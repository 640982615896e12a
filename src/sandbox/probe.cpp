// Whether the sandbox runs here: the probe of bubblewrap with its record of an earlier success
// in the same boot, and the real start of the strict profile (StrictWorks).
#include "sandbox/probe.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "sandbox/sandbox.h"

namespace penlark::sandbox {

namespace {

namespace stdfs = std::filesystem;

struct Probe {
  bool Ok = false;
  std::string Program;
  Absence Why;  // where it is not Ok
};

// Runs a command that does nothing in bubblewrap (inv, wrapped) as every sandboxed command runs;
// whether it succeeded within the start limit, and else the first line of what it said
// (complaint, when given).
bool startsAndSucceeds(Invocation inv, std::string* complaint = nullptr) {
  auto [ctx, cancel] = base::Context::Background().WithTimeout(StartLimit());
  RunSettings how{.Dir = "", .Env = base::env::Environ(), .MergeStderr = true, .Output = {}};
  how.Output.MaxOutputBytes = 4096;
  auto res = std::move(inv).Run(ctx, std::move(how));
  if (res && res->Signal == 0 && res->ExitCode == 0) return true;
  if (complaint != nullptr) {
    if (!res) {
      *complaint = res.error().Message();
    } else if (res->Canceled) {
      *complaint = base::Sprintf("it did not start within %v", StartLimit());
    } else {
      const std::string_view out = base::strings::TrimSpace(res->StdoutText);
      *complaint = out.empty() ? base::Sprintf("it exited with status %d", res->ExitCode)
                               : std::string(base::strings::TrimSpace(out.substr(0, out.find('\n'))));
    }
  }
  return false;
}

// What is missing where bubblewrap is not on PATH, and where it is but does not start.
Absence notInstalled() { return {"bubblewrap (bwrap) is not installed", "install bubblewrap"}; }
Absence cannotStart(const std::string& complaint) {
  return {"bubblewrap cannot start here (" + complaint + ")",
          "let unprivileged users create user namespaces (sysctl kernel.unprivileged_userns_clone=1, or "
          "kernel.apparmor_restrict_unprivileged_userns=0 where AppArmor restricts them)"};
}

Probe runProbe(const std::string& bwrap, const std::string& sh) {
  Invocation inv;
  inv.Argv = {bwrap};
  for (auto& o : BaseOptions()) inv.Argv.push_back(std::move(o));
  inv.Argv.insert(inv.Argv.end(), {"--unshare-net", "--unshare-pid", "--", sh, "-c", ":"});
  inv.Wrapped = true;
  std::string complaint;
  if (!startsAndSucceeds(std::move(inv), &complaint)) return {false, "", cannotStart(complaint)};
  return {true, bwrap, {}};
}

// What a probe record must say to stand for a probe now: this boot, these two programs, and the
// probe's own version (raised when the options every run starts with change). Empty
// when the boot or a program cannot be told apart (then nothing is recorded or believed).
std::string probeRecordKey(const std::string& bwrap, const std::string& sh) {
  auto boot = base::fs::ReadRegularFile("/proc/sys/kernel/random/boot_id", 256);
  if (!boot) return "";
  const std::string_view boot_id = base::strings::TrimSpace(*boot);
  const std::string bwrap_stamp = base::fs::StampOf(bwrap);
  const std::string sh_stamp = base::fs::StampOf(sh);
  if (boot_id.empty() || bwrap_stamp.empty() || sh_stamp.empty()) return "";
  return base::Sprintf("sandbox probe 3\nboot %s\nbwrap %s\nsh %s\n", boot_id, bwrap_stamp, sh_stamp);
}

std::mutex record_mu;
std::string record_path;

std::string probeRecordPath() {
  std::lock_guard lock(record_mu);
  return record_path;
}

Probe probeWithRecord(const std::string& record) {
  auto bwrap = base::LookPath("bwrap");
  auto sh = base::LookPath("sh");
  if (!bwrap) return {false, "", notInstalled()};
  if (!sh) return {false, "", cannotStart("no sh on PATH to start in it")};
  const std::string key = record.empty() ? std::string() : probeRecordKey(*bwrap, *sh);
  if (!key.empty()) {
    if (auto old = base::fs::ReadRegularFile(record, 4096); old && *old == key) return {true, *bwrap, {}};
  }
  Probe probe = runProbe(*bwrap, *sh);
  if (probe.Ok && !key.empty()) {
    // Best effort: without a record the next process probes again.
    const std::string dir = stdfs::path(record).parent_path().string();
    if (dir.empty() || base::fs::MkdirAll(dir, 0700)) (void)base::fs::WriteFileAtomic(record, key, 0600);
  }
  return probe;
}

const Probe& cachedProbe() {
  static const Probe kProbe = probeWithRecord(probeRecordPath());
  return kProbe;
}

}  // namespace

Absence WhyUnavailable() { return cachedProbe().Why; }

Absence ProbeWhyUnavailable() { return probeWithRecord("").Why; }

std::string StartupWarning(const Spec& spec, bool available, const Absence& why, bool unattended) {
  if (!spec.Enforce() || available) return "";
  return base::Sprintf(
      "warning: bash sandbox requested but %s; running bash unconfined: %s. To sandbox it, %s", why.What,
      unattended ? "penlark run asks nothing, so every shell line its rules do not deny runs "
                   "as you, with no sandbox"
                 : "a shell line no allow rule covers asks before it runs, and one you allow "
                   "runs as you, with no sandbox",
      why.Fix);
}

std::string NoStrictReason(const Spec& spec, bool available, const Absence& why) {
  constexpr std::string_view kAsks = "so every shell line no allow rule covers asks before it runs";
  if (!spec.Enforce()) {
    return base::Sprintf(
        "[sandbox] bash is \"off\", %s; to let lines that only read run without asking, set "
        "[sandbox] bash = \"enforce\"",
        kAsks);
  }
  if (!available) {
    return base::Sprintf(
        "no sandbox for shell commands here: %s, %s; to let lines that only read run without "
        "asking, %s",
        why.What, kAsks, why.Fix);
  }
  return base::Sprintf(
      "the stricter sandbox of lines that only read does not start here (bubblewrap itself "
      "runs: lines you allow run in its sandbox), %s",
      kAsks);
}

std::string NoStrictNotice(const Spec& spec, bool available, const Absence& why, bool unattended) {
  if (!unattended) return NoStrictReason(spec, available, why);
  if (!spec.Enforce()) {
    return "[sandbox] bash is \"off\": penlark run asks nothing, so every shell line its rules do not deny "
           "runs as you, with no sandbox";
  }
  if (!available) return "";
  return "the stricter sandbox of lines that only read does not start here: penlark run asks nothing, so "
         "such lines run in the sandbox of approved lines, which may write in the workspace";
}

bool Available() { return cachedProbe().Ok; }

bool ProbeAvailable() { return probeWithRecord("").Ok; }

bool ProbeAvailableWithRecord(const std::string& record) { return probeWithRecord(record).Ok; }

void SetProbeRecordPath(std::string path) {
  std::lock_guard lock(record_mu);
  record_path = std::move(path);
}

std::string AvailableBwrap() { return cachedProbe().Program; }

namespace {

// The one answer to whether the strict profile starts, which the gate asks and every strict run
// keeps up to date. A recursive lock: a start made while answering is itself a strict run.
std::recursive_mutex strict_mu;
std::optional<bool> strict_works;                      // under strict_mu
std::chrono::steady_clock::time_point strict_tried{};  // under strict_mu: when a start last failed
std::atomic<int64_t> start_limit_ms{10000};

// A failed answer is tried again once this much time has passed since.
constexpr auto kStrictRetry = std::chrono::seconds(30);

bool startStrict(const Spec& spec) {
  auto bwrap = base::LookPath("bwrap");
  auto sh = base::LookPath("sh");
  if (!bwrap || !sh) return false;
  Spec strict = spec;
  strict.Strict = true;
  auto inv = WrapWith(strict, {*sh, "-c", ":"}, true, *bwrap);
  if (!inv || !inv->Wrapped) return false;
  return startsAndSucceeds(std::move(*inv));
}

}  // namespace

std::chrono::milliseconds StartLimit() { return std::chrono::milliseconds(start_limit_ms.load()); }

void SetStartLimit(std::chrono::milliseconds limit) { start_limit_ms.store(limit.count()); }

bool StrictWorks(const Spec& spec) {
  if (!spec.Enforce()) return false;
  std::lock_guard lock(strict_mu);
  const auto now = std::chrono::steady_clock::now();
  if (!strict_works || (!*strict_works && now - strict_tried >= kStrictRetry)) {
    strict_works = startStrict(spec);
    if (!*strict_works) strict_tried = now;
  }
  return *strict_works;
}

void StrictFailed() {
  std::lock_guard lock(strict_mu);
  strict_works = false;
  strict_tried = {};
}

void StrictStarted() {
  std::lock_guard lock(strict_mu);
  strict_works = true;
}

}  // namespace penlark::sandbox
