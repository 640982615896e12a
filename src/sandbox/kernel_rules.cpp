// The kernel's own rules on a sandboxed command: the seccomp program of the strict profile, built
// here instruction by instruction, and the Landlock scope of the approved profile.
#include "sandbox/kernel_rules.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace penlark::sandbox {

namespace {

// A seccomp program being written, with jumps to labels resolved when it is done.
class Program {
 public:
  int NewLabel() {
    labels_.push_back(-1);
    return static_cast<int>(labels_.size()) - 1;
  }
  void Bind(int label) { labels_[label] = static_cast<int>(code_.size()); }
  void Load(uint32_t offset) { emit(BPF_LD | BPF_W | BPF_ABS, offset, -1, -1); }
  void Return(uint32_t action) { emit(BPF_RET | BPF_K, action, -1, -1); }
  // Jumps to yes when the loaded word equals k (or, with at_least, is not below it); else goes on.
  void JumpIf(uint32_t k, int yes, bool at_least = false) {
    emit(BPF_JMP | (at_least ? BPF_JGE : BPF_JEQ) | BPF_K, k, yes, -1);
  }
  std::vector<sock_filter> Done() const {
    std::vector<sock_filter> out;
    for (size_t i = 0; i < code_.size(); ++i) {
      sock_filter f = code_[i].Ins;
      auto offset = [&](int label) {
        return label < 0 ? uint8_t{0} : static_cast<uint8_t>(labels_[label] - static_cast<int>(i) - 1);
      };
      f.jt = offset(code_[i].Yes);
      f.jf = offset(code_[i].No);
      out.push_back(f);
    }
    return out;
  }

 private:
  struct Line {
    sock_filter Ins;
    int Yes, No;
  };
  void emit(uint16_t code, uint32_t k, int yes, int no) { code_.push_back({{code, 0, 0, k}, yes, no}); }
  std::vector<Line> code_;
  std::vector<int> labels_;
};

constexpr uint32_t kArch = offsetof(seccomp_data, arch);
constexpr uint32_t kNr = offsetof(seccomp_data, nr);
// The low half of the first argument (an int, whose high half the kernel ignores).
constexpr uint32_t kArg0 = offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);
constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | EACCES;
constexpr uint32_t kForeign = SECCOMP_RET_ERRNO | EPERM;
// io_uring_setup has one number on every architecture.
constexpr uint32_t kIoUringSetup = 425;

std::vector<sock_filter> strictProgram() {
  Program p;
  const int refuse = p.NewLabel(), foreign = p.NewLabel(), unix_family = p.NewLabel();
#if defined(__x86_64__)
  const int native = p.NewLabel(), i386 = p.NewLabel();
  p.Load(kArch);
  p.JumpIf(AUDIT_ARCH_I386, i386);
  p.JumpIf(AUDIT_ARCH_X86_64, native);
  p.Return(kForeign);
  p.Bind(native);
  p.Load(kNr);
  p.JumpIf(0x40000000, foreign, true);  // the x32 calls
  p.JumpIf(41, unix_family);            // socket
  p.JumpIf(kIoUringSetup, refuse);
  p.Return(kAllow);
  // The 32-bit calls: socket, and socketcall whose first argument says it opens one.
  p.Bind(i386);
  const int socketcall = p.NewLabel();
  p.Load(kNr);
  p.JumpIf(359, unix_family);
  p.JumpIf(102, socketcall);
  p.JumpIf(kIoUringSetup, refuse);
  p.Return(kAllow);
  p.Bind(socketcall);
  p.Load(kArg0);
  p.JumpIf(1, refuse);  // SYS_SOCKET
  p.Return(kAllow);
#elif defined(__aarch64__)
  const int native = p.NewLabel();
  p.Load(kArch);
  p.JumpIf(AUDIT_ARCH_AARCH64, native);
  p.Return(kForeign);
  p.Bind(native);
  p.Load(kNr);
  p.JumpIf(__NR_socket, unix_family);
  p.JumpIf(kIoUringSetup, refuse);
  p.Return(kAllow);
#else
  return {};
#endif
  p.Bind(unix_family);
  p.Load(kArg0);
  p.JumpIf(AF_UNIX, refuse);
  p.Return(kAllow);
  p.Bind(refuse);
  p.Return(kRefuse);
  p.Bind(foreign);
  p.Return(kForeign);
  return p.Done();
}

// Landlock, as far as this needs it (the C library's headers may predate the scope).
struct RulesetAttr {
  uint64_t HandledAccessFs = 0;
  uint64_t HandledAccessNet = 0;
  uint64_t Scoped = 0;
};
constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;
constexpr uint32_t kCreateRulesetVersion = 1u << 0;
constexpr long kLandlockCreateRuleset = 444;
constexpr long kLandlockRestrictSelf = 446;

// The ruleset of the scope, made once per process; -1 where the kernel has no such scope.
int scopeRuleset() {
  static const int kFd = [] {
    const long abi = ::syscall(kLandlockCreateRuleset, nullptr, 0, kCreateRulesetVersion);
    if (abi < 6) return -1;
    RulesetAttr attr{.Scoped = kScopeAbstractUnixSocket};
    return static_cast<int>(::syscall(kLandlockCreateRuleset, &attr, sizeof attr, 0));
  }();
  return kFd;
}

}  // namespace

base::Result<base::UniqueFd> StrictSocketFilter() {
  static const std::vector<sock_filter> kProgram = strictProgram();
  if (kProgram.empty()) return base::Fail("the strict sandbox's socket filter is not made for this machine");
  base::UniqueFd fd(::memfd_create("penlark-seccomp", MFD_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("memfd_create", errno));
  const size_t size = kProgram.size() * sizeof(sock_filter);
  if (::write(fd.get(), kProgram.data(), size) != static_cast<ssize_t>(size) ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0)
    return base::Fail(base::ErrnoError("write the socket filter", errno));
  return fd;
}

bool AbstractSocketScopeAvailable() { return scopeRuleset() >= 0; }

int ScopeAbstractSockets() {
  const int ruleset = scopeRuleset();
  if (ruleset < 0) return ENOSYS;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(kLandlockRestrictSelf, ruleset, 0) != 0) return errno;
  return 0;
}

}  // namespace penlark::sandbox
