// The completion popup: slash commands, their arguments and @-mentions of files, folders and MCP
// resources; recomputed after every change of the input.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "cli/render/view.h"
#include "control/slash.h"
#include "fileref/search.h"
#include "i18n/i18n.h"
#include "plugin/plugin.h"

namespace penlark::cli {

namespace {

// Caps the rows fileItems returns, counting directory entries and search hits together.
constexpr size_t kMaxListed = 200;
// Caps the search hits added to file rows, and is the limit handed to fileref::Search.
constexpr size_t kMaxSearched = 20;
// Height of the popup's visible window; longer lists scroll so that the selection stays in view.
constexpr int kShownRows = 8;

// Word separators: the @-mention scan stops at these, and a line without any of them is still a
// bare command name.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::string safe(std::string_view s) { return base::SanitizeTerminal(s); }

// Label and hint are sanitized because they are drawn; Insert stays raw because it goes into the
// input text as typed.
CompItem fromSlashItem(const control::SlashItem& it) {
  return CompItem{safe(it.Label), it.Insert, safe(it.Hint), it.Descend};
}

// The names in dir with whether each is a directory (links are not), directories first, each
// group in name order.
std::vector<std::pair<std::string, bool>> listDir(const std::string& dir) {
  std::vector<std::pair<std::string, bool>> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Entries that cannot be stat'd are skipped; lstat does not follow links, so a link to a
    // directory is listed as a plain name.
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    out.emplace_back(std::move(name), S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  // True sorts before false, so directories come first, then files, each group by byte order of
  // name.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second;
    return a.first < b.first;
  });
  return out;
}

}  // namespace

// ---- row sources ----

