// The ask chooser: its record, drawing and keys.
#include "cli/chat/chooser.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "i18n/i18n.h"

namespace penlark::cli {

namespace {

std::string safe(std::string_view s) { return base::SanitizeTerminal(s); }

std::string header(const event::AskQuestion& q, size_t i) {
  return q.Header.empty() ? base::Sprintf("Q%d", i + 1) : safe(q.Header);
}

std::string tabText(std::string_view text, bool current) {
  if (!current) return Dim(text);
  return " " + (UseColor() ? "\x1b[7m" + std::string(text) + "\x1b[0m" : std::string(text)) + " ";
}

std::string chooserTabs(const Chooser& c) {
  std::vector<std::string> tabs;
  bool all = true;
  for (size_t i = 0; i < c.Questions.size(); ++i) {
    const bool answered = c.Answered(i);
    all = all && answered;
    tabs.push_back(tabText(std::string(answered ? "✔" : "☐") + " " + header(c.Questions[i], i),
                           c.Tab == static_cast<int>(i)));
  }
  std::string line = Dim("← ");
  for (size_t i = 0; i < tabs.size(); ++i) line += (i > 0 ? "  " : "") + tabs[i];
  line += "  " + tabText(std::string(all ? "✔" : "☐") + " Submit", c.OnSubmitTab());
  return line + Dim(" →");
}

std::string optionRow(const Chooser& c, int i, const event::AskOption& o, bool multi) {
  std::string mark;
  if (multi) mark = c.Sel[static_cast<size_t>(c.Tab)].contains(i) ? "☑ " : "☐ ";
  std::string row = RowLine(c.Cursor == i, i + 1, mark, safe(o.Label), false);
  if (!o.Description.empty()) row += "\n" + Dim("       " + safe(o.Description));
  return row;
}

}  // namespace

Chooser Chooser::For(const event::Ask& ask) {
  Chooser c;
  c.ID = ask.ID;
  c.Questions = ask.Questions;
  c.Sel.resize(c.Questions.size());
  c.Custom.resize(c.Questions.size());
  return c;
}

std::vector<event::AskAnswer> Chooser::Answers() const {
  std::vector<event::AskAnswer> out;
  for (size_t q = 0; q < Questions.size(); ++q) {
    event::AskAnswer a;
    a.QuestionID = Questions[q].ID;
    if (!Custom[q].empty()) {
      a.Selected = {Custom[q]};
    } else {
      for (int i : Sel[q]) {
        if (i >= 0 && i < static_cast<int>(Questions[q].Options.size())) {
          a.Selected.push_back(Questions[q].Options[static_cast<size_t>(i)].Label);
        }
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::string RowLine(bool selected, int number, std::string_view mark, std::string_view label, bool warn) {
  const std::string prefix = selected ? Accent("❯ ") : "  ";
  const std::string body = base::Sprintf("%d. %s%s", number, mark, label);
  if (selected) return prefix + Bold(body);
  return prefix + (warn ? Yellow(body) : Dim(body));
}

std::string RenderChooser(const Chooser& c, int width) {
  const int w = std::max(width, 10);
  const auto& t = i18n::Active();
  std::string out;
  if (c.Questions.size() > 1) out += chooserTabs(c) + "\n\n";
  if (!c.OnSubmitTab()) {
    const auto& q = c.Questions[static_cast<size_t>(c.Tab)];
    const int n = static_cast<int>(q.Options.size());
    out += Accent("? ") + safe(q.Prompt) + "\n";
    for (int i = 0; i < n; ++i) out += optionRow(c, i, q.Options[static_cast<size_t>(i)], q.Multi) + "\n";
    const std::string& typed = c.Custom[static_cast<size_t>(c.Tab)];
    std::string label = !typed.empty() ? safe(typed) : c.Typing ? std::string(t.AskTypingHint) : std::string(t.AskTypeSomething);
    out += RowLine(c.Cursor == n, n + 1, "", label, c.Typing && typed.empty()) + "\n";
    std::string rule;
    for (int i = 0; i < std::min(w - 2, 40); ++i) rule += "─";
    out += Dim(rule) + "\n";
    out += RowLine(c.Cursor == n + 1, n + 2, "", t.AskChatInstead, false);
  } else {
    out += Accent(t.AskSubmitTitle) + "\n";
    const auto answers = c.Answers();
    for (size_t i = 0; i < c.Questions.size(); ++i) {
      std::string value;
      for (const auto& s : answers[i].Selected) value += (value.empty() ? "" : ", ") + safe(s);
      out += "  " + Dim(header(c.Questions[i], i)) + ": " + (answers[i].Selected.empty() ? Dim(t.AskUnanswered) : value) +
             "\n";
    }
    out += Dim(t.AskSubmitHint);
  }
  return Styles().PanelFrame.Width(w).Render(out);
}

// ---- keys ----

namespace {

// The questions and what was answered, kept in the transcript: the chooser closes, and the
// writer should still see what the model was told.
void recordAnswers(ChatTUI& chat, const Chooser& c, const std::vector<event::AskAnswer>& answers) {
  const auto& t = i18n::Active();
  chat.CommitSpacer();
  for (size_t i = 0; i < c.Questions.size(); ++i) {
    std::string value;
    if (i < answers.size()) {
      for (const auto& s : answers[i].Selected) value += (value.empty() ? "" : ", ") + s;
    }
    const std::string question = "? " + safe(c.Questions[i].Prompt);
    const std::string reply = "  → " + (value.empty() ? std::string(t.AskUnanswered) : safe(value));
    chat.CommitDrawn([question, reply, answered = !value.empty()](int width) {
      return WrapForViewport(question, width, CurrentTheme().Accent) + "\n" +
             (answered ? tui::Style().Width(std::max(width, 1)).Render(reply) : Dim(reply));
    });
  }
}

// Sends the answers (an empty list dismisses the set) and closes the chooser; record keeps the
// questions and answers in the transcript (not when the set goes with the conversation it
// belonged to: a new session, a branch switched to).
void answer(ChatTUI& chat, std::vector<event::AskAnswer> answers, bool record = true) {
  if (chat.AskChooser && record) recordAnswers(chat, *chat.AskChooser, answers);
  if (chat.Ctrl && chat.AskChooser) chat.Ctrl->AnswerQuestion(chat.AskChooser->ID, std::move(answers));
  chat.AskChooser.reset();
}

}  // namespace

void ChatTUI::DismissChooser() {
  if (!AskChooser) return;
  // An answer being typed belongs to the questions, not to the next message.
  if (AskChooser->Typing) endChooserTyping();
  answer(*this, {}, false);
}

void ChatTUI::endChooserTyping() {
  if (AskChooser) AskChooser->Typing = false;
  Input.Reset();
  Input.SetValue(ChooserDraft);
  ChooserDraft.clear();
  GrowInputToFit();
}

void ChatTUI::chooserAdvance() {
  Chooser& c = *AskChooser;
  if (c.Questions.size() == 1) {
    answer(*this, c.Answers());
    return;
  }
  if (!c.OnSubmitTab()) {
    ++c.Tab;
    c.Cursor = 0;
  }
}

void ChatTUI::chooserActivate(int index) {
  Chooser& c = *AskChooser;
  const auto q = static_cast<size_t>(c.Tab);
  const int n = static_cast<int>(c.Questions[q].Options.size());
  if (index < n) {
    c.Custom[q].clear();
    if (c.Questions[q].Multi) {
      if (!c.Sel[q].erase(index)) c.Sel[q].insert(index);
      c.Cursor = index;
      return;
    }
    c.Sel[q] = {index};
    chooserAdvance();
  } else if (index == n) {
    // The input serves as the answer's field; a message the writer had begun waits aside.
    c.Typing = true;
    c.Cursor = n;
    ChooserDraft = Input.Value();
    Input.Reset();
    Input.SetHeight(1);
  } else if (index == n + 1) {
    answer(*this, {});
  }
}

tui::Cmd ChatTUI::chooserKey(const tui::KeyMsg& k) {
  Chooser& c = *AskChooser;
  const std::string key = k.String();
  if (c.Typing) {
    if (key == "enter") {
      const std::string text(base::strings::TrimSpace(Input.Value()));
      endChooserTyping();
      if (text.empty()) return {};
      const auto q = static_cast<size_t>(c.Tab);
      c.Custom[q] = text;
      c.Sel[q].clear();
      chooserAdvance();
      return {};
    }
    if (key == "esc") {
      endChooserTyping();
      return {};
    }
    tui::Cmd cmd = Input.Update(k);
    GrowInputToFit();
    return cmd;
  }
  // Letters are never moves: an answer typed without the row's digit may begin with any of them.
  const int nq = static_cast<int>(c.Questions.size());
  if (key == "left") {
    if (c.Tab > 0) {
      --c.Tab;
      c.Cursor = 0;
    }
    return {};
  }
  if (key == "right") {
    if (c.Tab < nq) {
      ++c.Tab;
      c.Cursor = 0;
    }
    return {};
  }
  if (key == "esc") {
    answer(*this, {});
    return {};
  }
  if (key == "ctrl+c") {
    if (Ctrl) Ctrl->Cancel();
    AskChooser.reset();
    return {};
  }
  if (c.OnSubmitTab()) {
    if (key == "enter") {
      answer(*this, c.Answers());
    } else if (key == "up" || key == "down") {
      c.Tab = nq - 1;
      c.Cursor = 0;
    }
    return {};
  }
  const auto q = static_cast<size_t>(c.Tab);
  const int n = static_cast<int>(c.Questions[q].Options.size());
  if (key == "up") {
    c.Cursor = std::max(c.Cursor - 1, 0);
  } else if (key == "down") {
    c.Cursor = std::min(c.Cursor + 1, n + 1);
  } else if (key == "space" || key == " ") {
    if (c.Cursor < n && c.Questions[q].Multi) {
      if (!c.Sel[q].erase(c.Cursor)) c.Sel[q].insert(c.Cursor);
      c.Custom[q].clear();
    }
  } else if (key == "enter") {
    chooserActivate(c.Cursor);
  } else if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') {
    // The options' digits, and the next one for the typed-answer row; "0" and larger ones do nothing.
    if (key[0] != '0' && key[0] - '1' <= n) chooserActivate(key[0] - '1');
  } else if (k.Type == tui::KeyType::Runes && !k.Ctrl() && !k.Alt() && !k.Runes.empty()) {
    // Text that is no key of the chooser is the start of a typed answer: it goes into that row
    // rather than being lost, or read letter by letter as keys.
    chooserActivate(n);
    tui::Cmd cmd = Input.Update(k);
    GrowInputToFit();
    return cmd;
  }
  return {};
}

}  // namespace penlark::cli
