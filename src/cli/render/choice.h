// Small choice lists drawn straight to a raw terminal, for the plain command-line screens (the
// setup wizard, resume and the like): pick one item with Enter, or several with Space and Enter.
// Also the rounded frame those screens draw around banners.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace penlark::cli {

struct MenuItem {
  std::string Name;
  std::string Desc;
  // A row of a list of several choices that starts ticked.
  bool Checked = false;
};

// What both lists return when the user cancels (q, Ctrl+C, or the end of input).
extern const base::Error ErrSelectionCancelled;

// The index of the chosen item. Arrows or j/k move, Enter chooses, q or Ctrl+C cancels. The
// terminal is put into raw mode for the list and restored on every return.
base::Result<int> SelectOne(std::string_view title, const std::vector<MenuItem>& items);
// The checked indices in ascending order. Space toggles; Enter with nothing checked is ignored.
base::Result<std::vector<int>> SelectMany(std::string_view title, const std::vector<MenuItem>& items);

// The same lists over other descriptors (in_fd must be a terminal).
base::Result<int> SelectOneOn(int in_fd, int out_fd, std::string_view title, const std::vector<MenuItem>& items);
base::Result<std::vector<int>> SelectManyOn(int in_fd, int out_fd, std::string_view title,
                                            const std::vector<MenuItem>& items);

// The keys a list understands.
enum class ChoiceKey { Enter, Cancel, Space, Up, Down, Other };
// Every key of the bytes of one read, in order: each byte is a key, except escape sequences
// (the arrows ESC [ A and ESC [ B; any other sequence is one Other key; ESC alone is one). When
// rest is not null, a sequence begun with ESC [ or ESC O and cut off at the end is left out of the
// keys and stored there, to be put before the next read; else it counts as one Other key.
std::vector<ChoiceKey> ParseChoiceKeys(std::string_view read_bytes, std::string* rest = nullptr);

// The state of a list and what each key does to it.
class ChoiceList {
 public:
  ChoiceList(std::vector<MenuItem> items, bool many);
  enum class Step { Ignore, Redraw, Done, Cancel };
  Step Apply(ChoiceKey key);
  // The chosen indices after Done: the cursor's, or the checked ones in ascending order.
  std::vector<int> Chosen() const;
  // Every row, each "\r\e[K" + text + "\r\n".
  std::string Rows() const;
  int Size() const { return static_cast<int>(items_.size()); }

 private:
  std::vector<MenuItem> items_;  // made safe to draw
  std::vector<bool> checked_;
  int cursor_ = 0;
  bool many_;
};

// The lines inside a rounded frame in the accent colour, padded to the widest line; ends with a
// line feed.
std::string Boxed(const std::vector<std::string>& lines);

}  // namespace penlark::cli