namespace {

// Case-insensitive prefix match on the label, so the prefix "/SK" keeps "/skills"; row order is
// kept.
std::vector<CompItem> filterByPrefix(const std::vector<CompItem>& rows, std::string_view prefix) {
  const std::string p = base::strings::ToLower(prefix);
  std::vector<CompItem> out;
  for (const auto& r : rows) {
    if (base::strings::ToLower(r.Label).starts_with(p)) out.push_back(r);
  }
  return out;
}

// Built-in rows come first, then the controller's commands, skills and the host's prompts, in that
// order. Each Insert ends with a space, so accepting one leaves the popup open for arguments.
std::vector<CompItem> slashItems(const ChatTUI& chat) {
  std::vector<CompItem> rows = BuiltinSlashRows();
  for (const auto& c : chat.Commands) rows.push_back({"/" + safe(c.Name), "/" + c.Name + " ", safe(c.Description), false});
  for (const auto& s : chat.Skills) {
    std::string hint = safe(s.Description);
    if (s.RunAs == skill::RunAs::Subagent) hint = "🧬 " + hint;
    rows.push_back({"/" + safe(s.Name), "/" + s.Name + " ", std::move(hint), false});
  }
  if (chat.Host) {
    for (const auto& p : chat.Host->Prompts()) {
      rows.push_back({"/" + safe(p.Name), "/" + p.Name + " ", safe(p.Description), false});
    }
  }
  return rows;
}

// What the argument rows of the line's command need; a source is asked only for its own command,
// so typing an argument of another command reads no configuration or session file.
control::SlashArgData slashArgData(const ChatTUI& chat, std::string_view word) {
  control::SlashArgData d;
  d.CurrentModel = chat.ModelRef;
  d.ProjectTrusted = chat.ProjectTrusted();
  if (word == "/skill" || word == "/skills") {
    d.Skills = chat.Skills;
    if (chat.Ctrl) d.DisabledSkills = chat.Ctrl->DisabledSkills();
  }
  if (word == "/mcp") {
    if (chat.Ctrl) {
      d.ConfiguredMCP = chat.Ctrl->ConfiguredMCPNames();
      d.DisconnectedMCP = chat.Ctrl->DisconnectedMCPNames();
    }
    if (chat.Host) d.MCPServers = chat.Host->ServerNames();
  }
  return d;
}

// Everything up to the first blank, or the whole string when there is none.
std::string_view firstWord(std::string_view v) {
  const size_t sp = v.find_first_of(" \t\n");
  return v.substr(0, sp);
}

bool isSubcommandWord(std::string_view w) { return w == "/mcp" || w == "/skill" || w == "/skills"; }

// Whether v is "/switch" followed by blanks only: the form that lists the branches.
bool switchListingForm(std::string_view v) {
  // The first blank must sit at index 7, right after "/switch", so "/switcher" fails. "/switch  "
  // passes, while "/switch main" fails because an argument is typed.
  return v.starts_with("/switch") && v.find_first_of(" \t") == 7 && base::strings::TrimSpace(v.substr(7)).empty();
}

// The hint uses the branch name, else its preview, and is left empty when both are empty.
std::vector<CompItem> branchRows(const std::vector<agent::BranchInfo>& branches) {
  std::vector<CompItem> out;
  for (const auto& b : branches) {
    std::string hint;
    const std::string& what = b.Name.empty() ? b.Preview : b.Name;
    if (!what.empty()) hint = base::Sprintf("%d turns · %s", b.Turns, safe(what));
    out.push_back({safe(b.ID), b.ID, std::move(hint), false});
  }
  return out;
}

// /switch's rows: the branch ids, only while no argument word is typed. The listing snapshots
// the session and reads every session file, so it runs off the update step; its rows replace
// the shown ones when it is in.
std::optional<SlashArgRows> branchArgItems(ChatTUI& chat, std::string_view v) {
  // Returning nullopt for any other line lets the next argument source in UpdateCompletion try it.
  if (v.find_first_of(" \t") != 7 || !v.starts_with("/switch")) return std::nullopt;
  SlashArgRows out;
  // Rows replace the text after the last blank; for "/switch " that is from 8.
  out.ReplaceFrom = v.find_last_of(" \t") + 1;
  // Once an argument word is typed, or without a controller, the rows are empty, which closes the
  // popup.
  if (!switchListingForm(v) || !chat.Ctrl) return out;
  // SwitchListing keeps a second listing from being queued while one is pending; fresh rows need
  // no listing at all.
  if (!chat.SwitchRowsFresh && !chat.SwitchListing) {
    chat.SwitchListing = true;
    chat.Deferred.push_back([ctrl = chat.Ctrl](const base::Context&) -> tui::Msg {
      auto listed = ctrl->Branches();
      std::vector<CompItem> rows = listed ? branchRows(*listed) : std::vector<CompItem>{};
      return ApplyMsg{[ctrl, rows = std::move(rows)](ChatTUI& c) -> tui::Cmd {
        c.SwitchListing = false;
        // Rows listed for a controller that has since been replaced are dropped.
        if (c.Ctrl != ctrl) return {};
        c.SwitchRows = rows;
        c.SwitchRowsFresh = true;
        // Fresh now, so this shows the rows without listing again.
        if (switchListingForm(c.Input.Value())) c.UpdateCompletion();
        return {};
      }};
    });
  }
  // Until the deferred listing arrives, the previous SwitchRows are shown, which may be empty.
  out.Items = chat.SwitchRows;
  return out;
}

// With a server, the server must match exactly and rest is a URI prefix. Without one, rest is
// matched as a prefix of "server:uri".
std::vector<CompItem> resourceItems(const ChatTUI& chat, std::optional<std::string_view> server, std::string_view rest) {
  std::vector<CompItem> out;
  if (!chat.Host) return out;
  for (const auto& r : chat.Host->Resources()) {
    const std::string key = r.Server + ":" + r.URI;
    const bool ok = server ? (r.Server == *server && r.URI.starts_with(rest)) : key.starts_with(rest);
    if (!ok) continue;
    out.push_back({"@" + safe(key), "@" + key, r.Name.empty() ? "resource" : safe(r.Name), false});
  }
  return out;
}

}  // namespace

// Splits at the last '/': "src/ch" lists "src/" for names starting "ch", and a token without '/'
// lists ".".
std::vector<CompItem> ChatTUI::fileItems(std::string_view token) {
  const size_t slash = token.rfind('/');
  const std::string dir(slash == std::string_view::npos ? std::string_view() : token.substr(0, slash + 1));
  const std::string base(slash == std::string_view::npos ? token : token.substr(slash + 1));
  std::vector<CompItem> rows;
  for (const auto& [name, is_dir] : listDir(dir.empty() ? "." : dir)) {
    if (rows.size() >= kMaxListed) break;
    // Hidden names are offered only once the typed part itself starts with a dot.
    if (name.starts_with(".") && !base.starts_with(".")) continue;
    if (!name.starts_with(base)) continue;
    // Directories set Descend, so accepting one keeps the popup open for the next level.
    if (is_dir) {
      rows.push_back({safe(name) + "/", "@" + dir + name + "/", "dir", true});
    } else {
      rows.push_back({safe(name), "@" + dir + name, "", false});
    }
  }
  // A token with a path part gets only its directory listing, with no search or resource rows.
  if (slash != std::string_view::npos) return rows;
  const auto found = searchFileRefs(base);
  // Search hits fill what the listing left, up to 20: 190 listed rows leave room for 10.
  const size_t room = std::min(kMaxSearched, kMaxListed - std::min(rows.size(), kMaxListed));
  const size_t listed = rows.size();
  for (size_t i = 0; i < found.size() && i < room && rows.size() < kMaxListed; ++i) {
    const std::string& path = found[i];
    // Only listed rows are checked, with the Insert's leading '@' stripped before comparing to the
    // search path.
    const bool dup = std::any_of(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(listed),
                                 [&](const CompItem& r) { return std::string_view(r.Insert).substr(1) == path; });
    if (!dup) rows.push_back({safe(path), "@" + path, "file", false});
  }
  for (auto& r : resourceItems(*this, std::nullopt, token)) rows.push_back(std::move(r));
  return rows;
}

