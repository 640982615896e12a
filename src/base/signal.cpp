#include "base/signal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
  watcher_ = std::jthread([this, set] {
    // The watcher starts with the creator's mask; it alone takes the signals.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    watch();
  });
}

SignalContext::~SignalContext() {
  // Unblocked while this handler is still in place: a signal pending for this thread lands here.
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  for (size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &old_[i], nullptr);
  g_signal_fd.store(previous_fd_);
  const unsigned char b = 0;
  [[maybe_unused]] auto n = ::write(stop_write_.get(), &b, 1);
  if (watcher_.joinable()) watcher_.join();
  cancel_();
}

void SignalContext::watch() {
  for (;;) {
    pollfd fds[2] = {{read_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      unsigned char b = 0;
      if (::read(read_.get(), &b, 1) == 1 && b != 0) {
        int expected = 0;
        signal_.compare_exchange_strong(expected, b);
        cancel_();
      }
    }
    if (fds[1].revents != 0) return;
  }
}

}  // namespace penlark::base
