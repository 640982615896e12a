#include "tui/program.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/process.h"
#include "tui/input.h"
#include "tui/terminal.h"

namespace penlark::tui {

const base::Error ErrProgramKilled = base::Error::Sentinel("program killed by a signal");

namespace {

using SteadyClock = std::chrono::steady_clock;

// Messages posted by command tasks and other threads. The tasks share it with the program, so
// a task that finishes after the program has ended posts into a closed inbox rather than into
// a program that no longer exists.
struct Inbox {
  std::mutex mu;
  std::deque<Msg> queue;
  int wake_fd = -1;  // write end of the loop's wake pipe
  bool closed = false;

  void Post(Msg m) {
    std::lock_guard lk(mu);
    if (closed) return;
    queue.push_back(std::move(m));
    if (wake_fd >= 0) {
      // Non-blocking: when the pipe is full the loop is awake already.
      char c = 1;
      [[maybe_unused]] ssize_t n = write(wake_fd, &c, 1);
    }
  }
  std::deque<Msg> Take() {
    std::lock_guard lk(mu);
    std::deque<Msg> out;
    out.swap(queue);
    return out;
  }
  void Close() {
    std::lock_guard lk(mu);
    closed = true;
    queue.clear();
    wake_fd = -1;
  }
};

// Runs a command to completion on the calling (worker) thread, posting its messages.
void RunTask(const std::shared_ptr<Inbox>& inbox, const base::Context& ctx, const Cmd& cmd) {
  const Cmd::Node* n = cmd.node();
  if (n == nullptr) return;
  switch (n->kind) {
    case Cmd::Kind::Func: {
      Msg m = n->func(ctx);
      if (m) inbox->Post(std::move(m));
      break;
    }
    case Cmd::Kind::Message:
      inbox->Post(n->msg);
      break;
    case Cmd::Kind::Tick:
      if (base::Sleep(ctx, std::chrono::duration_cast<base::Duration>(n->delay))) {
        auto now = std::chrono::system_clock::now();
        inbox->Post(n->on_tick ? n->on_tick(now) : Msg(TickMsg{now}));
      }
      break;
    case Cmd::Kind::Batch: {
      std::vector<std::thread> threads;
      for (const Cmd& c : n->children) threads.emplace_back([&inbox, &ctx, c] { RunTask(inbox, ctx, c); });
      for (std::thread& t : threads) t.join();
      break;
    }
    case Cmd::Kind::Sequence:
      for (const Cmd& c : n->children) {
        if (ctx.Done()) break;
        RunTask(inbox, ctx, c);
      }
      break;
  }
}

// Process-wide signal state for the one running program. Handlers only touch these.
std::atomic<bool> g_running{false};
std::atomic<int> g_signal_fd{-1};
std::atomic<bool> g_in_exec{false};
// What a crash handler needs to give the terminal back; written while no handler can run
// (g_crash_armed false), read by the handler.
std::atomic<bool> g_crash_armed{false};
int g_out_fd = -1;
int g_term_fd = -1;
struct termios g_saved_termios {};
char g_leave_seq[512];
size_t g_leave_len = 0;

constexpr int kForwardedSignals[] = {SIGWINCH, SIGINT, SIGTERM, SIGHUP};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void OnSignal(int sig) {
  const int saved_errno = errno;
  // While an external program runs it owns the terminal: its ctrl+c is not ours.
  if (!(sig == SIGINT && g_in_exec.load())) {
    const int fd = g_signal_fd.load();
    if (fd >= 0) {
      auto b = static_cast<unsigned char>(sig);
      [[maybe_unused]] ssize_t n = write(fd, &b, 1);
    }
  }
  errno = saved_errno;
}

void OnCrash(int sig) {
  if (g_crash_armed.exchange(false)) {
    if (g_out_fd >= 0) [[maybe_unused]]
      ssize_t n = write(g_out_fd, g_leave_seq, g_leave_len);
    if (g_term_fd >= 0) tcsetattr(g_term_fd, TCSANOW, &g_saved_termios);
  }
  // Die of the same signal, with its default action (a core dump where enabled).
  signal(sig, SIG_DFL);
  raise(sig);
}

bool MakePipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  return true;
}

}  // namespace

struct Program::Impl {
  Model& model;
  ProgramOptions opts;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

  int wake_pipe[2] = {-1, -1};
  int sig_pipe[2] = {-1, -1};
  struct sigaction old_actions[std::size(kForwardedSignals) + std::size(kCrashSignals)]{};
  bool signals_installed = false;

