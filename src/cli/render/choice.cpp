#include "cli/render/choice.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/term.h"
#include "base/utf8.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "i18n/i18n.h"
#include "tui/terminal.h"

namespace penlark::cli {

const base::Error ErrSelectionCancelled = base::Error::Sentinel("selection cancelled");

namespace {

// The label padded with blanks to at least min characters (code points, not columns).
std::string padLabel(std::string_view name, size_t min) {
  std::string out(name);
  const size_t n = base::utf8::RuneCount(name);
  if (n < min) out.append(min - n, ' ');
  return out;
}

// Reads one key. End of input (a closed terminal) counts as cancelling: the list would
// otherwise wait for a key that can never come.
base::Result<ChoiceKey> readKey(int fd) {
  char buf[8];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::Sprintf("read terminal: %s", std::strerror(errno)));
  if (n == 0) return ChoiceKey::Cancel;
  return ParseChoiceKey(std::string_view(buf, static_cast<size_t>(n)));
}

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
  while (true) {
    PL_ASSIGN_OR_RETURN(ChoiceKey key, readKey(in_fd));
    switch (list.Apply(key)) {
      case ChoiceList::Step::Ignore:
        break;
      case ChoiceList::Step::Redraw:
        PL_RETURN_IF_ERROR(tui::WriteAll(out_fd, base::Sprintf("\x1b[%dA", list.Size()) + list.Rows()));
        break;
      case ChoiceList::Step::Done:
        PL_RETURN_IF_ERROR(tui::WriteAll(out_fd, "\r\n"));
        return list.Chosen();
      case ChoiceList::Step::Cancel:
        (void)tui::WriteAll(out_fd, "\r\n");
        return base::Fail(ErrSelectionCancelled);
    }
  }
}

}  // namespace

ChoiceKey ParseChoiceKey(std::string_view b) {
  if (b.empty()) return ChoiceKey::Other;
  switch (b[0]) {
    case '\r':
    case '\n':
      return ChoiceKey::Enter;
    case 3:
    case 'q':
      return ChoiceKey::Cancel;
    case ' ':
      return ChoiceKey::Space;
    case 'k':
      return ChoiceKey::Up;
    case 'j':
      return ChoiceKey::Down;
    case '\x1b':
      if (b.size() >= 3 && b[1] == '[' && b[2] == 'A') return ChoiceKey::Up;
      if (b.size() >= 3 && b[1] == '[' && b[2] == 'B') return ChoiceKey::Down;
      return ChoiceKey::Other;
    default:
      return ChoiceKey::Other;
  }
}

ChoiceList::ChoiceList(std::vector<MenuItem> items, bool many) : many_(many) {
  for (MenuItem& it : items) items_.push_back({base::SanitizeTerminal(it.Name), base::SanitizeTerminal(it.Desc)});
  checked_.assign(items_.size(), false);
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
    const std::string label = padLabel(it.Name, many_ ? 14 : 10);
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
