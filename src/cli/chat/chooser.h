// The ask chooser: the model's question set shown as tabs of numbered options, a typed-answer
// row, a dismiss row and a Submit tab; and the numbered menu row the chat's panels share.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"

namespace penlark::cli {

struct Chooser {
  std::string ID;
  std::vector<event::AskQuestion> Questions;
  int Tab = 0;     // the number of questions is the Submit tab
  int Cursor = 0;  // options 0..n-1, the typed-answer row n, the dismiss row n+1
  std::vector<std::set<int>> Sel;    // chosen option indexes, one set per question
  std::vector<std::string> Custom;   // typed answers, one per question
  bool Typing = false;

  // A chooser on its first tab and row with nothing chosen.
  static Chooser For(const event::Ask& ask);
  bool OnSubmitTab() const { return Tab >= static_cast<int>(Questions.size()); }
  bool Answered(size_t q) const { return !Sel[q].empty() || !Custom[q].empty(); }
  // One answer per question in order: the typed answer, else the chosen labels in option order.
  std::vector<event::AskAnswer> Answers() const;
};

// One numbered menu row: "❯ " (accent) when selected, else two spaces, then "%d. %s%s" with
// number, mark and label, bold when selected, else warn-coloured when warn, else faint.
std::string RowLine(bool selected, int number, std::string_view mark, std::string_view label, bool warn);

// The chooser as drawn in the bottom area, width at least 10.
std::string RenderChooser(const Chooser& c, int width);

}  // namespace penlark::cli
