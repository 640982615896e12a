// The caps of a strict command: prlimit's per-process limits, the control group of its processes,
// and the line that tells which cap a failed command reached.
#include "sandbox/caps.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"

namespace penlark::sandbox {

std::vector<std::string> CapsWrapper(const Caps& caps) {
  if (caps.MemoryBytes == 0 && caps.FileBytes == 0 && caps.Processes == 0) return {};
  auto prlimit = base::LookPath("prlimit");
  if (!prlimit) return {};
  std::vector<std::string> out = {*prlimit};
  if (caps.MemoryBytes != 0) out.push_back(base::Sprintf("--data=%d", caps.MemoryBytes));
  if (caps.FileBytes != 0) out.push_back(base::Sprintf("--fsize=%d", caps.FileBytes));
  if (caps.Processes != 0) out.push_back(base::Sprintf("--nproc=%d", caps.Processes));
  out.emplace_back("--");
  return out;
}

std::string SizeText(uint64_t bytes) {
  static constexpr std::pair<uint64_t, const char*> kUnits[] = {
      {1ull << 40, "TiB"}, {1ull << 30, "GiB"}, {1ull << 20, "MiB"}, {1ull << 10, "KiB"}};
  for (const auto& [unit, name] : kUnits) {
    if (bytes >= unit && bytes % unit == 0) return base::Sprintf("%d %s", bytes / unit, name);
  }
  for (const auto& [unit, name] : kUnits) {
    if (bytes >= unit) return base::Sprintf("%d %s", (bytes + unit / 2) / unit, name);
  }
  return base::Sprintf("%d bytes", bytes);
}

std::string CapReason(const Caps& caps, const CapsSeen& seen) {
  auto line = [](std::string_view what, const std::string& cap, std::string_view setting) {
    return base::Sprintf(
        "penlark: this line reached the cap on %s (%s) for lines that run without asking; "
        "raise it with %s under [sandbox] in config.toml",
        what, cap, setting);
  };
  if (caps.FileBytes != 0 && (seen.Signal == SIGXFSZ || seen.ExitCode == 128 + SIGXFSZ)) {
    return line("the size of a file it writes", SizeText(caps.FileBytes), "file_size");
  }
  if (caps.Processes != 0 && seen.ForksRefused != 0) {
    return line("processes", base::Sprintf("%d at once", caps.Processes), "processes");
  }
  return "";
}

namespace {

namespace stdfs = std::filesystem;

// One mounted cgroup hierarchy: where it is mounted, which folder of it the mount shows, and
// whether it is the unified one (else its controllers).
struct CgroupMount {
  std::string Point, Root;
  bool Unified = false;
  std::vector<std::string> Controllers;
};

std::vector<std::string> splitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<CgroupMount> cgroupMounts() {
  std::vector<CgroupMount> out;
  auto text = base::fs::ReadRegularFile("/proc/self/mountinfo", 1 << 20);
  if (!text) return out;
  for (const std::string& line : splitOn(*text, '\n')) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> left = splitOn(std::string_view(line).substr(0, dash), ' ');
    const std::vector<std::string> right = splitOn(std::string_view(line).substr(dash + 3), ' ');
    if (left.size() < 5 || right.size() < 3) continue;
    if (right[0] == "cgroup2") {
      out.push_back({left[4], left[3], true, {}});
    } else if (right[0] == "cgroup") {
      out.push_back({left[4], left[3], false, splitOn(right[2], ',')});
    }
  }
  return out;
}

// The folder of this process's own group in a hierarchy: the v1 one with this controller, or the
// unified one (controller empty). Empty when there is none.
std::string ownCgroupDir(const std::vector<CgroupMount>& mounts, std::string_view controller) {
  auto text = base::fs::ReadRegularFile("/proc/self/cgroup", 1 << 16);
  if (!text) return "";
  for (const std::string& line : splitOn(*text, '\n')) {
    const std::vector<std::string> f = splitOn(line, ':');
    if (f.size() < 3) continue;
    const std::vector<std::string> names = splitOn(f[1], ',');
    const bool unified = f[0] == "0" && f[1].empty();
    if (controller.empty() != unified) continue;
    if (!unified && std::find(names.begin(), names.end(), controller) == names.end()) continue;
    for (const auto& m : mounts) {
      if (m.Unified != unified) continue;
      if (!unified &&
          std::find(m.Controllers.begin(), m.Controllers.end(), controller) == m.Controllers.end())
        continue;
      auto below = base::path::Below(base::path::Clean(f[2]), base::path::Clean(m.Root));
      if (!below) continue;
      return base::path::Clean(m.Point + "/" + *below);
    }
  }
  return "";
}

bool writeSmall(const std::string& path, const std::string& text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.get() >= 0 && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::mutex groups_mu;
std::unordered_set<std::string> groups_in_use;
uint64_t groups_made = 0;

// Removes the groups of penlark processes that have ended, and this process's own that no
// command holds any longer; a group that still has processes stays (the kernel refuses).
void sweepGroups(const std::string& parent) {
  std::error_code ec;
  const std::string own = base::Sprintf("penlark-%d-", static_cast<int64_t>(::getpid()));
  for (stdfs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("penlark-")) continue;
    const size_t dash = name.find('-', 8);
    if (dash == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atoll(name.substr(8, dash - 8).c_str()));
    const bool gone = pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
    if (gone || (name.starts_with(own) && !groups_in_use.contains(it->path().string()))) {
      ::rmdir(it->path().c_str());
    }
  }
}

}  // namespace

