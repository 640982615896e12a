// Commands: work the program runs for the model outside Update. A function command runs on a
// worker task and yields one message; a few built-in commands (quit, tick, clear screen,
// clipboard write, running an external program) are carried out by the program itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tui/message.h"

namespace penlark::tui {

class Cmd {
 public:
  // The work of a function command. It runs on its own worker task and may block (even
  // indefinitely); ctx is cancelled when the program quits. The returned message (which may
  // be empty) is delivered to Update.
  //
  // The task is not joined when the program ends (see Program::Run), so the function may still
  // run after the program and its model are gone: it must touch only what it co-owns, that is
  // what it captured by value or by shared ownership, and its ctx. Capturing the model, the
  // program or a caller's locals by reference is safe only for what outlives every task.
  using Func = std::function<Msg(const base::Context& ctx)>;

  Cmd() = default;        // no command
  Cmd(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): no command
  Cmd(Func f);            // NOLINT(google-explicit-constructor)
  template <class F, class = std::enable_if_t<std::is_invocable_r_v<Msg, F, const base::Context&> &&
                                              !std::is_same_v<std::decay_t<F>, Cmd> &&
                                              !std::is_same_v<std::decay_t<F>, Func>>>
  Cmd(F f) : Cmd(Func(std::move(f))) {}  // NOLINT(google-explicit-constructor)

  // A command that yields msg without running any work.
  static Cmd Message(Msg msg);

  explicit operator bool() const { return node_ != nullptr; }

  // Internal representation, read by the program.
  enum class CmdKind { Func, Message, Batch, Sequence, Tick };
  struct Node {
    CmdKind Kind = CmdKind::Func;
    Cmd::Func Func;
    tui::Msg Msg;
    std::vector<Cmd> Children;
    std::chrono::steady_clock::duration Delay{};
    std::function<tui::Msg(std::chrono::system_clock::time_point)> OnTick;
  };
  const Node* node() const { return node_.get(); }

 private:
  explicit Cmd(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  friend Cmd Batch(std::vector<Cmd> cmds);
  friend Cmd Sequence(std::vector<Cmd> cmds);
  friend Cmd Tick(std::chrono::steady_clock::duration d,
                  std::function<Msg(std::chrono::system_clock::time_point)> fn);
  std::shared_ptr<const Node> node_;
};

// Runs the commands concurrently. Nested batches are flattened and empty commands dropped;
// no command left gives an empty Cmd, one gives that command itself.
Cmd Batch(std::vector<Cmd> cmds);

// Runs the commands one after another: each one's messages are delivered before the next
// starts. Empty commands are dropped; none left gives an empty Cmd, one gives itself.
Cmd Sequence(std::vector<Cmd> cmds);

// After d has passed, delivers fn(the time then). Timers are served by the program's event
// loop (no thread per tick).
Cmd Tick(std::chrono::steady_clock::duration d, std::function<Msg(std::chrono::system_clock::time_point)> fn);

// Ends the program after the current update.
Cmd Quit();

// Clears the screen and repaints the whole view on the next frame.
Cmd ClearScreen();

// Writes text to the system clipboard through the terminal (OSC 52).
Cmd SetClipboard(std::string text);

// An external program that takes over the terminal.
struct ExecCommand {
  std::vector<std::string> Argv;  // argv[0] is looked up in PATH when it has no slash
  std::string Dir;                // working directory; empty = inherit
};

// Runs an external program in the terminal: the program leaves the alternate screen, turns off
// mouse, paste and keyboard-protocol modes, restores cooked mode and pauses its input reader;
// runs the child with the terminal as its standard streams; then takes the terminal back and
// repaints everything. done receives Ok, the start failure, or an error for a non-zero exit
// ("exit status N"), and its message is delivered to Update (done may be empty).
Cmd ExecProcess(ExecCommand command, std::function<Msg(base::Status)> done);

// Internal messages the built-in commands yield; the program handles them itself.
struct ClearScreenMsg {};
struct SetClipboardMsg {
  std::string Text;
};
struct ExecMsg {
  ExecCommand Command;
  std::function<Msg(base::Status)> Done;
};

}  // namespace penlark::tui
