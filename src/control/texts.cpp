// The Controller's pure helpers: error texts, the plan's task-list seed, checkpoint directories.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "control/control.h"
#include "i18n/i18n.h"

namespace penlark::control {

// Submit's busy notices in the tests quote this message, so changing the text changes what users
// see when a step is refused.
const base::Error ErrBusy = base::Error::Sentinel("a turn is already running");

namespace {

// Counted in characters (code points), not bytes, by clampRunes.
constexpr size_t kReasonRunes = 800;
constexpr size_t kMaxSeedItems = 20;

// The first n characters of s followed by "…" when s has more.
std::string clampRunes(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; count < n && pos < s.size(); ++count) pos += base::utf8::Decode(s.substr(pos)).Width;
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "\u2026";
}

// Prefers a non-empty string at error.message in a JSON object body and otherwise keeps the raw
// body; either is cut to kReasonRunes characters.
std::string providerBodyReason(std::string_view body) {
  if (body.empty()) return {};
  std::string reason(body);
  // The non-throwing parse turns invalid JSON into a discarded value, which fails is_object, so
  // the raw body is used.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    auto e = j.find("error");
    if (e != j.end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string() && !m->get<std::string>().empty()) reason = m->get<std::string>();
    }
  }
  return clampRunes(reason, kReasonRunes);
}

// Ok stays false for lines that are not list items; Level is 1 for an indented sub-item and 0
// otherwise.
struct ListItem {
  std::string Content;
  int Level = 0;
  bool Ok = false;
};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void removeAll(std::string& s, std::string_view what) {
  // After an erase the search resumes at the same position, since the next text has moved into it.
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) s.erase(pos, what.size());
}

// Accepts "- ", "* ", "+ " or digits followed by "." or ")" and a space, optionally after a
// markdown heading; e.g. "   - [ ] wire it in" gives "wire it in" at level 1.
ListItem listItem(std::string_view line) {
  size_t indent = 0;
  size_t i = 0;
  // A tab counts as four columns, so one tab reaches the level-1 threshold of two while one space
  // does not.
  for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i) indent += line[i] == '\t' ? 4 : 1;
  std::string_view rest = line.substr(i);
  if (rest.empty()) return {};
  bool heading = false;
  size_t hashes = 0;
  while (hashes < rest.size() && rest[hashes] == '#') ++hashes;
  // Hashes count as a heading only when a space follows; the heading's text must still be a list
  // item.
  if (hashes > 0 && hashes < rest.size() && rest[hashes] == ' ') {
    heading = true;
    rest = base::strings::TrimSpace(rest.substr(hashes));
  }
  std::string_view content;
  if (startsWith(rest, "- ") || startsWith(rest, "* ") || startsWith(rest, "+ ")) {
    content = rest.substr(2);
  } else {
    size_t d = 0;
    while (d < rest.size() && rest[d] >= '0' && rest[d] <= '9') ++d;
    // d + 1 >= size means there is no room for both the separator and its space, so "1)Setup" and
    // "2.x" are rejected.
    if (d == 0 || d + 1 >= rest.size() || (rest[d] != '.' && rest[d] != ')') || rest[d + 1] != ' ') return {};
    content = rest.substr(d + 2);
  }
  content = base::strings::TrimSpace(content);
  // Only a lowercase "[x]" is dropped; "[X] " stays in the content.
  if (startsWith(content, "[ ] ")) content.remove_prefix(4);
  if (startsWith(content, "[x] ")) content.remove_prefix(4);
  std::string text(content);
  removeAll(text, "`");
  removeAll(text, "**");
  text = std::string(base::strings::TrimSpace(text));
  if (text.empty()) return {};
  // A heading item is always level 0, however far it is indented.
  return {std::move(text), heading ? 0 : (indent >= 2 ? 1 : 0), true};
}

}  // namespace

