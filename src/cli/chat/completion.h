// Records of the chat's completion popup: its rows (also the help view's rows) and its state.
#pragma once
#include <string>
#include <vector>

// CompItem, one row of the completion popup and of the help view, lives with the rendering
// library's /theme rows: its text, the insert put into the input from the popup's replace offset
// on, a dimmed hint, and whether completion goes on at the next level after acceptance.
#include "cli/render/theme.h"

namespace penlark::cli {

// What the popup completes.
enum class CompKind { Slash = 0, Args = 1, Mention = 2 };

// The popup; the zero record means no popup is shown.
struct Completion {
  bool Active = false;
  CompKind Kind = CompKind::Slash;
  std::vector<CompItem> Items;  // in display order
  int Sel = 0;
  int ReplaceFrom = 0;  // byte offset in the input text
};

// The built-in slash rows in display order, hints in the active language (read on each call).
std::vector<CompItem> BuiltinSlashRows();

}  // namespace penlark::cli
