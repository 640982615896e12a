// A chat model on a 200x60 screen for the chat benchmarks, and the events they feed it.
#pragma once

#include <memory>
#include <string>

#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "tui/renderer.h"

namespace penlark::bench {

inline constexpr int kChatW = 200, kChatH = 60;

inline event::Event NoticeEvent(std::string text) {
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Text = std::move(text);
  return e;
}

inline event::Event TextEvent(std::string text) {
  event::Event e;
  e.Kind = event::Kind::Text;
  e.Text = std::move(text);
  return e;
}

// A chat holding a number of notice entries, sized and drawn once.
struct ChatScreen {
  std::shared_ptr<cli::EventQueue> Queue = std::make_shared<cli::EventQueue>(cli::kEventQueueCapacity);
  cli::ChatTUI Chat;
  tui::Renderer Renderer{kChatW, kChatH};

  explicit ChatScreen(int64_t entries, std::shared_ptr<control::Controller> ctrl = nullptr)
      : Chat(std::move(ctrl), "", Queue, kChatW) {
    cli::SetUseColor(true);
    Chat.Update(tui::WindowSizeMsg{kChatW, kChatH});
    for (int64_t i = 0; i < entries; ++i) {
      Chat.Update(
          cli::AgentEventMsg{NoticeEvent("entry " + std::to_string(i) + " with some words to wrap along the way")});
    }
    Frame(tui::Msg());
  }
  // What the last update asked the program to run.
  tui::Cmd Last;
  // One frame: the update with its re-layout, the view and the renderer's bytes.
  std::string Frame(const tui::Msg& m) {
    Last = Chat.Update(m);
    return Renderer.Render(Chat.View());
  }
};

}  // namespace penlark::bench
