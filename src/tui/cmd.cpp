#include "tui/cmd.h"

namespace penlark::tui {

Cmd::Cmd(Func f) {
  if (!f) return;
  auto n = std::make_shared<Node>();
  n->kind = Kind::Func;
  n->func = std::move(f);
  node_ = std::move(n);
}

Cmd Cmd::Message(Msg msg) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Message;
  n->msg = std::move(msg);
  return Cmd(std::shared_ptr<const Node>(std::move(n)));
}

namespace {

void Flatten(std::vector<Cmd>& out, const std::vector<Cmd>& in) {
  for (const Cmd& c : in) {
    if (!c) continue;
    if (c.node()->kind == Cmd::Kind::Batch) {
      Flatten(out, c.node()->children);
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
  if (flat.size() == 1) return flat.front();
  auto n = std::make_shared<Cmd::Node>();
  n->kind = Cmd::Kind::Batch;
  n->children = std::move(flat);
  return Cmd(std::shared_ptr<const Cmd::Node>(std::move(n)));
}

Cmd Sequence(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (Cmd& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return Cmd();
  if (kept.size() == 1) return kept.front();
  auto n = std::make_shared<Cmd::Node>();
  n->kind = Cmd::Kind::Sequence;
  n->children = std::move(kept);
  return Cmd(std::shared_ptr<const Cmd::Node>(std::move(n)));
}

Cmd Tick(std::chrono::steady_clock::duration d,
         std::function<Msg(std::chrono::system_clock::time_point)> fn) {
  auto n = std::make_shared<Cmd::Node>();
  n->kind = Cmd::Kind::Tick;
  n->delay = d;
  n->on_tick = std::move(fn);
  return Cmd(std::shared_ptr<const Cmd::Node>(std::move(n)));
}

Cmd Quit() { return Cmd::Message(QuitMsg{}); }

Cmd ClearScreen() { return Cmd::Message(ClearScreenMsg{}); }

Cmd SetClipboard(std::string text) { return Cmd::Message(SetClipboardMsg{std::move(text)}); }

Cmd ExecProcess(ExecCommand command, std::function<Msg(base::Status)> done) {
  return Cmd::Message(ExecMsg{std::move(command), std::move(done)});
}

}  // namespace penlark::tui
