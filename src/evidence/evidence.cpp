#include "evidence/evidence.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace penlark::evidence {
namespace {

using base::json::Value;
using base::strings::TrimSpace;

// A successful receipt from one of these tools is marked Write and counts toward path coverage
// without needing reads.
bool IsWriterTool(std::string_view name) {
  return name == "write_file" || name == "edit_file" || name == "multi_edit" || name == "delete_range" ||
         name == "delete_symbol" || name == "notebook_edit";
}

// Trimmed so comparisons and EffectiveStatus never see surrounding whitespace.
void NormalizeTodo(TodoItem& t) {
  t.Content = std::string(TrimSpace(t.Content));
  t.Status = std::string(TrimSpace(t.Status));
  t.ActiveForm = std::string(TrimSpace(t.ActiveForm));
}

// A blank status counts as "pending", so it is never done.
bool IsDone(const TodoItem& t) { return EffectiveStatus(t) == "completed"; }

// Index is 1-based: the item at position 0 gets Index 1. effective_status chooses whether a blank
// status is reported as "pending".
TodoStepMatch MatchOf(const TodoItem& t, size_t index, bool effective_status) {
  return TodoStepMatch{true, static_cast<int64_t>(index + 1), t.Content,
                       effective_status ? EffectiveStatus(t) : t.Status, t.ActiveForm};
}

// Resolves a step against a list: a 1-based number (one trailing full stop allowed), else the
// first item whose content or active form has the same text.
std::optional<size_t> ResolveStep(std::string_view step, const std::vector<TodoItem>& list) {
  std::string_view s = step;
  // For example "2." with a three-item list loses the stop, parses as 2 and resolves to position
  // 1; "+3" parses as 3.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  s = TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Trailing text such as "2a" leaves ptr short of the end, and 0 or a number past the list falls
  // through to the text match.
  if (!s.empty() && ec == std::errc() && ptr == s.data() + s.size() && n >= 1 &&
      static_cast<uint64_t>(n) <= list.size()) {
    return static_cast<size_t>(n - 1);
  }
  for (size_t i = 0; i < list.size(); ++i) {
    // The untrimmed step is fine here because SameText trims and folds case, so "Run tests"
    // matches " run tests".
    if (SameText(list[i].Content, step) || SameText(list[i].ActiveForm, step)) return i;
  }
  return std::nullopt;
}

// Either field matching is enough; two blank fields never match, since SameText is false on empty
// text.
bool SameIdentity(const TodoItem& a, const TodoItem& b) {
  return SameText(a.Content, b.Content) || SameText(a.ActiveForm, b.ActiveForm);
}

// Entries that normalize to empty are dropped, so whitespace-only paths never count.
std::vector<std::string> NormalizePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::string n = NormalizePath(p);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

const Value* Member(const Value& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing or non-string member gives an empty string, which callers treat as absent.
std::string TrimmedString(const Value& obj, const char* key) {
  const Value* v = Member(obj, key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(TrimSpace(v->get_ref<const std::string&>()));
}

// All or nothing: a single non-string element rejects the whole list.
std::optional<std::vector<std::string>> StringList(const Value* v) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// s with every character replaced by its simple case folding, for comparing texts without case.
// The folding is taken as the lower case of the upper case, which also brings the variant forms
// (final sigma, long s, the Greek symbol letters) onto one letter; the Turkish dotted capital I
// and dotless i have no simple folding and stay as they are. Bytes that are not valid UTF-8 are
// kept.
std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto d = base::utf8::Decode(s.substr(i));
    if (!d.Ok) {
      out += s[i];
    } else if (d.Rune == 0x130 || d.Rune == 0x131) {
      base::utf8::AppendRune(out, d.Rune);
    } else {
      const auto r = static_cast<utf8proc_int32_t>(d.Rune);
      base::utf8::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(utf8proc_toupper(r))));
    }
    i += d.Width;
  }
  return out;
}

}  // namespace

// "  " gives "pending"; " completed " gives "completed".
std::string EffectiveStatus(const TodoItem& t) {
  std::string_view s = TrimSpace(t.Status);
  return s.empty() ? std::string("pending") : std::string(s);
}

bool SameText(std::string_view a, std::string_view b) {
  a = TrimSpace(a);
  b = TrimSpace(b);
  // Empty text never matches, not even other empty text, so blank fields cannot identify an item.
  if (a.empty() || b.empty()) return false;
  return FoldCase(a) == FoldCase(b);
}

