/*
 * Builds the immutable node trees behind Cmd. Each factory fills one Node and wraps it as
 * shared_ptr<const Node>, so copies of a Cmd share that node. Function and message commands are
 * leaves, Batch and Sequence hold children, and Tick holds a delay and a callback. The built-in
 * commands are message commands carrying the program's internal messages.
 */
#include "tui/cmd.h"

namespace penlark::tui {

Cmd::Cmd(Func f) {
  // An empty function gives a Cmd with a null node, which tests false and is dropped by Batch and
  // Sequence.
  if (!f) return;
  auto n = std::make_shared<Node>();
  n->Kind = CmdKind::Func;
  n->Func = std::move(f);
  node_ = std::move(n);
}

Cmd Cmd::Message(Msg msg) {
  auto n = std::make_shared<Node>();
  n->Kind = CmdKind::Message;
  n->Msg = std::move(msg);
  return Cmd(std::shared_ptr<const Node>(std::move(n)));
}

namespace {

// Recurses so that batches nested at any depth become one flat list, with the leaves in their
// original order and empty Cmds skipped. Sequence nodes are leaves here and are not opened.
void Flatten(std::vector<Cmd>& out, const std::vector<Cmd>& in) {
  for (const Cmd& c : in) {
    if (!c) continue;
    if (c.node()->Kind == Cmd::CmdKind::Batch) {
      Flatten(out, c.node()->Children);
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> flat;
  Flatten(flat, cmds);
  if (flat.empty()) return Cmd();
  // A single remaining command is returned as is rather than wrapped, so Batch({a, Cmd()}) gives a
  // itself.
  if (flat.size() == 1) return flat.front();
  auto n = std::make_shared<Cmd::Node>();
  n->Kind = Cmd::CmdKind::Batch;
  n->Children = std::move(flat);
  return Cmd(std::shared_ptr<const Cmd::Node>(std::move(n)));
}

Cmd Sequence(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  // Only empty commands are removed; nested Batch or Sequence children are kept as they are,
  // unlike in Batch.
  for (Cmd& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return Cmd();
  if (kept.size() == 1) return kept.front();
  auto n = std::make_shared<Cmd::Node>();
  n->Kind = Cmd::CmdKind::Sequence;
  n->Children = std::move(kept);
  return Cmd(std::shared_ptr<const Cmd::Node>(std::move(n)));
}

Cmd Tick(std::chrono::steady_clock::duration d,
         std::function<Msg(std::chrono::system_clock::time_point)> fn) {
  auto n = std::make_shared<Cmd::Node>();
  n->Kind = Cmd::CmdKind::Tick;
  n->Delay = d;
  n->OnTick = std::move(fn);
  return Cmd(std::shared_ptr<const Cmd::Node>(std::move(n)));
}

Cmd Quit() { return Cmd::Message(QuitMsg{}); }

Cmd ClearScreen() { return Cmd::Message(ClearScreenMsg{}); }

Cmd SetClipboard(std::string text) { return Cmd::Message(SetClipboardMsg{std::move(text)}); }

Cmd ExecProcess(ExecCommand command, std::function<Msg(base::Status)> done) {
  return Cmd::Message(ExecMsg{std::move(command), std::move(done)});
}

}  // namespace penlark::tui
