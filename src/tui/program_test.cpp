#include "tui/program.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <thread>

#include "tests/support/headless_terminal.h"
#include "tui/terminal.h"

namespace penlark::tui {
namespace {

using namespace std::chrono_literals;
using testsupport::HeadlessTerminal;

// Generous bound for waiting on something that should happen promptly; a wait that runs out
// is a failure, never a measurement.
constexpr auto kPatience = 20s;

struct AppMsg {
  int N = 0;
};

// A model whose Update is given by the test. It records a description of every message and
// draws the last few of them.
class TestModel : public Model {
 public:
  std::function<Cmd(TestModel&, const Msg&)> OnUpdate;
  std::function<Cmd()> OnInit;

  Cmd Init() override { return OnInit ? OnInit() : Cmd(); }
  Cmd Update(const Msg& m) override {
    std::string d = Describe(m);
    {
      std::lock_guard lk(Mu);
      Entries.push_back(d);
      if (const auto* w = m.As<WindowSizeMsg>()) Size = *w;
    }
    Cv.notify_all();
    return OnUpdate ? OnUpdate(*this, m) : Cmd();
  }
  Frame View() override {
    std::lock_guard lk(Mu);
    std::string v = "size " + std::to_string(Size.Width) + "x" + std::to_string(Size.Height);
    for (size_t i = Entries.size() > 5 ? Entries.size() - 5 : 0; i < Entries.size(); ++i)
      v += "\n" + Entries[i];
    return Frame(v, Cursor{2, 0});
  }

  static std::string Describe(const Msg& m) {
    if (const auto* k = m.As<KeyMsg>()) return "key " + k->String();
    if (const auto* w = m.As<WindowSizeMsg>()) {
      return "size " + std::to_string(w->Width) + "x" + std::to_string(w->Height);
    }
    if (const auto* a = m.As<AppMsg>()) return "app " + std::to_string(a->N);
    if (const auto* mm = m.As<MouseMsg>()) {
      return "mouse " + mm->String() + " " + std::to_string(mm->X) + "," + std::to_string(mm->Y);
    }
    if (const auto* p = m.As<PasteMsg>()) return "paste " + p->Text;
    if (const auto* s = m.As<std::string>()) return *s;
    return "other";
  }

  std::vector<std::string> Log() {
    std::lock_guard lk(Mu);
    return Entries;
  }
  bool WaitForLog(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lk(Mu);
    return Cv.wait_for(lk, kPatience, [&] { return pred(Entries); });
  }
  bool WaitForEntry(const std::string& entry) {
    return WaitForLog([&](const auto& l) { return std::find(l.begin(), l.end(), entry) != l.end(); });
  }

  std::mutex Mu;
  std::condition_variable Cv;
  std::vector<std::string> Entries;
  WindowSizeMsg Size;
};

// A program on a pseudo-terminal: the test plays the terminal on the master side, feeding
// everything the program writes into a headless terminal.
class PtyHarness {
 public:
  PtyHarness(int cols, int rows) : term_(cols, rows) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) std::abort();
    tcgetattr(slave_, &original_);
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        term_.Write(std::string_view(buf, static_cast<size_t>(n)));
        raw_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~PtyHarness() {
    if (program_ && runner_.joinable()) program_->Quit();  // a test that stopped early
    if (runner_.joinable()) runner_.join();
    close(slave_);
    if (reader_.joinable()) reader_.join();
    close(master_);
  }

  ProgramOptions Options() {
    ProgramOptions o;
    o.InputFd = slave_;
    o.OutputFd = slave_;
    return o;
  }

  // Runs the program on its own thread; Result() waits for its end.
  void Start(Model& model, ProgramOptions opts) {
    program_ = std::make_unique<Program>(model, std::move(opts));
    runner_ = std::thread([this] {
      try {
        result_.set_value(program_->Run());
      } catch (...) {
        result_.set_exception(std::current_exception());
      }
    });
  }
  Program& program() { return *program_; }
  std::future<base::Status> Result() { return result_.get_future(); }
  void Join() {
    runner_.join();
    program_.reset();
  }

