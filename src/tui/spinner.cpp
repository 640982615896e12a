/*
 * Cycles through frames on a self-renewing chain of tick commands: Tick() bumps the tag and
 * schedules a tick, and Update() advances and schedules the next only for a tick carrying this
 * spinner's id and current tag.
 */
#include "tui/spinner.h"

#include <atomic>

namespace penlark::tui {
namespace {
// Process-wide counter, atomic so spinners built on different threads still get distinct ids.
std::atomic<int> g_next_spinner_id{1};
}  // namespace

Spinner::Spinner(std::vector<std::string> frames, std::chrono::steady_clock::duration interval)
    : frames_(std::move(frames)),
      interval_(interval > std::chrono::steady_clock::duration::zero() ? interval
                                                                       : std::chrono::milliseconds(100)),
      id_(g_next_spinner_id.fetch_add(1)) {
  if (frames_.empty()) frames_.emplace_back("");
}

Cmd Spinner::schedule() {
  int id = id_, tag = tag_;
  return tui::Tick(interval_, [id, tag](std::chrono::system_clock::time_point t) {
    return Msg(SpinnerTickMsg{id, tag, t});
  });
}

Cmd Spinner::Tick() {
  ++tag_;  // a chain started earlier stops at its next tick
  return schedule();
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* tick = msg.As<SpinnerTickMsg>();
  if (tick == nullptr || tick->Id != id_ || tick->Tag != tag_) return {};
  // With three frames, frame 2 wraps to 0; the constructor keeps at least one frame, so the modulo
  // never divides by zero.
  frame_ = (frame_ + 1) % frames_.size();
  return schedule();
}

std::string Spinner::View() const { return Style.Inline().Render(frames_[frame_]); }

}  // namespace penlark::tui
