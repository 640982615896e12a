#include "cli/render/choice.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/term.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "i18n/i18n.h"
#include "tui/terminal.h"

namespace penlark::cli {

const base::Error ErrSelectionCancelled = base::Error::Sentinel("selection cancelled");

namespace {

// Reads the keys of one read, in order. Keys typed quickly or auto-repeated arrive together, and
// an escape sequence cut by the end of a read is completed by the next. End of input (a closed
// terminal) counts as cancelling: the list would otherwise wait for a key that can never come.
class KeyReader {
 public:
  explicit KeyReader(int fd) : fd_(fd) {}
  base::Result<std::vector<ChoiceKey>> Next() {
    char buf[256];
    ssize_t n;
    do {
      n = read(fd_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail(base::Sprintf("read terminal: %s", std::strerror(errno)));
    if (n == 0) return std::vector<ChoiceKey>{ChoiceKey::Cancel};
    std::string bytes = std::move(carry_);
    bytes.append(buf, static_cast<size_t>(n));
    return ParseChoiceKeys(bytes, &carry_);
  }

 private:
  int fd_;
  std::string carry_;
};

// Runs a list; returns the chosen indices (the cursor's alone for a single choice).
base::Result<std::vector<int>> runList(int in_fd, int out_fd, std::string_view title,
                                       const std::vector<MenuItem>& items, bool many) {
  auto raw = tui::RawMode::Enter(in_fd);
  if (!raw) return base::Fail(raw.error());
  ChoiceList list(items, many);
  const std::string_view hint = many ? i18n::Active().SelectManyHint : i18n::Active().SelectOneHint;
  PL_RETURN_IF_ERROR(tui::WriteAll(out_fd, base::Sprintf("%s %s  %s\r\n\r\n", Accent("▌"),
                                                      Bold(base::SanitizeTerminal(title)), Dim(hint))));
  PL_RETURN_IF_ERROR(tui::WriteAll(out_fd, list.Rows()));
  KeyReader reader(in_fd);
  // The rows again over the previous ones: once per read, however many keys it held.
  auto redraw_rows = [&] {
    return tui::WriteAll(out_fd, base::Sprintf("\x1b[%dA", list.Size()) + list.Rows());
  };
  while (true) {
    PL_ASSIGN_OR_RETURN(std::vector<ChoiceKey> keys, reader.Next());
    bool redraw = false;
    for (ChoiceKey key : keys) {
      switch (list.Apply(key)) {
        case ChoiceList::Step::Ignore:
          break;
        case ChoiceList::Step::Redraw:
          redraw = true;
          break;
        case ChoiceList::Step::Done:
          if (redraw) PL_RETURN_IF_ERROR(redraw_rows());
          PL_RETURN_IF_ERROR(tui::WriteAll(out_fd, "\r\n"));
          return list.Chosen();
        case ChoiceList::Step::Cancel:
          (void)tui::WriteAll(out_fd, "\r\n");
          return base::Fail(ErrSelectionCancelled);
      }
    }
    if (redraw) PL_RETURN_IF_ERROR(redraw_rows());
  }
}

}  // namespace

std::vector<ChoiceKey> ParseChoiceKeys(std::string_view b, std::string* rest) {
  std::vector<ChoiceKey> keys;
  std::string tail;
  size_t i = 0;
  while (i < b.size()) {
    const char c = b[i];
    if (c != '\x1b') {
      switch (c) {
        case '\r':
        case '\n':
          keys.push_back(ChoiceKey::Enter);
          break;
        case 3:
        case 'q':
          keys.push_back(ChoiceKey::Cancel);
          break;
        case ' ':
          keys.push_back(ChoiceKey::Space);
          break;
        case 'k':
          keys.push_back(ChoiceKey::Up);
          break;
        case 'j':
          keys.push_back(ChoiceKey::Down);
          break;
        default:
          keys.push_back(ChoiceKey::Other);
      }
      ++i;
      continue;
    }
    // An escape sequence: ESC "[", parameters and one final byte (the arrows are ESC [ A and
    // ESC [ B), or ESC "O" and one byte. ESC before anything else is a key of its own.
    size_t end = i + 1;
    bool whole = true;
    if (end < b.size() && b[end] == '[') {
      ++end;
      while (end < b.size() && (b[end] < 0x40 || b[end] > 0x7e)) ++end;
      whole = end < b.size();
      if (whole) ++end;
    } else if (end < b.size() && b[end] == 'O') {
      whole = end + 1 < b.size();
      end = std::min(end + 2, b.size());
    }
    // A sequence cut by the end of a read is completed by the next (unless it is implausibly long).
    if (!whole && rest != nullptr && b.size() - i <= 16) {
      tail.assign(b.substr(i));
      break;
    }
    const std::string_view seq = b.substr(i, end - i);
    if (seq == "\x1b[A") {
      keys.push_back(ChoiceKey::Up);
    } else if (seq == "\x1b[B") {
      keys.push_back(ChoiceKey::Down);
    } else {
      keys.push_back(ChoiceKey::Other);
    }
    i = end;
  }
  if (rest != nullptr) *rest = std::move(tail);
  return keys;
}

ChoiceList::ChoiceList(std::vector<MenuItem> items, bool many) : many_(many) {
  for (MenuItem& it : items) {
    items_.push_back({base::SanitizeTerminal(it.Name), base::SanitizeTerminal(it.Desc)});
    checked_.push_back(many && it.Checked);
  }
}

ChoiceList::Step ChoiceList::Apply(ChoiceKey key) {
  const int count = Size();
  switch (key) {
    case ChoiceKey::Enter:
      if (count == 0) return Step::Ignore;  // nothing to choose
      if (many_ && std::find(checked_.begin(), checked_.end(), true) == checked_.end()) return Step::Ignore;
      return Step::Done;
    case ChoiceKey::Cancel:
      return Step::Cancel;
    case ChoiceKey::Space:
      if (!many_ || count == 0) return Step::Ignore;
      checked_[static_cast<size_t>(cursor_)] = !checked_[static_cast<size_t>(cursor_)];
      return Step::Redraw;
    case ChoiceKey::Up:
      cursor_ = std::max(cursor_ - 1, 0);
      return Step::Redraw;
    case ChoiceKey::Down:
      cursor_ = std::max(std::min(cursor_ + 1, count - 1), 0);
      return Step::Redraw;
    case ChoiceKey::Other:
      return Step::Ignore;
  }
  return Step::Ignore;
}

std::vector<int> ChoiceList::Chosen() const {
  if (!many_) return {cursor_};
  std::vector<int> out;
  for (int i = 0; i < Size(); ++i) {
    if (checked_[static_cast<size_t>(i)]) out.push_back(i);
  }
  return out;
}

std::string ChoiceList::Rows() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    const MenuItem& it = items_[i];
    // Padded by terminal columns, so the descriptions of rows with wide (CJK) labels line up.
    const std::string label = PadRight(it.Name, many_ ? 14 : 10);
    const std::string mark = checked_[i] ? "[x]" : "[ ]";
    if (static_cast<int>(i) == cursor_) {
      const std::string row = many_ ? base::Sprintf(" ❯ %s %s %s ", mark, label, it.Desc)
                                    : base::Sprintf(" ❯ %s %s ", label, it.Desc);
      out += base::Sprintf("\r\x1b[K%s\r\n", Reverse(row));
    } else if (many_) {
      out += base::Sprintf("\r\x1b[K   %s %s %s\r\n", mark, label, Dim(it.Desc));
    } else {
      out += base::Sprintf("\r\x1b[K   %s %s\r\n", label, Dim(it.Desc));
    }
  }
  return out;
}

base::Result<int> SelectOneOn(int in_fd, int out_fd, std::string_view title, const std::vector<MenuItem>& items) {
  PL_ASSIGN_OR_RETURN(auto chosen, runList(in_fd, out_fd, title, items, false));
  return chosen.front();
}

base::Result<std::vector<int>> SelectManyOn(int in_fd, int out_fd, std::string_view title,
                                            const std::vector<MenuItem>& items) {
  return runList(in_fd, out_fd, title, items, true);
}

base::Result<int> SelectOne(std::string_view title, const std::vector<MenuItem>& items) {
  return SelectOneOn(STDIN_FILENO, STDOUT_FILENO, title, items);
}

base::Result<std::vector<int>> SelectMany(std::string_view title, const std::vector<MenuItem>& items) {
  return SelectManyOn(STDIN_FILENO, STDOUT_FILENO, title, items);
}

std::string Boxed(const std::vector<std::string>& lines) {
  int w = 0;
  for (const auto& l : lines) w = std::max(w, VisibleWidth(l));
  std::string rule;
  for (int i = 0; i < w + 2; ++i) rule += "─";
  std::string out = Accent("╭" + rule + "╮") + "\n";
  for (const auto& l : lines) out += Accent("│") + " " + PadRight(l, w) + " " + Accent("│") + "\n";
  out += Accent("╰" + rule + "╯") + "\n";
  return out;
}

}  // namespace penlark::cli