  void Type(std::string_view bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  bool WaitForScreen(const std::function<bool(const HeadlessTerminal&)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return pred(term_); });
  }
  bool WaitForScreenText(std::string_view text) {
    return WaitForScreen(
        [&](const HeadlessTerminal& t) { return t.Screen().find(text) != std::string::npos; });
  }
  template <class F>
  auto WithTerm(F f) {
    std::lock_guard lk(mu_);
    return f(term_);
  }
  void Resize(int cols, int rows) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &ws);
    std::lock_guard lk(mu_);
    term_.Resize(cols, rows);
  }
  // Waits until the bytes written so far satisfy pred.
  bool WaitForOutput(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return pred(raw_); });
  }
  bool CookedAgain() {
    struct termios now {};
    tcgetattr(slave_, &now);
    return (now.c_lflag & ICANON) && (now.c_lflag & ECHO) && now.c_lflag == original_.c_lflag &&
           now.c_iflag == original_.c_iflag && now.c_oflag == original_.c_oflag;
  }
  bool RawMode() {
    struct termios now {};
    tcgetattr(slave_, &now);
    return !(now.c_lflag & ICANON) && !(now.c_lflag & ECHO);
  }
  int slave() const { return slave_; }
  int master() const { return master_; }

 private:
  int master_ = -1, slave_ = -1;
  struct termios original_ {};
  std::mutex mu_;
  std::condition_variable cv_;
  HeadlessTerminal term_;
  std::string raw_;
  std::thread reader_;
  std::unique_ptr<Program> program_;
  std::thread runner_;
  std::promise<base::Status> result_;
};

Cmd QuitOnQ(TestModel&, const Msg& m) {
  if (const auto* k = m.As<KeyMsg>(); k && k->String() == "q") return Quit();
  return {};
}

// The view the model draws for its current log, as the screen shows it.
std::string ScreenOf(TestModel& model) { return model.View().Content; }

TEST(ProgramTest, SizeFirstThenInputAndScreenFollowsTheView) {
  PtyHarness h(60, 12);
  TestModel model;
  model.OnUpdate = QuitOnQ;
  h.Start(model, h.Options());
  auto result = h.Result();
  ASSERT_TRUE(h.WaitForScreenText("size 60x12"));
  EXPECT_TRUE(h.WithTerm([](const HeadlessTerminal& t) { return t.AltScreen() && t.MouseMode() == 2; }));
  EXPECT_TRUE(h.RawMode());

  h.Type("a\r\x1b[13;2u\x1b[<0;5;3M");
  h.Type("\x1b[200~pasted\ntext\x1b[201~");
  ASSERT_TRUE(model.WaitForEntry("paste pasted\ntext"));
  std::vector<std::string> log = model.Log();
  const std::vector<std::string> want = {
      "size 60x12", "key a", "key enter", "key shift+enter", "mouse left press 4,2", "paste pasted\ntext"};
  EXPECT_EQ(log, want);
  // The screen shows the last view, and the cursor sits where the view put it.
  ASSERT_TRUE(h.WaitForScreen([&](const HeadlessTerminal& t) { return t.Screen() == ScreenOf(model); }));
  EXPECT_TRUE(h.WithTerm([](const HeadlessTerminal& t) {
    return t.CursorVisible() && t.CursorRow() == 0 && t.CursorCol() == 2;
  }));

  // A lone ESC becomes the esc key once the short wait for more bytes has passed.
  h.Type("\x1b");
  ASSERT_TRUE(model.WaitForEntry("key esc"));

  h.Type("q");
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get().has_value());
  h.Join();
  EXPECT_TRUE(h.CookedAgain());
  EXPECT_TRUE(h.WaitForScreen(
      [](const HeadlessTerminal& t) { return !t.AltScreen() && t.CursorVisible() && t.MouseMode() == 0; }));
}

TEST(ProgramTest, CommandsBatchesSequencesTicksAndSend) {
  PtyHarness h(40, 10);
  TestModel model;
  model.OnInit = [] {
    auto app = [](int n) { return [n](const base::Context&) -> Msg { return AppMsg{n}; }; };
    return Batch({
        Cmd(app(1)),
        Tick(5ms, [](auto) -> Msg { return AppMsg{2}; }),
        Sequence({
            Cmd([](const base::Context&) -> Msg {
              std::this_thread::sleep_for(10ms);  // the later step must still come after
              return AppMsg{3};
            }),
            Cmd(app(4)),
            Tick(1ms, [](auto) -> Msg { return AppMsg{5}; }),
        }),
        Cmd::Message(AppMsg{6}),
    });
  };
  model.OnUpdate = QuitOnQ;
  h.Start(model, h.Options());
  auto result = h.Result();
  h.program().Send(AppMsg{7});
  ASSERT_TRUE(model.WaitForLog([](const auto& l) {
    int seen = 0;
    for (const auto& e : l) seen += e.starts_with("app ");
    return seen == 7;
  }));
  std::vector<std::string> log = model.Log();
  auto pos = [&](const std::string& e) { return std::find(log.begin(), log.end(), e) - log.begin(); };
  EXPECT_EQ(log.front(), "size 40x10");
  EXPECT_LT(pos("app 3"), pos("app 4"));
  EXPECT_LT(pos("app 4"), pos("app 5"));
  h.Type("q");
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get().has_value());
  h.Join();
}