CapsGroup CapsGroup::Make(const Caps& caps) {
  CapsGroup out;
  if (caps.Processes == 0) return out;
  const std::vector<CgroupMount> mounts = cgroupMounts();
  // Where each controller is, and the files that cap it there.
  struct Want {
    std::string Controller;
    uint64_t Value;
    std::string V1File, V2File;
  };
  // Memory is capped per process by the data limit only: a group's memory cap ends a command with
  // a kill that leaves no message of the program's own.
  const Want wants[] = {{"pids", caps.Processes, "pids.max", "pids.max"}};
  std::lock_guard lock(groups_mu);
  const uint64_t seq = ++groups_made;
  for (const auto& w : wants) {
    if (w.Value == 0) continue;
    // A v1 hierarchy of the controller: a group below this process's own. Else the unified
    // hierarchy: below the group whose children have the controller (this process's own, or the
    // one above it).
    std::string parent = ownCgroupDir(mounts, w.Controller);
    bool unified = false;
    if (parent.empty()) {
      const std::string own = ownCgroupDir(mounts, "");
      for (const std::string& dir : {own, own.empty() ? std::string() : base::path::DirOf(own)}) {
        auto control = base::fs::ReadRegularFile(dir + "/cgroup.subtree_control", 4096);
        if (!dir.empty() && control) {
          const std::vector<std::string> on = splitOn(base::strings::TrimSpace(*control), ' ');
          if (std::find(on.begin(), on.end(), w.Controller) != on.end()) {
            parent = dir;
            unified = true;
            break;
          }
        }
      }
    }
    if (parent.empty() || ::access(parent.c_str(), W_OK) != 0) continue;
    sweepGroups(parent);
    const std::string dir = base::Sprintf("%s/penlark-%d-%d", parent, static_cast<int64_t>(::getpid()), seq);
    if (::mkdir(dir.c_str(), 0755) != 0) continue;
    // Without its cap the group is of no use.
    if (!writeSmall(dir + "/" + (unified ? w.V2File : w.V1File), base::Sprintf("%d", w.Value))) {
      ::rmdir(dir.c_str());
      continue;
    }
    out.dirs_.push_back(dir);
    groups_in_use.insert(dir);
  }
  return out;
}

std::vector<std::string> CapsGroup::ProcsFiles() const {
  std::vector<std::string> out;
  for (const auto& d : dirs_) out.push_back(d + "/cgroup.procs");
  return out;
}

std::vector<std::string> CapsGroup::JoinWrapper() const {
  if (dirs_.empty()) return {};
  // The shell joins the groups, then becomes the command: everything it starts is in them.
  std::string script;
  for (const auto& f : ProcsFiles()) {
    std::string quoted;
    for (char c : f) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    script += "echo $$ > '" + quoted + "' 2>/dev/null; ";
  }
  script += "exec \"$@\"";
  return {"/bin/sh", "-c", script, "sh"};
}

uint64_t CapsGroup::ForksRefused() const {
  uint64_t refused = 0;
  for (const auto& d : dirs_) {
    auto text = base::fs::ReadRegularFile(d + "/pids.events", 4096);
    if (!text) continue;
    for (const std::string& l : splitOn(*text, '\n')) {
      if (l.starts_with("max ")) refused += std::strtoull(l.c_str() + 4, nullptr, 10);
    }
  }
  return refused;
}

void CapsGroup::release() {
  if (dirs_.empty()) return;
  std::lock_guard lock(groups_mu);
  for (const auto& d : dirs_) {
    ::rmdir(d.c_str());
    groups_in_use.erase(d);
  }
  dirs_.clear();
}

CapsGroup& CapsGroup::operator=(CapsGroup&& o) noexcept {
  if (this != &o) {
    release();
    dirs_ = std::move(o.dirs_);
    o.dirs_.clear();
  }
  return *this;
}

CapsGroup::~CapsGroup() { release(); }

}  // namespace penlark::sandbox