std::string NormalizePath(std::string_view raw) {
  std::string p(TrimSpace(raw));
  if (p.empty()) return {};
  // Backslashes become slashes before cleaning, so both separator styles name the same stored
  // path.
  std::replace(p.begin(), p.end(), '\\', '/');
  return base::path::Clean(p);
}

Value ToJSON(const TodoItem& t) {
  Value v = Value::object();
  v["content"] = t.Content;
  v["status"] = t.Status;
  if (!t.ActiveForm.empty()) v["activeForm"] = t.ActiveForm;
  if (t.Level != 0) v["level"] = t.Level;
  return v;
}

Value ToJSON(const Receipt& r) {
  Value v = Value::object();
  v["tool_name"] = r.ToolName;
  if (!r.Args.empty()) {
    auto parsed = base::json::Parse(r.Args);
    // Arguments that parse are stored as JSON; anything else is kept as the raw string.
    v["args"] = parsed ? std::move(*parsed) : Value(r.Args);
  }
  v["success"] = r.Success;
  if (!r.Command.empty()) v["command"] = r.Command;
  if (!r.Step.empty()) v["step"] = r.Step;
  if (r.TodoStep) {
    Value m = Value::object();
    m["Found"] = r.TodoStep->Found;
    m["Index"] = r.TodoStep->Index;
    m["Content"] = r.TodoStep->Content;
    m["Status"] = r.TodoStep->Status;
    m["ActiveForm"] = r.TodoStep->ActiveForm;
    v["todo_step"] = std::move(m);
  }
  if (!r.Paths.empty()) v["paths"] = r.Paths;
  if (r.Read) v["read"] = true;
  if (r.Write) v["write"] = true;
  if (!r.Todos.empty()) {
    Value list = Value::array();
    for (const auto& t : r.Todos) list.push_back(ToJSON(t));
    v["todos"] = std::move(list);
  }
  return v;
}

// Missing or null members keep their defaults; a wrong type in any item, or a non-integer level,
// rejects the whole list.
std::optional<std::vector<TodoItem>> TodoItemsFromJSON(const Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<TodoItem> out;
  for (const auto& e : v) {
    if (!e.is_object()) return std::nullopt;
    TodoItem t;
    for (auto [key, field] : {std::pair{"content", &t.Content}, std::pair{"status", &t.Status},
                              std::pair{"activeForm", &t.ActiveForm}}) {
      const Value* m = Member(e, key);
      if (m == nullptr || m->is_null()) continue;
      if (!m->is_string()) return std::nullopt;
      *field = m->get<std::string>();
    }
    if (const Value* lv = Member(e, "level"); lv != nullptr && !lv->is_null()) {
      if (!lv->is_number_integer()) return std::nullopt;
      t.Level = lv->get<int64_t>();
    }
    out.push_back(std::move(t));
  }
  return out;
}

Receipt ReceiptFromToolCall(std::string_view tool_name, std::string_view args, bool success, bool read_only) {
  Receipt r;
  r.ToolName = std::string(tool_name);
  r.Args = std::string(args);
  r.Success = success;
  auto parsed = base::json::Parse(args);
  if (parsed && parsed->is_object()) {
    const Value& obj = *parsed;
    if (tool_name == "bash") r.Command = TrimmedString(obj, "command");
    if (tool_name == "complete_step") r.Step = TrimmedString(obj, "step");
    if (tool_name == "todo_write") {
      if (auto todos = TodoItemsFromJSON(Member(obj, "todos") ? *Member(obj, "todos") : Value())) {
        r.Todos = std::move(*todos);
        for (auto& t : r.Todos) NormalizeTodo(t);
      }
    }
    // Single-path keys are collected first, then the list keys, in order; duplicates are kept
    // until NormalizePaths.
    for (const char* key : {"path", "file_path", "notebook_path"}) {
      std::string p = TrimmedString(obj, key);
      if (!p.empty()) r.Paths.push_back(std::move(p));
    }
    for (const char* key : {"paths", "file_paths"}) {
      if (auto list = StringList(Member(obj, key))) {
        for (auto& p : *list) r.Paths.push_back(std::move(p));
      }
    }
  }
  // The writer check wins. A read needs a reading tool by name or a read-only call with at least
  // one path, so a read-only call without paths is neither.
  if (IsWriterTool(tool_name)) {
    r.Write = true;
  } else if (tool_name == "read_file" || tool_name == "grep" || tool_name == "ls" ||
             (read_only && !r.Paths.empty())) {
    r.Read = true;
  }
  return r;
}