TEST(ProgramTest, QuittingWhileACommandBlocksReturnsAtOnce) {
  PtyHarness h(40, 10);
  TestModel model;
  auto release = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto saw_cancel = std::make_shared<std::promise<bool>>();
  model.OnInit = [&] {
    return Batch({
        // Blocks until the test lets it go, ignoring its context.
        Cmd([release, started, finished](const base::Context&) -> Msg {
          started->set_value();
          release->get_future().wait();
          finished->store(true);
          return AppMsg{99};  // posted after the program is gone: dropped
        }),
        // Waits for its context, which quitting cancels.
        Cmd([saw_cancel](const base::Context& ctx) -> Msg {
          saw_cancel->set_value(ctx.WaitFor(60s));
          return {};
        }),
    });
  };
  model.OnUpdate = QuitOnQ;
  h.Start(model, h.Options());
  auto result = h.Result();
  ASSERT_EQ(started->get_future().wait_for(kPatience), std::future_status::ready);
  h.Type("q");
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get().has_value());
  EXPECT_FALSE(finished->load());  // Run did not wait for it
  h.Join();                        // the program is destroyed while the command still runs
  EXPECT_TRUE(h.CookedAgain());
  auto cancelled = saw_cancel->get_future();
  ASSERT_EQ(cancelled.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
  release->set_value();
}

// After Run, WaitCommands reports whether every command task has ended and dropped what its
// command captured: a command that honours its cancelled context ends at once, one that ignores
// it holds the wait until it returns.
TEST(ProgramTest, WaitCommandsWaitsForTasksToDropTheirCommands) {
  PtyHarness h(40, 10);
  TestModel model;
  auto release = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::counting_semaphore<2>>(0);
  struct Held {
    explicit Held(std::shared_ptr<std::atomic<int>> d) : Dropped(std::move(d)) {}
    ~Held() { Dropped->fetch_add(1); }
    std::shared_ptr<std::atomic<int>> Dropped;
  };
  auto dropped = std::make_shared<std::atomic<int>>(0);
  model.OnInit = [&] {
    auto honours = std::make_shared<Held>(dropped);
    auto ignores = std::make_shared<Held>(dropped);
    return Batch({
        Cmd([honours, started](const base::Context& ctx) -> Msg {
          started->release();
          ctx.WaitFor(1h);
          return {};
        }),
        Sequence({Cmd([ignores, started, release](const base::Context&) -> Msg {
          started->release();
          release->get_future().wait();
          return AppMsg{7};
        })}),
    });
  };
  model.OnUpdate = QuitOnQ;
  h.Start(model, h.Options());
  auto result = h.Result();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(started->try_acquire_for(kPatience));
  h.Type("q");
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get().has_value());
  // The sequence's command cannot end before it is released.
  EXPECT_FALSE(h.program().WaitCommands(20ms));
  release->set_value();
  EXPECT_TRUE(h.program().WaitCommands(kPatience));
  EXPECT_EQ(dropped->load(), 2);  // both captures are gone once the wait says so
  EXPECT_TRUE(h.program().WaitCommands(0ms));
  h.Join();
}

