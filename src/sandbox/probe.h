// Whether the sandbox runs here: the probe of bubblewrap (once per process, or a success an earlier
// process of the same boot recorded), and whether the strict profile really starts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "sandbox/spec.h"

namespace penlark::sandbox {

// The line written once at start-up when the sandbox is requested but cannot run.
inline constexpr std::string_view kUnavailableWarning =
    "warning: bash sandbox requested but unavailable on this platform; running bash unconfined";

// The start-up warning for these settings: kUnavailableWarning when they enforce the sandbox and
// the sandbox is not available, else empty.
std::string_view StartupWarning(const Spec& spec, bool available);

// Whether the sandbox can run here: bubblewrap is on PATH and runs a trivial command. Probed on
// the first call; later calls return that answer. With a probe record path set, a success that
// an earlier process recorded there for this boot and the same bwrap and sh stands in for the
// probe (starting bwrap costs a noticeable part of a short run), and a fresh success is recorded.
// Only successes are recorded, so a record can send a command through bwrap but never around it:
// when bwrap stops working later in the boot, sandboxed commands fail rather than run unconfined.
bool Available();
// The probe behind Available, run afresh (the PATH of now), no record read or written.
bool ProbeAvailable();
// The probe with its record at record (none when empty): a matching record answers true
// without running bwrap; a fresh success writes it (mode 0600, its folder made 0700).
bool ProbeAvailableWithRecord(const std::string& record);
// Where Available keeps its record; empty (the default) keeps none. The program's entry sets it
// before anything asks Available; tests leave it empty.
void SetProbeRecordPath(std::string path);
// The bubblewrap program that Available found working; empty when it found none.
std::string AvailableBwrap();

// Whether the strict profile runs here: the one answer that the gate asks before it lets a line
// run unasked and that every strict run keeps up to date. The first call starts the strict profile
// of spec for real (a command that does nothing); a strict run that starts records a success
// (StrictStarted), one that fails to start a failure (StrictFailed). A failure is tried again by
// a fresh start when asked 30 s or more after it; a success holds until a strict run fails. False
// when spec does not enforce the sandbox. Concurrent callers wait for the one start.
bool StrictWorks(const Spec& spec);
// Says that a strict command's sandbox failed to start: StrictWorks answers false until a strict
// start succeeds again (its own, tried when next asked, or a strict run's).
void StrictFailed();
// Says that a strict command's sandbox started.
void StrictStarted();

// How long a start of the sandbox may take (the probe's, StrictWorks'); 10 s unless set. A start
// that takes longer counts as failed.
std::chrono::milliseconds StartLimit();
void SetStartLimit(std::chrono::milliseconds limit);

}  // namespace penlark::sandbox
