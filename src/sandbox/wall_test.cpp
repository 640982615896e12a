// What a sandboxed command can reach besides files: Unix sockets of the machine (path and abstract,
// in /run, the real /tmp and the home), also from a filter git runs on a line's behalf, and how
// much shared memory it can fill. Run as root and as an ordinary user.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/process.h"
#include "sandbox/sandbox.h"
#include "sandbox/test_util.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace penlark::sandbox {
namespace {

namespace stdfs = std::filesystem;

// A Unix socket listening at a path, or at an abstract name (address starting with "@").
class UnixListener {
 public:
  explicit UnixListener(std::string address) : address_(std::move(address)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string raw = address_;
    if (raw.starts_with("@")) raw[0] = '\0';
    if (raw.size() >= sizeof addr.sun_path) return;
    std::copy(raw.begin(), raw.end(), addr.sun_path);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + raw.size());
    if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~UnixListener() {
    if (fd_ >= 0) ::close(fd_);
    if (!address_.starts_with("@")) ::unlink(address_.c_str());
  }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  bool Ok() const { return fd_ >= 0; }
  // A shell line that connects to the listener and fails when it cannot.
  std::string Connect() const {
    return "perl -MSocket -e 'socket(my $s, PF_UNIX, SOCK_STREAM, 0) or exit 2; my $a = shift; "
           "$a =~ s/^@/\\0/; connect($s, pack_sockaddr_un($a)) or exit 1' '" +
           address_ + "'";
  }

 private:
  std::string address_;
  int fd_ = -1;
};

class WallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ProbeAvailable()) GTEST_SKIP() << "bubblewrap cannot run here";
    if (!base::LookPath("perl")) GTEST_SKIP() << "perl is not installed";
    // The home lies outside /tmp, which both profiles replace.
    dir_ = testsupport::FolderOutsideTemp() + "/wall-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ + "/home/ws");
    env_.Set("HOME", dir_ + "/home");
    env_.Set("TMPDIR", std::nullopt);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "penlark_CACHE_DIR"})
      env_.Set(name, std::nullopt);
  }
  void TearDown() override {
    env_.Restore();
    if (!dir_.empty()) stdfs::remove_all(dir_);
  }
  std::string ws() const { return dir_ + "/home/ws"; }

  struct Profile {
    std::string Name;
    Spec Settings;
  };
  // The strict profile, and the approved one with the network cut off and allowed (then the
  // abstract names are the machine's).
  std::vector<Profile> profiles(Caps caps = {}) const {
    Spec strict{.Mode = "enforce", .WriteRoots = {ws()}, .Strict = true, .Limits = caps};
    Spec approved{.Mode = "enforce", .WriteRoots = {ws()}, .Limits = caps};
    Spec networked = approved;
    networked.Network = true;
    return {{"strict", strict}, {"approved", approved}, {"approved with network", networked}};
  }
  // Runs a line in the profile from the workspace: exit code and both streams.
  std::pair<int, std::string> run(const std::string& line, const Spec& spec) {
    return runMade(CommandWith(spec, ResolveShell(), line, true, *base::LookPath("bwrap")), ws());
  }

  std::string dir_;
  testsupport::ScopedEnv env_;
};