TEST(ProgramTest, CommandsThatOutliveTheProgramTouchOnlyWhatTheyShare) {
  // Commands of every shape block until the program has ended and been destroyed, then finish:
  // they post messages, use their context and end their nested tasks. Under the address
  // sanitizer any use of the program's freed state from a task fails this test.
  PtyHarness h(40, 10);
  TestModel model;
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  auto started = std::make_shared<std::counting_semaphore<3>>(0);
  auto ran_after_quit = std::make_shared<std::atomic<bool>>(false);
  auto saw_cancel = std::make_shared<std::atomic<int>>(0);
  // Lives as long as some command's function does, that is until the last task has dropped it.
  auto all_ended = std::make_shared<std::promise<void>>();
  struct Guard {
    std::shared_ptr<std::promise<void>> Ended;
    ~Guard() { Ended->set_value(); }
  };
  model.OnInit = [&] {
    auto guard = std::make_shared<Guard>(all_ended);
    auto blocked = [guard, started, release](int n) {
      return Cmd([guard, started, release, n](const base::Context&) -> Msg {
        started->release();
        release.wait();
        return AppMsg{n};  // the program is gone by now: dropped
      });
    };
    return Batch({
        blocked(90),
        // A sequence whose first step is a batch of its own (tasks of the sequence's task) and
        // whose later step must not start once the program has ended.
        Sequence({
            Batch({blocked(91), Tick(1h, [](auto) -> Msg { return AppMsg{92}; })}),
            Cmd([guard, ran_after_quit](const base::Context&) -> Msg {
              ran_after_quit->store(true);
              return AppMsg{93};
            }),
        }),
        // Sees its context end with the program, then keeps using it afterwards.
        Cmd([guard, started, release, saw_cancel](const base::Context& ctx) -> Msg {
          started->release();
          if (ctx.WaitFor(1h)) saw_cancel->fetch_add(1);
          release.wait();
          auto reg = ctx.OnDone([saw_cancel] { saw_cancel->fetch_add(1); });  // done: runs at once
          if (ctx.Err() && ctx.Err()->Is(base::ErrCanceled)) saw_cancel->fetch_add(1);
          return AppMsg{94};
        }),
    });
  };
  model.OnUpdate = QuitOnQ;
  h.Start(model, h.Options());
  auto result = h.Result();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(started->try_acquire_for(kPatience));
  h.Type("q");
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get().has_value());
  h.Join();  // Run has returned and the program is destroyed; every command still blocks
  auto ended = all_ended->get_future();
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);

  release_promise.set_value();
  ASSERT_EQ(ended.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(saw_cancel->load(), 3);
  EXPECT_FALSE(ran_after_quit->load());
  for (const std::string& entry : model.Log()) EXPECT_FALSE(entry.starts_with("app ")) << entry;
}

TEST(ProgramTest, ResizeAndClearScreenRepaintEverything) {
  PtyHarness h(50, 10);
  TestModel model;
  model.OnUpdate = [](TestModel& m, const Msg& msg) -> Cmd {
    if (const auto* k = msg.As<KeyMsg>(); k && k->String() == "c") return ClearScreen();
    return QuitOnQ(m, msg);
  };
  h.Start(model, h.Options());
  auto result = h.Result();
  ASSERT_TRUE(h.WaitForScreenText("size 50x10"));

  h.Resize(30, 6);
  raise(SIGWINCH);
  ASSERT_TRUE(model.WaitForEntry("size 30x6"));
  EXPECT_TRUE(h.WaitForScreen([&](const HeadlessTerminal& t) { return t.Screen() == ScreenOf(model); }));

  // Something else scribbled on the screen; clear-screen brings the whole view back.
  h.WithTerm([](HeadlessTerminal& t) {
    t.Write("\x1b[3;1Hjunk junk junk\x1b[6;1Hmore junk");
    return 0;
  });
  h.Type("c");
  ASSERT_TRUE(model.WaitForEntry("key c"));
  EXPECT_TRUE(h.WaitForScreen([&](const HeadlessTerminal& t) { return t.Screen() == ScreenOf(model); }))
      << h.WithTerm([](const HeadlessTerminal& t) { return t.Screen(); });

  h.Type("q");
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  h.Join();
}

TEST(ProgramTest, TerminationSignalRestoresTheTerminal) {
  PtyHarness h(40, 10);
  TestModel model;
  h.Start(model, h.Options());
  auto result = h.Result();
  ASSERT_TRUE(h.WaitForScreenText("size 40x10"));
  raise(SIGTERM);
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  base::Status st = result.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrProgramKilled));
  EXPECT_EQ(h.program().KilledBy(), SIGTERM);
  h.Join();
  EXPECT_TRUE(h.CookedAgain());
  EXPECT_TRUE(h.WaitForScreen([](const HeadlessTerminal& t) { return !t.AltScreen() && t.CursorVisible(); }));
}