// Replaces a provider status error with the active catalogue's text; a status with no text there
// leaves the error unchanged.
std::optional<base::Error> ExplainError(const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  const auto& msgs = i18n::Active();
  if (const auto* api = err->As<provider::APIError>()) {
    std::string_view text = msgs.ProviderStatusMessage(api->Status);
    if (text.empty()) return err;
    // Only for 400 and 422 is the provider's reason from the body appended, on its own line.
    if (api->Status == 400 || api->Status == 422) {
      std::string reason = providerBodyReason(api->Body);
      if (!reason.empty()) return base::Error(base::Sprintf("%s\n%s", text, reason));
    }
    return base::Error(std::string(text));
  }
  if (const auto* auth = err->As<provider::AuthError>()) {
    std::string_view text = msgs.ProviderStatusMessage(auth->Status);
    if (text.empty()) return err;
    // The key variable's name is appended in parentheses so the user knows which one to check.
    if (!auth->KeyEnv.empty()) return base::Error(base::Sprintf("%s (%s)", text, auth->KeyEnv));
    return base::Error(std::string(text));
  }
  return err;
}

std::string SkippedLinesNotice(const std::string& path, const agent::LoadedSession& loaded) {
  const std::vector<agent::SkippedLine>& skipped = loaded.Skipped;
  if (skipped.empty()) return {};
  const auto& msgs = i18n::Active();
  std::string out;
  if (skipped.size() == 1) {
    out = base::Sprintf(msgs.ResumeSkippedLineFmt, path, skipped[0].Line, skipped[0].Why);
  } else {
    // A file of garbage could name thousands: the first ten, then the last.
    constexpr size_t kNamed = 10;
    std::string lines;
    // At most kNamed line numbers are listed; if there are more, the last one follows an ellipsis,
    // e.g. 15 lines give "2, …, 20, …, 30".
    for (size_t i = 0; i < skipped.size() && i < kNamed; ++i) {
      if (i > 0) lines += ", ";
      lines += std::to_string(skipped[i].Line);
    }
    if (skipped.size() > kNamed) lines += ", …, " + std::to_string(skipped.back().Line);
    out = base::Sprintf(msgs.ResumeSkippedLinesFmt, path, lines);
  }
  // The note on the kept copy is appended only when one was saved.
  if (!loaded.Kept.empty()) out += base::Sprintf(msgs.ResumeDamagedKeptFmt, loaded.Kept);
  return out;
}

std::string PlanTodosJSON(std::string_view plan) {
  nlohmann::ordered_json todos = nlohmann::ordered_json::array();
  size_t start = 0;
  // <= lets the last line be read even without a final line feed; an empty plan reads one empty
  // line, which is no item.
  while (start <= plan.size() && todos.size() < kMaxSeedItems) {
    size_t end = plan.find('\n', start);
    if (end == std::string_view::npos) end = plan.size();
    ListItem it = listItem(plan.substr(start, end - start));
    if (it.Ok) {
      nlohmann::ordered_json t;
      t["content"] = it.Content;
      // The first item found is marked in progress and all later ones pending, whether they are
      // top-level items or sub-items.
      t["status"] = todos.empty() ? "in_progress" : "pending";
      // ordered_json keeps the order content, status, level; level is written only for sub-items.
      if (it.Level != 0) t["level"] = it.Level;
      todos.push_back(std::move(t));
    }
    start = end + 1;
  }
  if (todos.empty()) return {};
  nlohmann::ordered_json out;
  out["todos"] = std::move(todos);
  try {
    // dump throws on invalid UTF-8 in a string; the plan then gives no seed instead of an error.
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

std::string CheckpointDir(std::string_view session_path) {
  if (session_path.empty()) return {};
  constexpr std::string_view kExt = ".jsonl";
  // Only one ".jsonl" suffix is removed: "b.jsonl.jsonl" becomes "b.jsonl.ckpt", and other
  // extensions are kept.
  if (session_path.ends_with(kExt)) session_path.remove_suffix(kExt.size());
  return std::string(session_path) + ".ckpt";
}

std::string LastAssistantText(const std::vector<provider::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Answers that are only whitespace are skipped; the one returned keeps its own whitespace.
    if (it->Role == "assistant" && !base::strings::TrimSpace(it->Content).empty()) return it->Content;
  }
  return {};
}

}  // namespace penlark::control