// Results are kept per query string, so retyping a query does not search the tree again; entries
// are only added here.
const std::vector<std::string>& ChatTUI::searchFileRefs(const std::string& query) {
  auto it = FileSearchCache.find(query);
  if (it == FileSearchCache.end()) {
    it = FileSearchCache.emplace(query, fileref::Search(".", query, static_cast<int>(kMaxSearched))).first;
  }
  return it->second;
}

// "name:rest" is treated as a resource reference only when name is a known server; otherwise, as
// with "src:x" without a server "src", it is a file token.
std::vector<CompItem> ChatTUI::atItems(std::string_view token) {
  const size_t colon = token.find(':');
  if (colon != std::string_view::npos && colon > 0 && Host) {
    const std::string server(token.substr(0, colon));
    const auto names = Host->ServerNames();
    if (std::find(names.begin(), names.end(), server) != names.end()) {
      return resourceItems(*this, server, token.substr(colon + 1));
    }
  }
  return fileItems(token);
}

// ---- the popup ----

void ChatTUI::showCompletion(std::vector<CompItem> rows, CompKind kind, size_t replace_from) {
  // The selection survives only while the popup stays the same kind and the index still fits the
  // new rows; otherwise it returns to the first row.
  const bool keep = Comp.Active && Comp.Kind == kind && Comp.Sel < static_cast<int>(rows.size());
  const int sel = keep ? Comp.Sel : 0;
  Comp = Completion{true, kind, std::move(rows), sel, static_cast<int>(replace_from)};
}

// Recomputes the popup from the whole input in this order: an @-mention in the last word, then a
// "/sub?" listing, then a command name, then the argument sources.
void ChatTUI::UpdateCompletion() {
  const std::string v = Input.Value();
  // Walks back over the last word only. An '@' counts at the start or after a blank, so "a@b"
  // gives no mention rows. A mention with no rows falls through to slash handling.
  for (size_t i = v.size(); i-- > 0;) {
    if (blank(v[i])) break;
    if (v[i] != '@') continue;
    if (i == 0 || blank(v[i - 1])) {
      auto rows = atItems(std::string_view(v).substr(i + 1));
      if (!rows.empty()) {
        showCompletion(std::move(rows), CompKind::Mention, i);
        return;
      }
    }
    break;
  }
  // Leaving the listing form marks the branch rows stale, so returning to it lists the branches
  // again.
  if (!switchListingForm(v)) SwitchRowsFresh = false;
  if (!v.starts_with("/")) {
    Comp = Completion{};
    return;
  }
  // "/mcp?" lists the subcommand's arguments as if "/mcp " were typed. Each insert gains a leading
  // space and replaces the "?" from index 4, so choosing x gives "/mcp x".
  if (v.ends_with("?") && isSubcommandWord(std::string_view(v).substr(0, v.size() - 1))) {
    auto [items, from] = control::SlashArgItems(v.substr(0, v.size() - 1) + " ",
                                                 slashArgData(*this, std::string_view(v).substr(0, v.size() - 1)));
    (void)from;
    std::vector<CompItem> rows;
    for (const auto& it : items) {
      CompItem r = fromSlashItem(it);
      r.Insert = " " + r.Insert;
      rows.push_back(std::move(r));
    }
    if (!rows.empty()) {
      showCompletion(std::move(rows), CompKind::Args, v.size() - 1);
      return;
    }
  }
  // No blank yet means a command name is being typed.
  if (v.find_first_of(" \t\n") == std::string::npos) {
    auto rows = filterByPrefix(slashItems(*this), v);
    if (rows.empty()) {
      Comp = Completion{};
    } else {
      showCompletion(std::move(rows), CompKind::Slash, 0);
    }
    return;
  }
  const std::string_view word = firstWord(v);
  // A bare subcommand word followed by a blank shows nothing.
  if (isSubcommandWord(word) && base::strings::TrimSpace(std::string_view(v).substr(word.size())).empty() &&
      (v.back() == ' ' || v.back() == '\t')) {
    Comp = Completion{};
    return;
  }
  // Sources are tried in a fixed order: /switch, a registered source for the word, the theme
  // arguments, then the controller's generic argument rows.
  std::optional<SlashArgRows> found = branchArgItems(*this, v);
  if (!found) {
    if (SlashArgSource source = FindSlashArgs(word)) found = source(*this, v);
  }
  if (!found) {
    if (auto theme = ThemeArgItems(v); theme.Handled) found = SlashArgRows{std::move(theme.Items), theme.Start};
  }
  if (!found) {
    auto [items, from] = control::SlashArgItems(v, slashArgData(*this, word));
    SlashArgRows rows;
    rows.ReplaceFrom = from;
    for (const auto& it : items) rows.Items.push_back(fromSlashItem(it));
    found = std::move(rows);
  }
  if (found->Items.empty()) {
    Comp = Completion{};
  } else {
    showCompletion(std::move(found->Items), CompKind::Args, found->ReplaceFrom);
  }
}

