// Branches of a session, forks, switches, rewinds and summaries, and the typed commands' grammars.
#include "control/branch.h"

#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "agent/save.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "control/internal.h"

namespace penlark::control {

namespace {

// Parses the typed branch, rewind and switch arguments, draws the branch list as an indented tree,
// and runs the Controller operations that fork, branch, switch, rewind and summarize the open
// session. Each operation checks its preconditions first and reports a refusal through rewindFail,
// which warns and returns the same error. Forks and branches save the kept messages to a new
// session file with parent metadata, then make it active through switchTo, which also moves the
// checkpoint binding to that path. Rewinds, forks and summaries look up a turn's message boundary
// in cp_bound_ under mu_ and refuse when it is absent or lies past the current message count;
// kNoLimit stands for an open end in forgetBounds calls.
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

// ASCII digits only, whatever the locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer word; nullopt when it is not one or does not fit.
std::optional<int64_t> parseInt(std::string_view w) {
  if (!internal::IsDecimal(w)) return std::nullopt;
  // std::from_chars rejects a leading plus, so it is dropped here; a minus is left in place for
  // from_chars, which is how "-1" reaches callers as a negative value.
  if (w.front() == '+') w.remove_prefix(1);
  int64_t v = 0;
  // A value too large for int64 gives result_out_of_range and so nullopt; the end check rejects
  // any trailing bytes.
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

// The argument after its first word, trimmed (the argument itself is trimmed first).
std::string_view afterFirstWord(std::string_view arg) {
  arg = base::strings::TrimSpace(arg);
  // Skips the first word by scanning to the first ASCII space, so "2 a name " gives "a name".
  size_t i = 0;
  while (i < arg.size() && !base::strings::IsAsciiSpace(arg[i])) ++i;
  return base::strings::TrimSpace(arg.substr(i));
}

// Collapses each run of Unicode whitespace to one space and drops leading and trailing runs, then
// cuts to max runes: over the limit it keeps the first max-1 runes plus "...", or a single rune
// when max is 1; max of zero or less means no cut. Example: "  first", a newline, " question  "
// becomes "first question".
std::string oneLineBranch(std::string_view text, int64_t max) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < text.size();) {
    auto d = base::utf8::Decode(text.substr(i));
    const bool is_space = base::strings::IsUnicodeSpace(d.Rune);
    if (is_space) {
      // A pending space is recorded only once some text exists, so leading whitespace never emits
      // one, and it is written only before the next non-space rune, so trailing whitespace
      // vanishes.
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out.append(text.substr(i, d.Width));
    }
    i += d.Width;
  }
  // Counts runes, not bytes, so a multi-byte character counts once against max.
  const auto n = static_cast<int64_t>(base::utf8::RuneCount(out));
  if (max <= 0 || n <= max) return out;
  if (max == 1) return internal::FirstRunes(out, 1);
  return internal::FirstRunes(out, static_cast<size_t>(max - 1)) + "...";
}

// Only text starting with '[' or '{' gets a label; the checks run on the lowercased text, and the
// success label is tested before the error one, so it wins when both match.
std::optional<std::string> structuredBranchLabel(std::string_view text) {
  text = base::strings::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') return "JSON array";
  if (text.front() != '{') return std::nullopt;
  const std::string lower = base::strings::ToLower(text);
  if (lower.find("\"msg\"") != std::string::npos && lower.find("success") != std::string::npos) {
    return "JSON response: success";
  }
  if (lower.find("\"error\"") != std::string::npos || lower.find("\"errors\"") != std::string::npos) {
    return "JSON payload: error";
  }
  return "JSON object";
}

// Uses the trimmed name, else the trimmed preview; the width shrinks by 4 runes per depth from 32
// with a floor of 18, so depth 2 allows 24 runes and depth 4 or more allows 18.
std::string branchTitle(const agent::BranchInfo& b, int depth) {
  std::string title(base::strings::TrimSpace(b.Name));
  if (title.empty()) title = std::string(base::strings::TrimSpace(b.Preview));
  if (auto label = structuredBranchLabel(title)) return *label;
  std::string out = oneLineBranch(title, std::max<int64_t>(32 - 4 * int64_t{depth}, 18));
  return out.empty() ? "(untitled)" : out;
}

std::string branchDisplayName(const agent::BranchMeta& m) {
  // A blank name shows the bare id; otherwise the name with the id in parentheses.
  if (base::strings::TrimSpace(m.Name).empty()) return m.ID;
  return base::Sprintf("%s (%s)", m.Name, m.ID);
}

// The first message a rewrite of the conversation replaces: the one after the system message.
int64_t firstAfterSystem(const agent::Session& s) {
  // Runs inside the session's Read callback; 0 when the conversation is empty or does not open
  // with a system message.
  return s.Read([](const std::vector<provider::Message>& msgs) -> int64_t {
    return !msgs.empty() && msgs.front().Role == provider::kRoleSystem ? 1 : 0;
  });
}

}  // namespace

