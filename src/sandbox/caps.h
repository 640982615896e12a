// What a strict command may use: the caps, the prlimit wrapper that sets the per-process ones inside
// the sandbox, the control group that caps its processes where the kernel lets penlark make one,
// and the line that tells which cap a failed command reached.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace penlark::sandbox {

// Caps for what a sandboxed command may use; zero: no cap. The [sandbox] settings of config.toml
// (memory, processes, tmp_size, file_size) read as these.
struct Caps {
  uint64_t MemoryBytes = 2ull << 30;  // the data limit of each of its processes (private writable memory)
  uint64_t Processes = 512;           // processes (and threads) at once
  uint64_t TmpBytes = 1ull << 30;     // the private /tmp
  uint64_t FileBytes = 1ull << 30;    // any one file the command writes

  friend bool operator==(const Caps&, const Caps&) = default;
};

// The program and its options that put the strict profile's caps on a command, run inside the
// sandbox (so that in the user namespace bubblewrap makes for an ordinary user the process cap
// counts the command's own processes only): prlimit with the memory cap as the data limit of each
// process (private writable memory, which is what grows; unlike the address space limit it leaves
// alone the large reservations that some runtimes make and never use), the file size cap and the
// process cap. Empty when no cap is set, or prlimit is not found (then these three do not hold).
std::vector<std::string> CapsWrapper(const Caps& caps);

// What the mechanism reported of a strict command once it ended, which CapReason decides from
// (never the command's output: a line may print anything).
struct CapsSeen {
  int ExitCode = 0;  // the line's status: 128+n where a signal ended its last command
  int Signal = 0;    // the signal that ended the command itself; 0 when it exited
  // The forks its control group refused at the process cap (pids.events "max"); 0 also where no
  // group could be made.
  uint64_t ForksRefused = 0;
};

// The one line penlark adds to the result of a strict command that reached one of its caps
// (which cap, and the setting under [sandbox] that raises it), also when the line went on and
// succeeded: the file cap from the signal that ends a process writing past it (SIGXFSZ, as the
// status or the signal), the process cap from the control group's count. Empty when neither shows.
std::string CapReason(const Caps& caps, const CapsSeen& seen);

// A size for people: "2 GiB", "512 MiB", "1536 KiB", "100 bytes".
std::string SizeText(uint64_t bytes);

// The control group made for one strict command, where the kernel lets penlark make one: the
// process cap then holds for root too, whom the process limit of prlimit does not bind. Removed
// when the command ended (the next command removes what is left over, when its maker has gone).
class CapsGroup {
 public:
  CapsGroup() = default;
  CapsGroup(CapsGroup&& o) noexcept : dirs_(std::move(o.dirs_)) { o.dirs_.clear(); }
  CapsGroup& operator=(CapsGroup&& o) noexcept;
  CapsGroup(const CapsGroup&) = delete;
  CapsGroup& operator=(const CapsGroup&) = delete;
  ~CapsGroup();

  // Groups with these caps, in every hierarchy that has the controller and lets penlark write;
  // an empty CapsGroup where none can be made.
  static CapsGroup Make(const Caps& caps);
  // The "cgroup.procs" files a process writes itself into to join them.
  std::vector<std::string> ProcsFiles() const;
  // The program and options that join them and then run the rest: empty when there are none.
  std::vector<std::string> JoinWrapper() const;
  // The forks refused at the process cap so far (pids.events "max"); 0 where there is no group.
  uint64_t ForksRefused() const;

 private:
  void release();
  std::vector<std::string> dirs_;
};

}  // namespace penlark::sandbox
