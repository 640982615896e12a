// A small program on the terminal UI runtime, driven by tui_e2e.sh under tmux. It shows what it
// received: typed text, the last key, the last paste, mouse clicks and wheel turns, its size, and
// the result of running an external program (ctrl+e runs $TUI_DEMO_EXEC with sh -c). ctrl+c quits.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tui/program.h"

namespace {

using namespace penlark;

struct ExecDone {
  std::string Result;
};

class Demo : public tui::Model {
 public:
  tui::Cmd Update(const tui::Msg& msg) override {
    if (const auto* w = msg.As<tui::WindowSizeMsg>()) {
      size_ = fmt::format("{}x{}", w->Width, w->Height);
    } else if (const auto* k = msg.As<tui::KeyMsg>()) {
      const std::string name = k->String();
      last_key_ = name;
      if (name == "ctrl+c") return tui::Quit();
      if (name == "ctrl+e") {
        const char* cmd = std::getenv("TUI_DEMO_EXEC");
        return tui::ExecProcess({{"sh", "-c", cmd ? cmd : "true"}, ""}, [](base::Status st) -> tui::Msg {
          return ExecDone{st ? "ok" : st.error().Message()};
        });
      }
      if (k->Type == tui::KeyType::Runes || k->Type == tui::KeyType::Space) typed_ += k->Runes;
      if (k->Type == tui::KeyType::Backspace && !typed_.empty()) typed_.pop_back();
    } else if (const auto* p = msg.As<tui::PasteMsg>()) {
      // Line breaks arrive as "\n", "\r\n" or "\r" (tmux pastes with CR); each shows as "|".
      paste_.clear();
      for (size_t i = 0; i < p->Text.size(); ++i) {
        const char c = p->Text[i];
        if (c == '\r' && i + 1 < p->Text.size() && p->Text[i + 1] == '\n') continue;
        paste_ += (c == '\n' || c == '\r') ? '|' : c;
      }
    } else if (const auto* m = msg.As<tui::MouseMsg>()) {
      if (m->Button == tui::MouseButton::WheelUp) ++wheel_;
      if (m->Button == tui::MouseButton::WheelDown) --wheel_;
      if (!m->IsWheel()) mouse_ = fmt::format("{} {},{}", m->String(), m->X, m->Y);
    } else if (const auto* e = msg.As<ExecDone>()) {
      exec_ = e->Result;
    }
    return {};
  }

  tui::Frame View() override {
    std::string v = fmt::format(
        "\x1b[1mtui demo\x1b[0m size {}\nlast key: {}\nmouse: {}\nwheel: {}\npaste: {}\nexec: {}\n> {}",
        size_, last_key_, mouse_, wheel_, paste_, exec_, typed_);
    return tui::Frame(v, tui::Cursor{2 + static_cast<int>(typed_.size()), 6});
  }

 private:
  std::string size_, last_key_, mouse_, paste_, exec_, typed_;
  int wheel_ = 0;
};

}  // namespace

int main() {
  if (const char* pidfile = std::getenv("TUI_DEMO_PIDFILE")) {
    if (FILE* f = std::fopen(pidfile, "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
  }
  Demo demo;
  tui::Program program(demo);
  base::Status st = program.Run();
  if (int sig = program.KilledBy(); sig != 0) {
    // The terminal is restored; end the conventional way for the signal.
    signal(sig, SIG_DFL);
    raise(sig);
  }
  if (!st) {
    std::fprintf(stderr, "tui_demo: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("tui demo: bye\n");
  return 0;
}