// ---- grammars and texts ---------------------------------------------------------------------------

base::Result<BranchTarget> ParseBranchTarget(std::string_view arg) {
  // Only the first word decides: a decimal first word must be a positive int64, while any other
  // first word makes the whole trimmed argument the name; an empty argument gives the default
  // target with HasTurn false.
  const auto words = internal::Fields(arg);
  if (words.empty()) return BranchTarget{};
  if (!internal::IsDecimal(words.front())) {
    return BranchTarget{.Turn = 0, .Name = std::string(base::strings::TrimSpace(arg)), .HasTurn = false};
  }
  auto n = parseInt(words.front());
  // Zero, negative and out-of-range numbers give the usage error rather than falling back to a
  // name, so "0" and "-1 x" fail while "2x" is a name.
  if (!n || *n <= 0) return base::Fail("usage: /branch [turn] [name]");
  return BranchTarget{.Turn = *n, .Name = std::string(afterFirstWord(arg)), .HasTurn = true};
}

base::Result<RewindTarget> ParseRewind(std::string_view arg, const std::vector<checkpoint::Meta>& checkpoints) {
  const auto words = internal::Fields(arg);
  // With no words the last checkpoint in the list is taken; an empty list fails here, but an
  // explicit turn below is accepted even with no checkpoints.
  if (words.empty()) {
    if (checkpoints.empty()) return base::Fail("no checkpoints available");
    return RewindTarget{.Turn = checkpoints.back().Turn, .Scope = RewindScope::Both};
  }
  auto n = parseInt(words.front());
  if (!n) return base::Fail(base::Errorf("invalid turn: %w", base::Error(base::Sprintf("%q is not a number", words.front()))));
  RewindTarget out{.Turn = *n, .Scope = RewindScope::Both};
  // Only the second word is read, case-insensitively; further words are ignored.
  if (words.size() > 1) {
    const std::string scope = base::strings::ToLower(words[1]);
    if (scope == "code") {
      out.Scope = RewindScope::Code;
    } else if (scope == "conversation") {
      out.Scope = RewindScope::Conversation;
    } else if (scope != "both") {
      return base::Fail(base::Sprintf("unknown scope %q", words[1]));
    }
  }
  return out;
}

std::string ShortBranchID(std::string_view id) {
  auto digits = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (!isDigit(id[i])) return false;
    }
    return true;
  };
  // Matches eight digits, '-', six digits and '.', and keeps characters 4 to 7, a dash and the six
  // digits, then up to three digits after the dot: "12345678-123456.9876x" gives
  // "5678-123456.987", and with no digit after the dot the dot is dropped too.
  if (id.size() >= 16 && digits(0, 8) && id[8] == '-' && digits(9, 15) && id[15] == '.') {
    std::string out = std::string(id.substr(4, 4)) + "-" + std::string(id.substr(9, 6));
    size_t n = 0;
    while (16 + n < id.size() && n < 3 && isDigit(id[16 + n])) ++n;
    if (n > 0) out += "." + std::string(id.substr(16, n));
    return out;
  }
  // Any other id is made one line and cut to 18 runes, 17 plus "..." when longer.
  return oneLineBranch(id, 18);
}

