// Whether the sandbox runs here: the probe of bubblewrap (once per process, or a success an earlier
// process of the same boot recorded), and whether the strict profile really starts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "sandbox/spec.h"

namespace penlark::sandbox {

// Why the sandbox cannot run here, and what would let it: What names what is missing
// ("bubblewrap (bwrap) is not installed", or bubblewrap's own complaint where it cannot start),
// Fix says what to do. Both empty where it runs.
struct Absence {
  std::string What{};
  std::string Fix{};
};
// The answer of the probe behind Available.
Absence WhyUnavailable();
// The same from a fresh probe (the PATH of now), no record read or written.
Absence ProbeWhyUnavailable();

// What a session says of its shell sandbox, true for the setting, the host (available, and why
// not: why) and the front end (unattended: no one is asked, as in penlark run, so every line the
// rules do not deny runs).
//
// The line written once at start-up: when spec enforces the sandbox and it is not available,
// that approved lines run with no sandbox, what is missing and how to get it; else empty.
std::string StartupWarning(const Spec& spec, bool available, const Absence& why, bool unattended);
// Why a shell line that only reads is asked where the strict sandbox does not run: the setting
// that is off, or what is missing, and what would let such lines run unasked.
std::string NoStrictReason(const Spec& spec, bool available, const Absence& why);
// What the session tells once when the strict sandbox first does not run: NoStrictReason where
// someone is asked; unattended, what happens to such lines instead (empty where StartupWarning
// has said it).
std::string NoStrictNotice(const Spec& spec, bool available, const Absence& why, bool unattended);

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
