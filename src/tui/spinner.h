// A spinner: frames shown one after another at a rate the application gives, driven by tick
// commands.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tui/cmd.h"
#include "tui/message.h"
#include "tui/style.h"

namespace penlark::tui {

// The tick that advances one spinner. `id` tells spinners apart; `tag` drops ticks of a chain
// that was replaced (a second Tick() call would otherwise make the spinner run twice as fast).
struct SpinnerTickMsg {
  int Id = 0;
  int Tag = 0;
  std::chrono::system_clock::time_point Time;
};

class Spinner {
 public:
  Spinner(std::vector<std::string> frames, std::chrono::steady_clock::duration interval);

  int ID() const { return id_; }
  const std::vector<std::string>& Frames() const { return frames_; }
  std::chrono::steady_clock::duration Interval() const { return interval_; }
  tui::Style Style;  // applied to the frame

  // Starts (or restarts) the ticking.
  Cmd Tick();
  // Advances on this spinner's own current tick and schedules the next; ignores other messages.
  Cmd Update(const Msg& msg);
  // The current frame, styled.
  std::string View() const;

 private:
  Cmd schedule();

  std::vector<std::string> frames_;
  std::chrono::steady_clock::duration interval_;
  int id_;
  int tag_ = 0;
  size_t frame_ = 0;
};

}  // namespace penlark::tui