std::shared_ptr<Ledger> NewLedger() { return std::make_shared<Ledger>(); }

namespace {
const base::ContextKey<std::shared_ptr<Ledger>> kLedgerKey;
}

base::Context WithLedger(const base::Context& ctx, std::shared_ptr<Ledger> ledger) {
  return ctx.WithValue(kLedgerKey, std::move(ledger));
}

// The pointer is owned by the shared_ptr in the context; it is null when no ledger, or a null one,
// was stored.
Ledger* FromContext(const base::Context& ctx) {
  const auto* p = ctx.Value(kLedgerKey);
  return p == nullptr ? nullptr : p->get();
}

void Ledger::Record(Receipt r) {
  // Normalization runs before the lock so the critical section holds only the lookup and the push.
  r.Command = std::string(TrimSpace(r.Command));
  r.Step = std::string(TrimSpace(r.Step));
  r.Paths = NormalizePaths(r.Paths);
  for (auto& t : r.Todos) NormalizeTodo(t);
  std::lock_guard lk(mu_);
  if (r.ToolName == "complete_step" && r.Success && !r.Step.empty() && !r.TodoStep) {
    if (const Receipt* latest = latestTodoWriteLocked()) {
      if (auto i = ResolveStep(r.Step, latest->Todos)) r.TodoStep = MatchOf(latest->Todos[*i], *i, false);
    }
  }
  receipts_.push_back(std::move(r));
}

void Ledger::Reset() {
  std::lock_guard lk(mu_);
  receipts_.clear();
}

// Returns a copy so callers can read it without holding the lock.
std::vector<Receipt> Ledger::Receipts() const {
  std::lock_guard lk(mu_);
  return receipts_;
}

// The caller must hold mu_; the pointer is into receipts_ and is valid only while the lock is held
// and nothing is pushed.
const Receipt* Ledger::latestTodoWriteLocked() const {
  for (auto it = receipts_.rbegin(); it != receipts_.rend(); ++it) {
    if (it->ToolName == "todo_write" && it->Success) return &*it;
  }
  return nullptr;
}

bool Ledger::HasSuccessfulCommand(std::string_view command) const {
  // Index -1 makes every receipt eligible.
  return HasSuccessfulCommandAfter(command, -1);
}

// Matching is exact on trimmed text (Record trims commands too); only receipts strictly after
// index count, so index 3 searches from receipt 4.
bool Ledger::HasSuccessfulCommandAfter(std::string_view command, int64_t index) const {
  std::string_view want = TrimSpace(command);
  if (want.empty()) return false;
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < receipts_.size(); ++i) {
    if (static_cast<int64_t>(i) <= index) continue;
    const Receipt& r = receipts_[i];
    if (r.ToolName == "bash" && r.Success && r.Command == want) return true;
  }
  return false;
}

// Any successful complete_step after index counts, whatever its step.
bool Ledger::HasSuccessfulCompleteStepAfter(int64_t index) const {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < receipts_.size(); ++i) {
    if (static_cast<int64_t>(i) > index && receipts_[i].ToolName == "complete_step" && receipts_[i].Success)
      return true;
  }
  return false;
}

bool Ledger::HasSuccessfulTodoWrite() const {
  std::lock_guard lk(mu_);
  return latestTodoWriteLocked() != nullptr;
}

std::vector<TodoStepMatch> Ledger::IncompleteLatestTodos() const {
  std::lock_guard lk(mu_);
  std::vector<TodoStepMatch> out;
  const Receipt* latest = latestTodoWriteLocked();
  if (latest == nullptr) return out;
  for (size_t i = 0; i < latest->Todos.size(); ++i) {
    // Effective status is reported, so a blank status shows as "pending".
    if (!IsDone(latest->Todos[i])) out.push_back(MatchOf(latest->Todos[i], i, true));
  }
  return out;
}

std::pair<int64_t, bool> Ledger::LatestSuccessfulWriterIndex() const {
  std::lock_guard lk(mu_);
  for (size_t i = receipts_.size(); i-- > 0;) {
    // Scans from the end, so the highest index wins; (-1, false) when there is no successful
    // write.
    if (receipts_[i].Success && receipts_[i].Write) return {static_cast<int64_t>(i), true};
  }
  return {-1, false};
}