TEST(ProgramTest, ExceptionFromTheModelRestoresTheTerminal) {
  PtyHarness h(40, 10);
  TestModel model;
  model.OnUpdate = [](TestModel&, const Msg& m) -> Cmd {
    if (m.Is<KeyMsg>()) throw std::runtime_error("model failed");
    return {};
  };
  h.Start(model, h.Options());
  auto result = h.Result();
  ASSERT_TRUE(h.WaitForScreenText("size 40x10"));
  h.Type("x");
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_THROW((void)result.get(), std::runtime_error);
  h.Join();
  EXPECT_TRUE(h.CookedAgain());
  EXPECT_TRUE(h.WaitForScreen([](const HeadlessTerminal& t) { return !t.AltScreen() && t.CursorVisible(); }));
}

TEST(ProgramTest, CrashSignalRestoresTheTerminalThenKills) {
  PtyHarness h(40, 10);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TestModel model;
    model.OnUpdate = [](TestModel&, const Msg& m) -> Cmd {
      if (m.Is<KeyMsg>()) raise(SIGSEGV);
      return {};
    };
    ProgramOptions o = h.Options();
    Program p(model, o);
    [[maybe_unused]] auto st = p.Run();
    _exit(0);  // not reached
  }
  ASSERT_TRUE(h.WaitForScreenText("size 40x10"));
  h.Type("x");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_TRUE(h.CookedAgain());
  EXPECT_TRUE(h.WaitForScreen([](const HeadlessTerminal& t) { return !t.AltScreen() && t.CursorVisible(); }));
}

TEST(ProgramTest, ExternalProgramGetsACookedTerminalAndTheViewComesBack) {
  PtyHarness h(40, 10);
  char tmpl[] = "/tmp/tui-exec-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string tty = ttyname(h.slave());
  TestModel model;
  model.OnUpdate = [&](TestModel& m, const Msg& msg) -> Cmd {
    const auto* k = msg.As<KeyMsg>();
    if (k == nullptr) return {};
    auto report = [](base::Status st) -> Msg {
      return std::string(st ? "exec ok" : "exec failed: " + st.error().Message());
    };
    if (k->String() == "e") {
      // The child records the terminal's settings as it sees them.
      return ExecProcess({{"sh", "-c", "stty -a < " + tty + " > " + dir + "/stty.txt"}, ""}, report);
    }
    if (k->String() == "f") return ExecProcess({{"sh", "-c", "exit 3"}, ""}, report);
    if (k->String() == "g") return ExecProcess({{dir + "/no-such-program"}, ""}, report);
    return QuitOnQ(m, msg);
  };
  h.Start(model, h.Options());
  auto result = h.Result();
  ASSERT_TRUE(h.WaitForScreenText("size 40x10"));

  h.Type("e");
  ASSERT_TRUE(model.WaitForEntry("exec ok"));
  std::ifstream in(dir + "/stty.txt");
  std::stringstream stty;
  stty << in.rdbuf();
  EXPECT_NE(stty.str().find(" icanon"), std::string::npos) << stty.str();
  EXPECT_NE(stty.str().find(" echo "), std::string::npos) << stty.str();
  // The alternate screen was left for the child and taken again, then everything repainted.
  EXPECT_TRUE(h.WaitForOutput([](const std::string& raw) {
    size_t off = raw.find("\x1b[?1049l");
    return off != std::string::npos && raw.find("\x1b[?1049h", off) != std::string::npos;
  }));
  EXPECT_TRUE(h.WaitForScreen(
      [&](const HeadlessTerminal& t) { return t.AltScreen() && t.Screen() == ScreenOf(model); }));
  EXPECT_TRUE(h.RawMode());

  h.Type("f");
  ASSERT_TRUE(model.WaitForEntry("exec failed: exit status 3"));
  h.Type("g");
  ASSERT_TRUE(model.WaitForLog([](const auto& l) {
    return std::count_if(l.begin(), l.end(),
                         [](const std::string& e) { return e.starts_with("exec failed: "); }) == 2;
  }));

  h.Type("q");
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get().has_value());
  h.Join();
  std::system(("rm -rf " + dir).c_str());
}

TEST(ProgramTest, ParentContextEndsTheProgram) {
  PtyHarness h(40, 10);
  TestModel model;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  ProgramOptions o = h.Options();
  o.Context = ctx;
  h.Start(model, o);
  auto result = h.Result();
  ASSERT_TRUE(h.WaitForScreenText("size 40x10"));
  cancel();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get().has_value());
  h.Join();
  EXPECT_TRUE(h.CookedAgain());
}

}  // namespace
}  // namespace penlark::tui