  RawMode raw;
  bool terminal_taken = false;
  Renderer renderer{80, 24};
  InputDecoder decoder;
  SteadyClock::time_point esc_deadline{};
  bool input_open = true;

  std::deque<Msg> pending;
  struct Timer {
    SteadyClock::time_point at;
    uint64_t seq;
    std::function<Msg(std::chrono::system_clock::time_point)> fn;
  };
  std::vector<Timer> timers;
  uint64_t timer_seq = 0;

  base::Context ctx;
  base::CancelFunc cancel;
  bool quit = false;
  int killed_by = 0;
  std::optional<base::Error> failure;
  bool dirty = true;
  SteadyClock::time_point last_frame{};
  WindowSizeMsg size;

  Impl(Model& m, ProgramOptions o) : model(m), opts(std::move(o)) {}

  std::string enterSeq() const {
    std::string s;
    if (opts.alt_screen) s += seq::kAltScreenOn;
    s += seq::kAutoWrapOff;  // an over-wide line never scrolls the screen
    s += seq::kCursorHide;
    if (opts.mouse == MouseMode::CellMotion) s += seq::kMouseCellMotionOn;
    if (opts.mouse == MouseMode::AllMotion) s += seq::kMouseAllMotionOn;
    if (opts.bracketed_paste) s += seq::kPasteOn;
    if (opts.report_focus) s += seq::kFocusOn;
    if (opts.kitty_keyboard) s += seq::kKittyPush;
    if (!opts.cursor_color.empty()) s += CursorColorSeq(opts.cursor_color);
    return s;
  }

  std::string leaveSeq() const {
    std::string s;
    if (opts.kitty_keyboard) s += seq::kKittyPop;
    if (opts.report_focus) s += seq::kFocusOff;
    if (opts.bracketed_paste) s += seq::kPasteOff;
    if (opts.mouse != MouseMode::None) s += seq::kMouseOff;
    // The cursor's colour and shape back to the terminal's defaults (set by the option or by
    // the frames' cursors).
    s += seq::kCursorColorReset;
    s += seq::kCursorShapeReset;
    s += seq::kResetStyle;
    s += seq::kAutoWrapOn;
    s += seq::kCursorShow;
    if (opts.alt_screen) s += seq::kAltScreenOff;
    return s;
  }

  base::Status takeTerminal() {
    if (IsTerminal(opts.input_fd)) {
      PL_ASSIGN_OR_RETURN(raw, RawMode::Enter(opts.input_fd));
    }
    std::string leave = leaveSeq();
    g_crash_armed = false;
    g_out_fd = opts.output_fd;
    g_term_fd = raw.Active() ? raw.Fd() : -1;
    if (raw.Active()) g_saved_termios = raw.Saved();
    g_leave_len = std::min(leave.size(), sizeof g_leave_seq);
    std::copy_n(leave.data(), g_leave_len, g_leave_seq);
    g_crash_armed = true;
    terminal_taken = true;
    return WriteAll(opts.output_fd, enterSeq());
  }

  void releaseTerminal() {
    if (!terminal_taken) return;
    g_crash_armed = false;
    terminal_taken = false;
    [[maybe_unused]] auto st = WriteAll(opts.output_fd, leaveSeq());
    raw.Restore();
  }

  void installSignals() {
    if (!opts.handle_signals) return;
    g_signal_fd = sig_pipe[1];
    size_t i = 0;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = OnSignal;
    for (int s : kForwardedSignals) sigaction(s, &sa, &old_actions[i++]);
    sa.sa_handler = OnCrash;
    for (int s : kCrashSignals) sigaction(s, &sa, &old_actions[i++]);
    signals_installed = true;
  }

  void uninstallSignals() {
    if (!signals_installed) return;
    size_t i = 0;
    for (int s : kForwardedSignals) sigaction(s, &old_actions[i++], nullptr);
    for (int s : kCrashSignals) sigaction(s, &old_actions[i++], nullptr);
    g_signal_fd = -1;
    signals_installed = false;
  }

