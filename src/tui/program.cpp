#include "tui/program.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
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
  std::mutex Mu;
  std::deque<Msg> Queue;
  int WakeFd = -1;  // write end of the loop's wake pipe
  bool Closed = false;
  int Tasks = 0;  // command tasks whose command is still held
  std::condition_variable TasksEnded;

  void TaskStarted() {
    std::lock_guard lk(Mu);
    ++Tasks;
  }
  void TaskEnded() {
    std::lock_guard lk(Mu);
    if (--Tasks == 0) TasksEnded.notify_all();
  }

  void Post(Msg m) {
    std::lock_guard lk(Mu);
    if (Closed) return;
    Queue.push_back(std::move(m));
    if (WakeFd >= 0) {
      // Non-blocking: when the pipe is full the loop is awake already.
      char c = 1;
      [[maybe_unused]] ssize_t n = write(WakeFd, &c, 1);
    }
  }
  std::deque<Msg> Take() {
    std::lock_guard lk(Mu);
    std::deque<Msg> out;
    out.swap(Queue);
    return out;
  }
  void Close() {
    std::lock_guard lk(Mu);
    Closed = true;
    Queue.clear();
    WakeFd = -1;
  }
};

// Runs a command to completion on the calling (worker) thread, posting its messages.
void RunTask(const std::shared_ptr<Inbox>& inbox, const base::Context& ctx, const Cmd& cmd) {
  const Cmd::Node* n = cmd.node();
  if (n == nullptr) return;
  switch (n->Kind) {
    case Cmd::CmdKind::Func: {
      Msg m = n->Func(ctx);
      if (m) inbox->Post(std::move(m));
      break;
    }
    case Cmd::CmdKind::Message:
      inbox->Post(n->Msg);
      break;
    case Cmd::CmdKind::Tick:
      if (base::Sleep(ctx, std::chrono::duration_cast<base::Duration>(n->Delay))) {
        auto now = std::chrono::system_clock::now();
        inbox->Post(n->OnTick ? n->OnTick(now) : Msg(TickMsg{now}));
      }
      break;
    case Cmd::CmdKind::Batch: {
      std::vector<std::thread> threads;
      for (const Cmd& c : n->Children) threads.emplace_back([&inbox, &ctx, c] { RunTask(inbox, ctx, c); });
      for (std::thread& t : threads) t.join();
      break;
    }
    case Cmd::CmdKind::Sequence:
      for (const Cmd& c : n->Children) {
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
  tui::Model& Model;
  ProgramOptions Opts;
  std::shared_ptr<tui::Inbox> Inbox = std::make_shared<tui::Inbox>();

  int WakePipe[2] = {-1, -1};
  int SigPipe[2] = {-1, -1};
  struct sigaction OldActions[std::size(kForwardedSignals) + std::size(kCrashSignals)]{};
  bool SignalsInstalled = false;

  RawMode Raw;
  bool TerminalTaken = false;
  tui::Renderer Renderer{80, 24};
  InputDecoder Decoder;
  SteadyClock::time_point EscDeadline{};
  bool InputOpen = true;

  std::deque<Msg> Pending;
  struct Timer {
    SteadyClock::time_point At;
    uint64_t Seq;
    std::function<Msg(std::chrono::system_clock::time_point)> Fn;
  };
  std::vector<Timer> Timers;
  uint64_t TimerSeq = 0;

  base::Context Ctx;
  base::CancelFunc Cancel;
  bool Quit = false;
  int KilledBy = 0;
  std::optional<base::Error> Failure;
  bool Dirty = true;
  // Until the first pass of the loop is over, commands that need a thread wait here: the first
  // frame goes out without waiting for their threads to start.
  bool HoldTasks = false;
  std::vector<Cmd> HeldTasks;
  SteadyClock::time_point LastFrame{};
  WindowSizeMsg Size;

  Impl(tui::Model& m, ProgramOptions o) : Model(m), Opts(std::move(o)) {}

  std::string enterSeq() const {
    std::string s;
    if (Opts.AltScreen) s += seq::kAltScreenOn;
    s += seq::kAutoWrapOff;  // an over-wide line never scrolls the screen
    s += seq::kCursorHide;
    if (Opts.Mouse == MouseMode::CellMotion) s += seq::kMouseCellMotionOn;
    if (Opts.Mouse == MouseMode::AllMotion) s += seq::kMouseAllMotionOn;
    if (Opts.BracketedPaste) s += seq::kPasteOn;
    if (Opts.ReportFocus) s += seq::kFocusOn;
    if (Opts.KittyKeyboard) s += seq::kKittyPush;
    if (!Opts.CursorColor.empty()) s += CursorColorSeq(Opts.CursorColor);
    return s;
  }

  std::string leaveSeq() const {
    std::string s;
    if (Opts.KittyKeyboard) s += seq::kKittyPop;
    if (Opts.ReportFocus) s += seq::kFocusOff;
    if (Opts.BracketedPaste) s += seq::kPasteOff;
    if (Opts.Mouse != MouseMode::None) s += seq::kMouseOff;
    // The cursor's colour and shape back to the terminal's defaults (set by the option or by
    // the frames' cursors).
    s += seq::kCursorColorReset;
    s += seq::kCursorShapeReset;
    s += seq::kResetStyle;
    s += seq::kAutoWrapOn;
    s += seq::kCursorShow;
    if (Opts.AltScreen) s += seq::kAltScreenOff;
    return s;
  }

  base::Status takeTerminal() {
    if (IsTerminal(Opts.InputFd)) {
      PL_ASSIGN_OR_RETURN(Raw, RawMode::Enter(Opts.InputFd));
    }
    std::string leave = leaveSeq();
    g_crash_armed = false;
    g_out_fd = Opts.OutputFd;
    g_term_fd = Raw.Active() ? Raw.Fd() : -1;
    if (Raw.Active()) g_saved_termios = Raw.Saved();
    g_leave_len = std::min(leave.size(), sizeof g_leave_seq);
    std::copy_n(leave.data(), g_leave_len, g_leave_seq);
    g_crash_armed = true;
    TerminalTaken = true;
    return WriteAll(Opts.OutputFd, enterSeq());
  }

  void releaseTerminal() {
    if (!TerminalTaken) return;
    g_crash_armed = false;
    TerminalTaken = false;
    [[maybe_unused]] auto st = WriteAll(Opts.OutputFd, leaveSeq());
    Raw.Restore();
  }

  void installSignals() {
    if (!Opts.HandleSignals) return;
    g_signal_fd = SigPipe[1];
    size_t i = 0;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = OnSignal;
    for (int s : kForwardedSignals) sigaction(s, &sa, &OldActions[i++]);
    sa.sa_handler = OnCrash;
    for (int s : kCrashSignals) sigaction(s, &sa, &OldActions[i++]);
    SignalsInstalled = true;
  }

  void uninstallSignals() {
    if (!SignalsInstalled) return;
    size_t i = 0;
    for (int s : kForwardedSignals) sigaction(s, &OldActions[i++], nullptr);
    for (int s : kCrashSignals) sigaction(s, &OldActions[i++], nullptr);
    g_signal_fd = -1;
    SignalsInstalled = false;
  }

  // Every way out of Run comes through here, exceptions included.
  void shutdown() {
    releaseTerminal();
    uninstallSignals();
    Inbox->Close();
    if (Cancel) Cancel();
    for (int* p : {WakePipe, SigPipe}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) close(p[i]);
        p[i] = -1;
      }
    }
    g_running = false;
  }

  WindowSizeMsg currentSize() const {
    if (auto s = TerminalSize(Opts.OutputFd)) return *s;
    if (auto s = TerminalSize(Opts.InputFd)) return *s;
    return Opts.FallbackSize;
  }

  // Starts a command. Function commands run on a task of their own; the task is detached, not
  // joined: a command may block indefinitely (waiting on an event queue), and quitting must not
  // wait for it. Its context is cancelled when the program ends, and it reaches the program only
  // through the shared inbox, which is closed by then. The task captures copies only (the
  // inbox, the context and the command), never this Impl.
  void runCmd(const Cmd& cmd) {
    const Cmd::Node* n = cmd.node();
    if (n == nullptr) return;
    switch (n->Kind) {
      case Cmd::CmdKind::Message:
        Pending.push_back(n->Msg);
        break;
      case Cmd::CmdKind::Batch:
        for (const Cmd& c : n->Children) runCmd(c);
        break;
      case Cmd::CmdKind::Tick:
        Timers.push_back(Timer{SteadyClock::now() + n->Delay, TimerSeq++, n->OnTick});
        break;
      case Cmd::CmdKind::Func:
      case Cmd::CmdKind::Sequence:
        if (HoldTasks) {
          HeldTasks.push_back(cmd);
          break;
        }
        Inbox->TaskStarted();
        try {
          std::thread([inbox = Inbox, ctx = Ctx, task = cmd]() mutable {
            RunTask(inbox, ctx, task);
            // What the command captured goes before the task counts as ended, so a caller of
            // WaitCommands knows that nothing the task held is still alive on it.
            task = Cmd();
            inbox->TaskEnded();
          }).detach();
        } catch (...) {
          Inbox->TaskEnded();
          throw;
        }
        break;
    }
  }

  void handle(const Msg& m) {
    if (m.Is<QuitMsg>()) {
      Quit = true;
      return;
    }
    if (m.Is<ClearScreenMsg>()) {
      Renderer.Repaint();
      Dirty = true;
      return;
    }
    if (const auto* c = m.As<SetClipboardMsg>()) {
      if (auto st = WriteAll(Opts.OutputFd, ClipboardSeq(c->Text)); !st) fail(st.error());
      return;
    }
    if (const auto* e = m.As<ExecMsg>()) {
      exec(*e);
      return;
    }
    if (const auto* w = m.As<WindowSizeMsg>()) {
      Size = *w;
      Renderer.Resize(w->Width, w->Height);
    }
    Cmd cmd = Model.Update(m);
    Dirty = true;
    runCmd(cmd);
  }

  void fail(base::Error e) {
    if (!Failure) Failure = std::move(e);
    Quit = true;
  }

  void exec(const ExecMsg& e) {
    releaseTerminal();
    g_in_exec = true;
    base::Status st;
    base::ProcessOptions po;
    po.Argv = e.Command.Argv;
    po.Dir = e.Command.Dir;
    po.PipeStdout = false;
    po.PipeStderr = false;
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
    Renderer.Repaint();
    Dirty = true;
    if (WindowSizeMsg now = currentSize(); now != Size) Pending.push_back(now);
    if (e.Done) {
      if (Msg m = e.Done(st)) Pending.push_back(std::move(m));
    }
  }

  void onSignal(int sig) {
    if (sig == SIGWINCH) {
      Pending.push_back(currentSize());  // every resize signal gives the model a size message
      return;
    }
    KilledBy = sig;
    Quit = true;
  }

  void readInput() {
    char buf[65536];
    ssize_t n = read(Opts.InputFd, buf, sizeof buf);
    if (n > 0) {
      std::vector<Msg> msgs;
      Decoder.Feed(std::string_view(buf, static_cast<size_t>(n)), msgs);
      for (Msg& m : msgs) Pending.push_back(std::move(m));
      if (Decoder.Pending()) {
        EscDeadline = SteadyClock::now() + std::chrono::milliseconds(InputDecoder::kEscTimeoutMs);
      }
      return;
    }
    const int err = n < 0 ? errno : 0;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) return;
    InputOpen = false;
    if (err != 0 && err != EIO) {
      fail(base::ErrnoError("read terminal", err));
      return;
    }
    // End of input, or EIO: the terminal hung up and nobody is left to quit, so this ends the
    // program as SIGHUP does. Input from a pipe (a script, a test) simply has no more to say.
    if (IsTerminal(Opts.InputFd) || err == EIO) onSignal(SIGHUP);
  }

  void render(SteadyClock::time_point now) {
    Frame f = Model.View();
    std::string bytes = Renderer.Render(f);
    Dirty = false;
    LastFrame = now;
    if (bytes.empty()) return;
    if (auto st = WriteAll(Opts.OutputFd, bytes); !st) fail(st.error());
  }

  void drain() {
    for (Msg& m : Inbox->Take()) Pending.push_back(std::move(m));
    while (!Pending.empty() && !Quit) {
      Msg m = std::move(Pending.front());
      Pending.pop_front();
      handle(m);
    }
  }

  void loop() {
    while (true) {
      drain();
      if (Quit) return;
      auto now = SteadyClock::now();
      if (Dirty && FrameDue(LastFrame, now, Opts.Fps)) render(now);
      if (Quit) return;
      if (HoldTasks) {
        HoldTasks = false;
        for (const Cmd& c : std::exchange(HeldTasks, {})) runCmd(c);
      }

      std::optional<SteadyClock::time_point> wake;
      auto earliest = [&](SteadyClock::time_point t) {
        if (!wake || t < *wake) wake = t;
      };
      for (const Timer& t : Timers) earliest(t.At);
      if (Decoder.Pending()) earliest(EscDeadline);
      if (Dirty) earliest(NextFrameAt(LastFrame, Opts.Fps));
      int timeout = -1;
      if (wake) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
      }

      struct pollfd fds[3];
      nfds_t nfds = 0;
      fds[nfds++] = {SigPipe[0], POLLIN, 0};
      fds[nfds++] = {WakePipe[0], POLLIN, 0};
      if (InputOpen) fds[nfds++] = {Opts.InputFd, POLLIN, 0};
      int r = poll(fds, nfds, timeout);
      if (r < 0 && errno != EINTR) {
        fail(base::ErrnoError("poll", errno));
        return;
      }
      if (r > 0) {
        if (fds[0].revents & POLLIN) {
          unsigned char sigs[64];
          ssize_t n;
          while ((n = read(SigPipe[0], sigs, sizeof sigs)) > 0) {
            for (ssize_t i = 0; i < n; ++i) onSignal(sigs[i]);
          }
        }
        if (fds[1].revents & POLLIN) {
          char junk[256];
          while (read(WakePipe[0], junk, sizeof junk) > 0) {
          }
        }
        if (InputOpen && nfds == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) readInput();
        if (Quit) return;
      }

      now = SteadyClock::now();
      if (Decoder.Pending() && now >= EscDeadline) {
        std::vector<Msg> msgs;
        Decoder.Flush(msgs);
        for (Msg& m : msgs) Pending.push_back(std::move(m));
      }
      if (!Timers.empty()) {
        std::vector<Timer> due;
        auto it =
            std::stable_partition(Timers.begin(), Timers.end(), [&](const Timer& t) { return t.At > now; });
        due.assign(std::make_move_iterator(it), std::make_move_iterator(Timers.end()));
        Timers.erase(it, Timers.end());
        std::sort(due.begin(), due.end(),
                  [](const Timer& a, const Timer& b) { return a.At != b.At ? a.At < b.At : a.Seq < b.Seq; });
        for (Timer& t : due) {
          auto wall = std::chrono::system_clock::now();
          Pending.push_back(t.Fn ? t.Fn(wall) : Msg(TickMsg{wall}));
        }
      }
    }
  }

  base::Status run() {
    if (g_running.exchange(true)) return base::Fail("another program is running");
    struct Cleanup {
      penlark::tui::Program::Impl* Impl;
      ~Cleanup() { Impl->shutdown(); }
    } cleanup{this};

    if (!MakePipe(WakePipe) || !MakePipe(SigPipe)) return base::Fail(base::ErrnoError("pipe", errno));
    {
      std::lock_guard lk(Inbox->Mu);
      Inbox->WakeFd = WakePipe[1];
    }
    auto [c, cf] = Opts.Context.WithCancel();
    Ctx = c;
    Cancel = cf;
    // Cancelling the caller's context quits, as the quit command does.
    base::DoneRegistration parent_done = Opts.Context.OnDone([inbox = Inbox] { inbox->Post(QuitMsg{}); });

    installSignals();
    PL_RETURN_IF_ERROR(takeTerminal());
    Size = currentSize();
    Renderer = tui::Renderer(Size.Width, Size.Height);
    Pending.push_back(Size);  // the first message: the model sizes itself on it
    HoldTasks = true;
    runCmd(Model.Init());
    loop();
    if (!KilledBy && !Failure && Dirty) render(SteadyClock::now());

    parent_done.Release();
    if (Failure) return base::Fail(*Failure);
    if (KilledBy != 0) {
      return base::Fail(base::Error::Wrap(fmt::format("{}: signal {}", ErrProgramKilled.Message(), KilledBy),
                                          ErrProgramKilled));
    }
    return base::Ok();
  }
};

Program::Program(Model& model, ProgramOptions opts) : impl_(std::make_unique<Impl>(model, std::move(opts))) {}
Program::~Program() = default;

base::Status Program::Run() { return impl_->run(); }

void Program::Send(Msg msg) { impl_->Inbox->Post(std::move(msg)); }

bool Program::WaitCommands(std::chrono::milliseconds limit) {
  std::shared_ptr<tui::Inbox> inbox = impl_->Inbox;
  std::unique_lock lk(inbox->Mu);
  return inbox->TasksEnded.wait_for(lk, limit, [&] { return inbox->Tasks == 0; });
}

int Program::KilledBy() const { return impl_->KilledBy; }

}  // namespace penlark::tui