std::string FormatBranchTree(const std::vector<agent::BranchInfo>& branches, std::string_view current_id) {
  if (branches.empty()) return "branches: none";
  // emplace keeps the first index when ids repeat.
  std::map<std::string, size_t> by_id;
  for (size_t i = 0; i < branches.size(); ++i) by_id.emplace(branches[i].ID, i);
  std::vector<size_t> roots;
  std::map<size_t, std::vector<size_t>> children;
  for (size_t i = 0; i < branches.size(); ++i) {
    auto parent = by_id.find(branches[i].ParentID);
    // A branch whose parent id is empty or absent from the list is drawn as a root.
    if (branches[i].ParentID.empty() || parent == by_id.end()) {
      roots.push_back(i);
    } else {
      children[parent->second].push_back(i);
    }
  }
  std::string out = "branches:\n";
  std::set<size_t> drawn;
  // Draws one line per branch, then its children; last picks the corner glyph and whether the
  // children's prefix carries a vertical bar. The drawn set stops a second visit, which also ends
  // recursion through a parent cycle.
  auto walk = [&](auto&& self, size_t i, const std::string& prefix, int depth, bool last) -> void {
    if (!drawn.insert(i).second) return;
    const auto& b = branches[i];
    out += base::Sprintf("%s%s %s  %s  %s%s\n", prefix, last ? "└─" : "├─", ShortBranchID(b.ID), branchTitle(b, depth),
                         b.Turns == 1 ? std::string("1 turn") : base::Sprintf("%d turns", b.Turns),
                         b.ID == current_id ? "  current" : "");
    const auto& kids = children[i];
    const std::string next = prefix + (last ? "   " : "│  ");
    for (size_t k = 0; k < kids.size(); ++k) self(self, kids[k], next, depth + 1, k + 1 == kids.size());
  };
  for (size_t r = 0; r < roots.size(); ++r) walk(walk, roots[r], "", 0, r + 1 == roots.size());
  // Branches in a parent cycle are never reached from a root; each one still undrawn starts its
  // own top-level entry with a closing corner and draws the rest of its cycle beneath it.
  for (size_t i = 0; i < branches.size(); ++i) walk(walk, i, "", 0, true);  // branches caught in a cycle
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Result<agent::BranchInfo> ResolveBranch(const std::vector<agent::BranchInfo>& branches, std::string_view target) {
  // The target is matched as given; SwitchBranch trims it first.
  const std::string lower = base::strings::ToLower(target);
  std::vector<const agent::BranchInfo*> candidates;
  for (const auto& b : branches) {
    // An exact id, compared ignoring case, returns at once even if earlier branches already became
    // candidates.
    if (b.ID == target || base::strings::EqualFold(b.ID, target)) return b;
    const std::string name = base::strings::ToLower(base::strings::TrimSpace(b.Name));
    // Candidates are branches whose non-empty trimmed name equals the target ignoring case, or
    // whose id or short id starts with it ignoring case.
    if ((!b.Name.empty() && name == lower) || base::strings::ToLower(b.ID).starts_with(lower) ||
        base::strings::ToLower(ShortBranchID(b.ID)).starts_with(lower)) {
      candidates.push_back(&b);
    } else if (b.Path == target) {
      return b;
    }
  }
  // Exactly one candidate wins; two or more are ambiguous, for example a name that is also a
  // prefix of another branch's id.
  if (candidates.size() == 1) return *candidates.front();
  if (candidates.size() > 1) return base::Fail(base::Sprintf("branch %q is ambiguous", target));
  return base::Fail(base::Sprintf("branch %q not found", target));
}

// ---- Controller operations -------------------------------------------------------------------------

base::Error Controller::rewindFail(base::Error err) {
  // Every refusal in the operations below passes through here, so each produces one warning and
  // the caller gets the same error back.
  warn(err.Message());
  return err;
}

void Controller::switchTo(std::shared_ptr<agent::Session> session, const std::string& path) {
  // Without an executor only the path and the checkpoint binding change.
  if (executor_) executor_->SetSession(std::move(session));
  {
    std::lock_guard lk(mu_);
    session_path_ = path;
  }
  // Runs after the new path is stored; the tests show a fork starting with no boundaries and a
  // switch back restoring the branch's own.
  rebindCheckpoints(path);
}

// Saves msgs as a new session file whose branch metadata names the open session as its parent
// (fork_turn -1 for a branch of the whole conversation), then makes it the active session.
base::Result<std::string> Controller::saveBranchAndSwitch(std::vector<provider::Message> msgs, const std::string& name,
                                                          int64_t fork_turn) {
  // The parent id comes from the current path, read before switchTo replaces it.
  const std::string parent = agent::BranchID(SessionPath());
  // Stored as ForkMessageIndex: forking at turn 1 when each turn is a user message and an answer
  // keeps the system message plus turn 0's two, so 3.
  const auto copied = static_cast<int64_t>(msgs.size());
  auto next = std::make_shared<agent::Session>();
  next->Replace(std::move(msgs));
  const std::string path = agent::NewSessionPath(session_dir_, label_);
  // The session file and then its metadata are written before switching; a failure in either
  // returns with the open session still active.
  if (auto st = next->Save(path); !st) return base::Fail(rewindFail(st.error()));
  agent::BranchMeta meta{.Name = std::string(base::strings::TrimSpace(name)),
                         .ParentID = parent,
                         .ForkTurn = fork_turn,
                         .ForkMessageIndex = copied};
  if (auto st = agent::SaveBranchMeta(path, meta); !st) return base::Fail(rewindFail(st.error()));
  switchTo(std::move(next), path);
  return path;
}

base::Result<std::string> Controller::ForkNamed(int64_t turn, const std::string& name) {
  if (!executor_) return base::Fail(rewindFail(base::Error("checkpoints unavailable")));
  // A fork is a new file, so it needs a session directory.
  if (session_dir_.empty()) return base::Fail(rewindFail(base::Error("fork needs session persistence, which is disabled")));
  std::optional<int64_t> bound;
  bool running = false;
  {
    std::lock_guard lk(mu_);
    // The boundary and the running flags are read under one lock, so they describe the same
    // moment.
    if (auto it = cp_bound_.find(turn); it != cp_bound_.end()) bound = it->second;
    running = running_ || sync_running_;
  }
  if (running) return base::Fail(rewindFail(base::Error("cannot fork while a turn is running")));
  // A boundary past the end of the conversation points into messages that are gone.
  if (!bound || *bound > messageCount()) {
    return base::Fail(rewindFail(base::Error(base::Sprintf("fork unavailable for turn %d (resumed session)", turn))));
  }
  // A failed snapshot is only logged here, whereas Branch refuses on it.
  if (auto st = Snapshot(); !st) base::log::Warn("controller: pre-fork snapshot", {{"err", st.error().Message()}});
  auto msgs = History();
  // Keeps the first bound messages, everything before the turn's first message.
  if (static_cast<int64_t>(msgs.size()) > *bound) msgs.resize(static_cast<size_t>(*bound));
  PL_ASSIGN_OR_RETURN(std::string path, saveBranchAndSwitch(std::move(msgs), name, turn));
  notice(base::Sprintf("forked conversation at turn %d into a new session", turn));
  return path;
}

base::Result<std::string> Controller::Branch(const std::string& name) {
  if (!executor_) return base::Fail(rewindFail(base::Error("branch unavailable")));
  if (session_dir_.empty()) return base::Fail(rewindFail(base::Error("branch needs session persistence, which is disabled")));
  if (Running()) return base::Fail(rewindFail(base::Error("cannot branch while a turn is running")));
  // A session with no content yet is refused, which is all /branch reports before any turn.
  if (!executor_->Session()->HasContent()) return base::Fail(rewindFail(base::Error("nothing to branch yet")));
  if (auto st = Snapshot(); !st) return base::Fail(rewindFail(st.error()));
  // The whole history is copied; -1 marks a branch not tied to a turn.
  PL_ASSIGN_OR_RETURN(std::string path, saveBranchAndSwitch(History(), name, -1));
  notice(base::Sprintf("created branch %s", agent::BranchID(path)));
  return path;
}

base::Result<std::vector<agent::BranchInfo>> Controller::Branches() {
  if (session_dir_.empty()) return base::Fail("session persistence is disabled");
  // A failed snapshot fails the listing, and with it /switch and the tree text.
  PL_RETURN_IF_ERROR(Snapshot());
  return agent::ListBranches(session_dir_);
}

base::Result<agent::BranchInfo> Controller::SwitchBranch(const std::string& target) {
  const std::string t(base::strings::TrimSpace(target));
  if (t.empty()) return base::Fail(rewindFail(base::Error("usage: /switch <branch id|name>")));
  if (Running()) return base::Fail(rewindFail(base::Error("cannot switch branches while a turn is running")));
  auto list = Branches();
  if (!list) return base::Fail(rewindFail(list.error()));
  // Resolution uses the trimmed target, so "/switch my fork" matches a name containing a space.
  auto b = ResolveBranch(*list, t);
  if (!b) return base::Fail(rewindFail(b.error()));
  auto loaded = agent::LoadSession(b->Path);
  if (!loaded) return base::Fail(rewindFail(loaded.error()));
  // The loaded conversation replaces the executor's session, and the branch's path rebinds the
  // checkpoints.
  switchTo(std::move(loaded->Conversation), b->Path);
  notice(base::Sprintf("switched to branch %s", branchDisplayName(*b)));
  // Lines the loader skipped are reported as a warning after the switch notice.
  if (const std::string skipped = SkippedLinesNotice(b->Path, *loaded); !skipped.empty()) warn(skipped);
  return *b;
}

std::string Controller::BranchTreeText() {
  auto list = Branches();
  if (!list) return "branches: " + list.error().Message();
  const std::string path = SessionPath();
  // An empty session path passes an empty current id, so no line is marked current.
  return FormatBranchTree(*list, path.empty() ? std::string() : agent::BranchID(path));
}

std::vector<checkpoint::Meta> Controller::Checkpoints() const {
  std::shared_ptr<checkpoint::Store> store;
  {
    std::lock_guard lk(mu_);
    // Only the store pointer is copied under mu_; List runs outside the lock.
    store = cp_;
  }
  return store ? store->List() : std::vector<checkpoint::Meta>{};
}

base::Status Controller::Rewind(int64_t turn, RewindScope scope) {
  std::shared_ptr<checkpoint::Store> store;
  std::optional<int64_t> bound;
  bool running = false;
  {
    std::lock_guard lk(mu_);
    store = cp_;
    if (auto it = cp_bound_.find(turn); it != cp_bound_.end()) bound = it->second;
    running = running_ || sync_running_;
  }
  if (!store || !executor_) return base::Fail(rewindFail(base::Error("checkpoints unavailable")));
  if (running) return base::Fail(rewindFail(base::Error("cannot rewind while a turn is running")));
  // Both sets both flags; Code and Conversation each clear the other one.
  const bool code = scope != RewindScope::Conversation;
  const bool conversation = scope != RewindScope::Code;
  // The conversation part is checked before any file is touched, so a refusal restores nothing.
  if (conversation && (!bound || *bound > messageCount())) {
    return base::Fail(rewindFail(base::Error(base::Sprintf("conversation rewind unavailable for turn %d (resumed session)", turn))));
  }
  // Code is restored before the conversation is cut, and a restore failure returns before the
  // conversation is touched.
  if (code) {
    auto res = store->RestoreCode(turn);
    if (res.Err) return base::Fail(rewindFail(base::Errorf("rewind code: %w", *res.Err)));
    notice(base::Sprintf("rewound code to turn %d — %d file(s) restored, %d removed", turn, res.Restored.size(),
                         res.Removed.size()));
  }
  if (conversation) {
    auto session = executor_->Session();
    auto msgs = session->Snapshot();
    // The bound was checked against the message count, so this only shrinks: rewinding to turn 1
    // with bound 5 keeps the system message and turn 0's four messages.
    msgs.resize(static_cast<size_t>(*bound));
    session->Replace(std::move(msgs));
    // As the tests show, this leaves only the boundaries of earlier turns, {0:1} after a rewind to
    // turn 1; cp_turn_ makes the next turn reuse this turn's number.
    forgetBounds(turn, kNoLimit);
    {
      std::lock_guard lk(mu_);
      cp_turn_ = turn;
    }
    // A failed save after the rewind is only logged; the in-memory rewind stands.
    if (auto st = Snapshot(); !st) base::log::Warn("controller: snapshot after rewind", {{"err", st.error().Message()}});
    notice(base::Sprintf("rewound conversation to turn %d", turn));
  }
  return base::Ok();
}

base::Status Controller::SummarizeFrom(const base::Context& ctx, int64_t turn) { return summarize(ctx, turn, true); }
base::Status Controller::SummarizeUpTo(const base::Context& ctx, int64_t turn) { return summarize(ctx, turn, false); }

base::Status Controller::summarize(const base::Context& ctx, int64_t turn, bool from) {
  if (!executor_) return base::Fail(rewindFail(base::Error("checkpoints unavailable")));
  // The summary rewrites the conversation: it holds the turn guard, so no turn starts meanwhile.
  if (!takeGuard()) return base::Fail(rewindFail(base::Error("cannot summarize while a turn is running")));
  // Releases the guard on every return below, refusals and executor failures included.
  struct Release {
    Controller* C;
    ~Release() { C->releaseGuard(); }
  } release{this};
  std::optional<int64_t> bound;
  {
    std::lock_guard lk(mu_);
    if (auto it = cp_bound_.find(turn); it != cp_bound_.end()) bound = it->second;
  }
  if (!bound || *bound > messageCount()) {
    return base::Fail(rewindFail(base::Error(base::Sprintf("summarize unavailable for turn %d (resumed session)", turn))));
  }
  auto session = executor_->Session();
  // The boundary itself for a summary from the turn, or the index after the system message for one
  // up to it.
  const int64_t first_replaced = from ? *bound : firstAfterSystem(*session);
  base::Status st = from ? executor_->SummarizeFrom(ctx, *bound) : executor_->SummarizeUpTo(ctx, *bound);
  if (!st) return base::Fail(rewindFail(st.error()));
  // No boundary is trusted until the session is loaded again; the files keep those that still
  // name the start of their turn, those before the first replaced message.
  forgetBounds(kNoLimit, first_replaced);
  {
    std::lock_guard lk(mu_);
    // With boundaries 1, 5, 9 and 13, a summary from turn 2 replaces from index 9 and a reload
    // keeps 1, 5 and 9, while one up to turn 2 replaces from index 1 and keeps only turn 0's; the
    // cleared map refuses every rewind, fork and summary until then.
    cp_bound_.clear();
  }
  // A failed save after summarizing is only logged; the rewritten conversation stays in memory.
  if (auto save = Snapshot(); !save) base::log::Warn("controller: post-summarize snapshot", {{"err", save.error().Message()}});
  return base::Ok();
}

}  // namespace penlark::control