  // Every way out of Run comes through here, exceptions included.
  void shutdown() {
    releaseTerminal();
    uninstallSignals();
    inbox->Close();
    if (cancel) cancel();
    for (int* p : {wake_pipe, sig_pipe}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) close(p[i]);
        p[i] = -1;
      }
    }
    g_running = false;
  }

  WindowSizeMsg currentSize() const {
    if (auto s = TerminalSize(opts.output_fd)) return *s;
    if (auto s = TerminalSize(opts.input_fd)) return *s;
    return opts.fallback_size;
  }

  // Starts a command. Function commands run on a task of their own; the task is detached, not
  // joined: a command may block indefinitely (waiting on an event queue), and quitting must not
  // wait for it. Its context is cancelled when the program ends, and it reaches the program only
  // through the shared inbox, which is closed by then. The task captures copies only (the
  // inbox, the context and the command), never this Impl.
  void runCmd(const Cmd& cmd) {
    const Cmd::Node* n = cmd.node();
    if (n == nullptr) return;
    switch (n->kind) {
      case Cmd::Kind::Message:
        pending.push_back(n->msg);
        break;
      case Cmd::Kind::Batch:
        for (const Cmd& c : n->children) runCmd(c);
        break;
      case Cmd::Kind::Tick:
        timers.push_back(Timer{SteadyClock::now() + n->delay, timer_seq++, n->on_tick});
        break;
      case Cmd::Kind::Func:
      case Cmd::Kind::Sequence:
        std::thread([inbox = inbox, ctx = ctx, cmd] { RunTask(inbox, ctx, cmd); }).detach();
        break;
    }
  }

  void handle(const Msg& m) {
    if (m.Is<QuitMsg>()) {
      quit = true;
      return;
    }
    if (m.Is<ClearScreenMsg>()) {
      renderer.Repaint();
      dirty = true;
      return;
    }
    if (const auto* c = m.As<SetClipboardMsg>()) {
      if (auto st = WriteAll(opts.output_fd, ClipboardSeq(c->text)); !st) fail(st.error());
      return;
    }
    if (const auto* e = m.As<ExecMsg>()) {
      exec(*e);
      return;
    }
    if (const auto* w = m.As<WindowSizeMsg>()) {
      size = *w;
      renderer.Resize(w->width, w->height);
    }
    Cmd cmd = model.Update(m);
    dirty = true;
    runCmd(cmd);
  }

  void fail(base::Error e) {
    if (!failure) failure = std::move(e);
    quit = true;
  }

  void exec(const ExecMsg& e) {
    releaseTerminal();
    g_in_exec = true;
    base::Status st;
    base::ProcessOptions po;
    po.argv = e.command.argv;
    po.dir = e.command.dir;
    po.pipe_stdout = false;
    po.pipe_stderr = false;
    if (auto p = base::Process::Start(po); !p) {
      st = base::Fail(p.error());
    } else if (auto code = p->Wait(); !code) {
      st = base::Fail(code.error());
    } else if (*code != 0) {
      st = base::Fail(fmt::format("exit status {}", *code));
    }
    g_in_exec = false;
    if (auto t = takeTerminal(); !t) {
      fail(t.error());
      return;
    }
    renderer.Repaint();
    dirty = true;
    if (WindowSizeMsg now = currentSize(); now != size) pending.push_back(now);
    if (e.done) {
      if (Msg m = e.done(st)) pending.push_back(std::move(m));
    }
  }

  void onSignal(int sig) {
    if (sig == SIGWINCH) {
      pending.push_back(currentSize());  // every resize signal gives the model a size message
      return;
    }
    killed_by = sig;
    quit = true;
  }

  void readInput() {
    char buf[65536];
    ssize_t n = read(opts.input_fd, buf, sizeof buf);
    if (n > 0) {
      std::vector<Msg> msgs;
      decoder.Feed(std::string_view(buf, static_cast<size_t>(n)), msgs);
      for (Msg& m : msgs) pending.push_back(std::move(m));
      if (decoder.Pending()) {
        esc_deadline = SteadyClock::now() + std::chrono::milliseconds(InputDecoder::kEscTimeoutMs);
      }
      return;
    }
    const int err = n < 0 ? errno : 0;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) return;
    input_open = false;
    if (err != 0 && err != EIO) {
      fail(base::ErrnoError("read terminal", err));
      return;
    }
    // End of input, or EIO: the terminal hung up and nobody is left to quit, so this ends the
    // program as SIGHUP does. Input from a pipe (a script, a test) simply has no more to say.
    if (IsTerminal(opts.input_fd) || err == EIO) onSignal(SIGHUP);
  }

  void render(SteadyClock::time_point now) {
    Frame f = model.View();
    std::string bytes = renderer.Render(f);
    dirty = false;
    last_frame = now;
    if (bytes.empty()) return;
    if (auto st = WriteAll(opts.output_fd, bytes); !st) fail(st.error());
  }

  void drain() {
    for (Msg& m : inbox->Take()) pending.push_back(std::move(m));
    while (!pending.empty() && !quit) {
      Msg m = std::move(pending.front());
      pending.pop_front();
      handle(m);
    }
  }

  void loop() {
    while (true) {
      drain();
      if (quit) return;
      auto now = SteadyClock::now();
      if (dirty && FrameDue(last_frame, now, opts.fps)) render(now);
      if (quit) return;

      std::optional<SteadyClock::time_point> wake;
      auto earliest = [&](SteadyClock::time_point t) {
        if (!wake || t < *wake) wake = t;
      };
      for (const Timer& t : timers) earliest(t.at);
      if (decoder.Pending()) earliest(esc_deadline);
      if (dirty) earliest(NextFrameAt(last_frame, opts.fps));
      int timeout = -1;
      if (wake) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
      }

      struct pollfd fds[3];
      nfds_t nfds = 0;
      fds[nfds++] = {sig_pipe[0], POLLIN, 0};
      fds[nfds++] = {wake_pipe[0], POLLIN, 0};
      if (input_open) fds[nfds++] = {opts.input_fd, POLLIN, 0};
      int r = poll(fds, nfds, timeout);
      if (r < 0 && errno != EINTR) {
        fail(base::ErrnoError("poll", errno));
        return;
      }
      if (r > 0) {
        if (fds[0].revents & POLLIN) {
          unsigned char sigs[64];
          ssize_t n;
          while ((n = read(sig_pipe[0], sigs, sizeof sigs)) > 0) {
            for (ssize_t i = 0; i < n; ++i) onSignal(sigs[i]);
          }
        }
        if (fds[1].revents & POLLIN) {
          char junk[256];
          while (read(wake_pipe[0], junk, sizeof junk) > 0) {
          }
        }
        if (input_open && nfds == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) readInput();
        if (quit) return;
      }

      now = SteadyClock::now();
      if (decoder.Pending() && now >= esc_deadline) {
        std::vector<Msg> msgs;
        decoder.Flush(msgs);
        for (Msg& m : msgs) pending.push_back(std::move(m));
      }
      if (!timers.empty()) {
        std::vector<Timer> due;
        auto it =
            std::stable_partition(timers.begin(), timers.end(), [&](const Timer& t) { return t.at > now; });
        due.assign(std::make_move_iterator(it), std::make_move_iterator(timers.end()));
        timers.erase(it, timers.end());
        std::sort(due.begin(), due.end(),
                  [](const Timer& a, const Timer& b) { return a.at != b.at ? a.at < b.at : a.seq < b.seq; });
        for (Timer& t : due) {
          auto wall = std::chrono::system_clock::now();
          pending.push_back(t.fn ? t.fn(wall) : Msg(TickMsg{wall}));
        }
      }
    }
  }

  base::Status run() {
    if (g_running.exchange(true)) return base::Fail("another program is running");
    struct Cleanup {
      Impl* impl;
      ~Cleanup() { impl->shutdown(); }
    } cleanup{this};

    if (!MakePipe(wake_pipe) || !MakePipe(sig_pipe)) return base::Fail(base::ErrnoError("pipe", errno));
    {
      std::lock_guard lk(inbox->mu);
      inbox->wake_fd = wake_pipe[1];
    }
    auto [c, cf] = opts.context.WithCancel();
    ctx = c;
    cancel = cf;
    // Cancelling the caller's context quits, as the quit command does.
    base::DoneRegistration parent_done = opts.context.OnDone([inbox = inbox] { inbox->Post(QuitMsg{}); });

    installSignals();
    PL_RETURN_IF_ERROR(takeTerminal());
    size = currentSize();
    renderer = Renderer(size.width, size.height);
    pending.push_back(size);  // the first message: the model sizes itself on it
    runCmd(model.Init());
    loop();
    if (!killed_by && !failure && dirty) render(SteadyClock::now());

    parent_done.Release();
    if (failure) return base::Fail(*failure);
    if (killed_by != 0) {
      return base::Fail(base::Error::Wrap(fmt::format("{}: signal {}", ErrProgramKilled.Message(), killed_by),
                                          ErrProgramKilled));
    }
    return base::Ok();
  }
};

Program::Program(Model& model, ProgramOptions opts) : impl_(std::make_unique<Impl>(model, std::move(opts))) {}
Program::~Program() = default;

base::Status Program::Run() { return impl_->run(); }

void Program::Send(Msg msg) { impl_->inbox->Post(std::move(msg)); }

int Program::KilledBy() const { return impl_->killed_by; }

}  // namespace penlark::tui