void ChatTUI::AcceptCompletion() {
  // A closed popup or an out-of-range selection just resets the popup.
  if (!Comp.Active || Comp.Sel < 0 || Comp.Sel >= static_cast<int>(Comp.Items.size())) {
    Comp = Completion{};
    return;
  }
  const CompItem item = Comp.Items[static_cast<size_t>(Comp.Sel)];
  const std::string v = Input.Value();
  // ReplaceFrom is clamped into [0, length] before cutting the input.
  const size_t from = std::min(static_cast<size_t>(std::max(Comp.ReplaceFrom, 0)), v.size());
  Input.SetValue(v.substr(0, from) + item.Insert);
  GrowInputToFit();
  UpdateCompletion();
  // After a descend or a trailing space, the recomputed popup is what should show next.
  if (item.Descend || item.Insert.ends_with(" ")) return;
  // When the only row left is exactly the text just inserted, the popup closes instead of offering
  // it again.
  if (Comp.Active && Comp.Items.size() == 1) {
    const std::string now = Input.Value();
    const size_t at = std::min(static_cast<size_t>(std::max(Comp.ReplaceFrom, 0)), now.size());
    if (now.substr(at) == Comp.Items[0].Insert) Comp = Completion{};
  }
}

// True when the trimmed input already equals the selected row's label.
bool ChatTUI::CompletionExactLabel() const {
  return Comp.Active && Comp.Sel >= 0 && Comp.Sel < static_cast<int>(Comp.Items.size()) &&
         base::strings::TrimSpace(Input.Value()) == Comp.Items[static_cast<size_t>(Comp.Sel)].Label;
}

bool ChatTUI::CompletionBareOverlayCommand() const {
  const std::string_view t = base::strings::TrimSpace(Input.Value());
  return t == "/mcp" || t == "/skills";
}

std::string ChatTUI::RenderCompletion() const {
  if (!Comp.Active || Comp.Items.empty()) return "";
  const int n = static_cast<int>(Comp.Items.size());
  int start = 0;
  // The window is centred on the selection and clamped to the list: with 20 rows, Sel 15 starts at
  // 11 and Sel 19 starts at 12.
  if (n > kShownRows) start = std::clamp(Comp.Sel - kShownRows / 2, 0, n - kShownRows);
  std::string out;
  for (int i = start; i < std::min(n, start + kShownRows); ++i) {
    const CompItem& it = Comp.Items[static_cast<size_t>(i)];
    if (i == Comp.Sel) {
      out += Accent("› ") + (UseColor() ? Styles().CompletionSelected.Render(it.Label) : it.Label);
    } else {
      out += "  " + it.Label;
    }
    if (!it.Hint.empty()) out += "  " + Dim(it.Hint);
    out += "\n";
  }
  const auto& t = i18n::Active();
  // The footer hint depends on the kind: mention rows get the file hint, and all others get the
  // slash hint.
  out += Dim(Comp.Kind == CompKind::Mention ? t.CompHintFile : t.CompHintSlash);
  // A long path or description is cut at the screen's edge, never wrapped onto the next row.
  return ViewProtectLines(out, std::max(Width, 10));
}

}  // namespace penlark::cli
