// The program: runs one Model on the calling thread. It takes the terminal (raw mode, the
// alternate screen, mouse, bracketed paste, the kitty keyboard protocol), turns input into
// messages, passes each message to Update, runs the commands Update returns, and draws View
// through the renderer. The terminal is given back on every way out: a normal quit, an
// exception from the model, a termination signal, and a crash signal (restored, then the
// signal is raised again with its default action).
//
// One event loop: a single poll() over the terminal input, a self-pipe for signals and a wake
// pipe for messages from command tasks, with the nearest timer (ticks, the lone-ESC timeout,
// the next allowed frame) as its timeout. Nothing runs while nothing happens.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tui/cmd.h"
#include "tui/message.h"
#include "tui/renderer.h"

namespace penlark::tui {

class Model {
 public:
  virtual ~Model() = default;
  // The commands to run at start-up.
  virtual Cmd Init() { return {}; }
  // Handles one message; returns the commands it asks for.
  virtual Cmd Update(const Msg& msg) = 0;
  // The screen: text (with ANSI styling) and where the cursor goes, if anywhere.
  virtual Frame View() = 0;
};

enum class MouseMode { None, CellMotion, AllMotion };

struct ProgramOptions {
  int InputFd = 0;
  int OutputFd = 1;
  bool AltScreen = true;                    // without it the view still covers the whole screen, from the top
  MouseMode Mouse = MouseMode::CellMotion;  // clicks, wheel and drags
  bool BracketedPaste = true;
  bool KittyKeyboard = true;
  bool ReportFocus = false;
  int Fps = 60;               // redraws are coalesced to at most this many per second
  std::string CursorColor;    // set with OSC 12 at start ("#rrggbb"), reset on exit; empty: untouched
  bool HandleSignals = true;  // SIGWINCH, SIGINT/SIGTERM/SIGHUP and crash signals
  // The size to report when the output is not a terminal.
  WindowSizeMsg FallbackSize{80, 24};
  // Cancelling this context ends the program as a quit does; command contexts derive from it.
  base::Context Context;
};

// The program ended because of a termination signal (SIGINT, SIGTERM, SIGHUP, or the terminal
// hanging up); Program::KilledBy tells which.
extern const base::Error ErrProgramKilled;

class Program {
 public:
  explicit Program(Model& model, ProgramOptions opts = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until the model quits (Ok), a termination signal arrives (ErrProgramKilled), or the
  // terminal fails. An exception thrown by the model propagates after the terminal is restored.
  // Only one program runs at a time in a process.
  base::Status Run();

  // Command tasks are detached, never joined: quitting must not wait for a command that
  // blocks. Run cancels their context and returns at once; a task that is still running then
  // goes on after Run has returned and after the Program is destroyed, and touches only what it
  // co-owns: its command (the function and what it captured), its context (cancelled), and the
  // program's inbox, which it shares and which is closed by then, so whatever it returns is
  // dropped. Nested batch and sequence steps run on tasks that their own task joins. Such a
  // task ends when its function returns, or with the process.

  // Waits, at most limit, until every command task this program started has returned and
  // dropped its command (the function and what it captured); whether they all have. After Run,
  // a caller that is about to destroy what commands may share (or to end the process) waits
  // here, bounded, so a command that honours its cancelled context never outlives it.
  bool WaitCommands(std::chrono::milliseconds limit);

  // Sends a message into the loop from any thread (dropped once the program has ended).
  void Send(Msg msg);
  // Asks the program to quit, from any thread.
  void Quit() { Send(QuitMsg{}); }

  // The signal that ended Run, or 0. A caller that wants the conventional end may re-raise it
  // with its default action once it has cleaned up.
  int KilledBy() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace penlark::tui