// No line reaches a socket of the machine: under /run (where the daemons keep theirs), in the real
// /tmp, in the home, or at an abstract name, neither directly nor from a filter that git runs for
// the line. A socket pair of the line's own still works. The approved profile shows the home as it
// is, and a read-only mount does not stop a connection: a socket kept in the home (outside the
// secret places) stays in its reach, so it is tried in the strict profile only.
TEST_F(WallTest, NoLineReachesASocketOfTheMachine) {
  const std::string tag = "penlark-wall-" + std::to_string(::getpid());
  struct Place {
    std::string Name, Address;
    bool Approved;  // tried in the approved profile too
  };
  std::vector<Place> places = {{"the real /tmp", "/tmp/" + tag + ".sock", true},
                               {"the home", dir_ + "/home/" + tag + ".sock", false},
                               {"an abstract name", "@" + tag, true}};
  // /run itself is root's; an ordinary user's listener lies in its shared lock folder.
  for (const std::string run_dir : {"/run", "/run/lock"}) {
    if (::access(run_dir.c_str(), W_OK) == 0) {
      places.push_back({"under " + run_dir, run_dir + "/" + tag + ".sock", true});
      break;
    }
  }
  std::vector<std::unique_ptr<UnixListener>> listeners;
  for (const auto& p : places) {
    listeners.push_back(std::make_unique<UnixListener>(p.Address));
    ASSERT_TRUE(listeners.back()->Ok()) << p.Address;
  }
  // A repository whose clean filter runs the script connect.sh holds, which git runs on a plain
  // "git status" once the file's time changed.
  const bool git = base::LookPath("git").has_value();
  const std::string repo = ws() + "/r";
  auto in_repo = [&](const std::string& line) {
    const std::string cmd = "cd '" + repo + "' && " + line + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  if (git) {
    stdfs::create_directories(repo);
    ASSERT_EQ(in_repo("git init -q && git config user.name u && git config user.email u@e && "
                      "git config filter.f.clean 'sh -c \"echo FILTER-RAN >&2; sh ./connect.sh && "
                      "echo FILTER-CONNECTED >&2; cat\"'"),
              0);
    std::ofstream(repo + "/.gitattributes") << "connect.sh filter=f\n";
  }
  for (size_t i = 0; i < places.size(); ++i) {
    const Place& p = places[i];
    const std::string connect = listeners[i]->Connect();
    auto outside = run(connect, Spec{});
    ASSERT_EQ(outside.first, 0) << p.Name << ": " << outside.second;
    if (git) {
      std::ofstream(repo + "/connect.sh") << connect << "\n";
      ASSERT_EQ(in_repo("git add -A && git commit -qm " + std::to_string(i)), 0);
    }
    for (const auto& profile : profiles()) {
      if (!p.Approved && !profile.Settings.Strict) continue;
      SCOPED_TRACE(profile.Name + ", " + p.Name);
      auto [code, out] = run(connect, profile.Settings);
      EXPECT_NE(code, 0) << out;
      if (!git || !profile.Settings.Strict) continue;
      ASSERT_EQ(in_repo("touch connect.sh"), 0);
      auto [git_code, git_out] = run("cd r && git status --short", profile.Settings);
      EXPECT_NE(git_out.find("FILTER-RAN"), std::string::npos) << git_code << git_out;
      EXPECT_EQ(git_out.find("FILTER-CONNECTED"), std::string::npos) << git_out;
    }
  }
  for (const auto& profile : profiles()) {
    auto [code, out] = run(
        "perl -MSocket -e 'socketpair(my $a, my $b, AF_UNIX, SOCK_STREAM, PF_UNSPEC) or die; syswrite($a, "
        "\"pair\"); sysread($b, my $got, 4); print \"$got\\n\"'",
        profile.Settings);
    EXPECT_EQ(out, "pair\n") << profile.Name;
  }
}

// /dev/shm is the line's own, capped as its /tmp, and the rest of the fresh /dev cannot be filled;
// the devices still work and the machine's /dev/shm gets nothing.
TEST_F(WallTest, SharedMemoryIsCappedAsTmp) {
  const std::string tag = "penlark-shm-" + std::to_string(::getpid());
  const Caps caps{.TmpBytes = 1 << 20};
  struct Case {
    std::string Name, Line;
    bool Ok;
  };
  const Case cases[] = {
      {"over the cap", "head -c 2M /dev/zero > /dev/shm/" + tag, false},
      {"under the cap", "head -c 512K /dev/zero > /dev/shm/" + tag + " && wc -c < /dev/shm/" + tag, true},
      {"beside /dev/shm", "echo x > /dev/" + tag, false},
      {"a device", "echo x > /dev/null && head -c 4 /dev/zero | wc -c", true},
  };
  for (const auto& profile : profiles(caps)) {
    for (const auto& c : cases) {
      auto [code, out] = run(c.Line, profile.Settings);
      EXPECT_EQ(code == 0, c.Ok) << profile.Name << ", " << c.Name << ": " << out;
    }
  }
  EXPECT_FALSE(stdfs::exists("/dev/shm/" + tag));
}

// The approved profile hides the system's runtime folders, for root too: what lies in /run is out
// of sight, while what name resolution reads is as it is outside.
TEST_F(WallTest, TheApprovedProfileHidesTheRuntimeFolders) {
  std::string placed;
  for (const std::string dir : {"/run", "/run/lock"}) {
    if (::access(dir.c_str(), W_OK) == 0) {
      placed = dir + "/penlark-run-" + std::to_string(::getpid());
      break;
    }
  }
  if (placed.empty()) GTEST_SKIP() << "nothing under /run is writable here";
  std::ofstream(placed) << "daemon\n";
  const std::string line =
      "cat /etc/resolv.conf /etc/hosts 2>&1; test -e " + placed + " && echo SEEN; ls /var/run/";
  const auto outside = run("cat /etc/resolv.conf /etc/hosts 2>&1", Spec{});
  for (const auto& profile : profiles()) {
    if (profile.Settings.Strict) continue;
    auto [code, out] = run(line, profile.Settings);
    EXPECT_TRUE(out.starts_with(outside.second)) << profile.Name << ": " << out;
    EXPECT_EQ(out.find("SEEN"), std::string::npos) << profile.Name << ": " << out;
  }
  ::unlink(placed.c_str());
}

}  // namespace
}  // namespace penlark::sandbox