// A receipt qualifies if any one of its paths is among the wanted ones.
std::pair<int64_t, bool> Ledger::LatestSuccessfulWriteIndex(const std::vector<std::string>& paths) const {
  const std::vector<std::string> want = NormalizePaths(paths);
  if (want.empty()) return {-1, false};
  std::lock_guard lk(mu_);
  for (size_t i = receipts_.size(); i-- > 0;) {
    const Receipt& r = receipts_[i];
    if (!r.Success || !r.Write) continue;
    for (const auto& p : r.Paths) {
      if (std::find(want.begin(), want.end(), p) != want.end()) return {static_cast<int64_t>(i), true};
    }
  }
  return {-1, false};
}

// Every wanted path must be met, possibly by different receipts. For example, wanting {a, b} with
// a write of a and a read of b gives true when reads count and false otherwise; the set collapses
// duplicate wants.
bool Ledger::coveredLocked(const std::vector<std::string>& paths, bool reads_count) const {
  const std::vector<std::string> normalized = NormalizePaths(paths);
  const std::set<std::string> want(normalized.begin(), normalized.end());
  if (want.empty()) return false;
  std::set<std::string> met;
  for (const Receipt& r : receipts_) {
    if (!r.Success || !(r.Write || (reads_count && r.Read))) continue;
    for (const auto& p : r.Paths) {
      if (want.contains(p)) met.insert(p);
    }
  }
  return met == want;
}

bool Ledger::HasSuccessfulWrite(const std::vector<std::string>& paths) const {
  std::lock_guard lk(mu_);
  return coveredLocked(paths, false);
}

bool Ledger::HasSuccessfulReadOrWrite(const std::vector<std::string>& paths) const {
  std::lock_guard lk(mu_);
  return coveredLocked(paths, true);
}

std::pair<TodoStepMatch, bool> Ledger::MatchLatestTodoStep(std::string_view step) const {
  if (TrimSpace(step).empty()) return {TodoStepMatch{}, false};
  std::lock_guard lk(mu_);
  const Receipt* latest = latestTodoWriteLocked();
  if (latest == nullptr) return {TodoStepMatch{}, false};
  if (auto i = ResolveStep(step, latest->Todos)) return {MatchOf(latest->Todos[*i], *i, false), true};
  return {TodoStepMatch{}, true};
}

std::pair<std::vector<TodoStepMatch>, bool> Ledger::UnverifiedCompletedTodos(
    std::vector<TodoItem> todos) const {
  for (auto& t : todos) NormalizeTodo(t);
  std::vector<Receipt> receipts;
  {
    std::lock_guard lk(mu_);
    receipts = receipts_;
  }
  const Receipt* previous = nullptr;
  for (auto it = receipts.rbegin(); it != receipts.rend(); ++it) {
    if (it->ToolName == "todo_write" && it->Success) {
      previous = &*it;
      break;
    }
  }
  if (previous == nullptr) return {{}, false};
  std::vector<TodoStepMatch> out;
  for (size_t p = 0; p < todos.size(); ++p) {
    const TodoItem& item = todos[p];
    if (!IsDone(item)) continue;
    const auto& prev = previous->Todos;
    // The same-position check comes first; the loop below still finds the item after a reordering.
    bool was_done = p < prev.size() && IsDone(prev[p]) && SameIdentity(prev[p], item);
    for (size_t j = 0; !was_done && j < prev.size(); ++j) {
      was_done = IsDone(prev[j]) && SameIdentity(prev[j], item);
    }
    if (was_done) continue;
    bool signed_off = false;
    for (const Receipt& r : receipts) {
      if (r.ToolName != "complete_step" || !r.Success || r.Step.empty()) continue;
      // A bound match is compared by text, so a step recorded as "2" still counts after the item
      // moves.
      if (r.TodoStep) {
        signed_off =
            SameText(r.TodoStep->Content, item.Content) || SameText(r.TodoStep->ActiveForm, item.ActiveForm);
      } else {
        // An unbound step is resolved against the new list and must land on this very position.
        auto i = ResolveStep(r.Step, todos);
        signed_off = i && *i == p;
      }
      if (signed_off) break;
    }
    if (!signed_off) out.push_back(MatchOf(item, p, true));
  }
  return {std::move(out), true};
}

}  // namespace penlark::evidence
