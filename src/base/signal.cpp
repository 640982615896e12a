#include "base/signal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace penlark::base {

namespace {

// The write end of the newest SignalContext's pipe; -1 when none lives.
std::atomic<int> g_signal_fd{-1};

void onSignal(int sig) {
  const int saved = errno;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    // A full pipe already holds a pending wake-up; losing this byte loses nothing.
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

void makePipe(UniqueFd& r, UniqueFd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without a pipe no signal could be delivered; that is a broken process, not a user error.
    std::abort();
  }
  r.reset(fds[0]);
  w.reset(fds[1]);
}

}  // namespace

void HoldSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalContext::SignalContext(const Context& parent, std::initializer_list<int> signals) : signals_(signals) {
  auto [ctx, cancel] = parent.WithCancel();
  ctx_ = ctx;
  cancel_ = cancel;
  makePipe(read_, write_);
  makePipe(stop_read_, stop_write_);
  previous_fd_ = g_signal_fd.exchange(write_.get());
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  old_.resize(signals_.size());
  for (size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &sa, &old_[i]);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals_) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) std::abort();  // as for the pipes: no way to be told of a signal
  signal_fd_.reset(sfd);
  // The watcher starts with the creator's mask, the signals blocked, and reads them from the
  // descriptor.
  watcher_ = std::jthread([this] { watch(); });
}

SignalContext::~SignalContext() {
  // Unblocked while this handler is still in place: a signal pending for this thread lands here.
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  for (size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &old_[i], nullptr);
  g_signal_fd.store(previous_fd_);
  const unsigned char b = 0;
  // The instance this one hid is the newest again: its watcher goes back to the descriptor.
  if (previous_fd_ >= 0) {
    [[maybe_unused]] auto w = ::write(previous_fd_, &b, 1);
  }
  [[maybe_unused]] auto n = ::write(stop_write_.get(), &b, 1);
  if (watcher_.joinable()) watcher_.join();
  cancel_();
}

void SignalContext::watch() {
  auto take = [this](int sig) {
    int expected = 0;
    signal_.compare_exchange_strong(expected, sig);
    cancel_();
  };
  auto newest = [this] { return g_signal_fd.load() == write_.get(); };
  for (;;) {
    // Only the newest instance reads the descriptor; an older one waits on its pipe, which the
    // newer one's end wakes. A zero byte on the pipe is such a wake-up.
    pollfd fds[3] = {{read_.get(), POLLIN, 0},
                     {stop_read_.get(), POLLIN, 0},
                     {newest() ? signal_fd_.get() : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      unsigned char b = 0;
      if (::read(read_.get(), &b, 1) == 1 && b != 0) take(b);
    }
    if (fds[1].revents != 0) return;
    // Asked again: a newer instance may have come while this one waited.
    if (fds[2].revents != 0 && newest()) {
      signalfd_siginfo info{};
      if (::read(signal_fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        take(static_cast<int>(info.ssi_signo));
      }
    }
  }
}

}  // namespace penlark::base
