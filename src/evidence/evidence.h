// The evidence ledger: what really happened in the current user turn, one receipt per executed
// tool call. complete_step, todo_write and the turn's readiness gate read it instead of trusting
// the model's own account.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace penlark::evidence {

struct TodoItem {
  std::string Content;
  std::string Status;
  std::string ActiveForm;
  int64_t Level = 0;

  bool operator==(const TodoItem&) const = default;
};

struct TodoStepMatch {
  bool Found = false;
  int64_t Index = 0;  // 1-based position in its list
  std::string Content;
  std::string Status;
  std::string ActiveForm;

  bool operator==(const TodoStepMatch&) const = default;
};

struct Receipt {
  std::string ToolName;
  std::string Args;  // raw JSON text
  bool Success = false;
  std::string Command;
  std::string Step;
  std::optional<TodoStepMatch> TodoStep;
  std::vector<std::string> Paths;
  bool Read = false;
  bool Write = false;
  std::vector<TodoItem> Todos;
};

// JSON forms with the ledger's keys; empty members are left out.
base::json::Value ToJSON(const Receipt& r);
base::json::Value ToJSON(const TodoItem& t);
// Decodes a to-do item list; nullopt when v is not a list of objects of the right shape.
std::optional<std::vector<TodoItem>> TodoItemsFromJSON(const base::json::Value& v);

// The item's status trimmed, or "pending" when empty.
std::string EffectiveStatus(const TodoItem& t);
// Both non-empty after trimming and equal ignoring letter case.
bool SameText(std::string_view a, std::string_view b);
// Trimmed, backslashes to slashes, cleaned lexically; empty when nothing is left.
std::string NormalizePath(std::string_view p);

Receipt ReceiptFromToolCall(std::string_view tool_name, std::string_view args, bool success, bool read_only);

class Ledger {
 public:
  void Record(Receipt r);
  void Reset();

  bool HasSuccessfulCommand(std::string_view command) const;
  bool HasSuccessfulCommandAfter(std::string_view command, int64_t index) const;
  bool HasSuccessfulCompleteStepAfter(int64_t index) const;
  bool HasSuccessfulTodoWrite() const;
  std::vector<TodoStepMatch> IncompleteLatestTodos() const;
  std::pair<int64_t, bool> LatestSuccessfulWriterIndex() const;
  std::pair<int64_t, bool> LatestSuccessfulWriteIndex(const std::vector<std::string>& paths) const;
  bool HasSuccessfulWrite(const std::vector<std::string>& paths) const;
  bool HasSuccessfulReadOrWrite(const std::vector<std::string>& paths) const;
  std::pair<TodoStepMatch, bool> MatchLatestTodoStep(std::string_view step) const;
  std::pair<std::vector<TodoStepMatch>, bool> UnverifiedCompletedTodos(std::vector<TodoItem> todos) const;

  std::vector<Receipt> Receipts() const;

 private:
  bool coveredLocked(const std::vector<std::string>& paths, bool reads_count) const;
  const Receipt* latestTodoWriteLocked() const;

  mutable std::mutex mu_;
  std::vector<Receipt> receipts_;
};

std::shared_ptr<Ledger> NewLedger();
base::Context WithLedger(const base::Context& ctx, std::shared_ptr<Ledger> ledger);
// The ledger carried by ctx, or nullptr.
Ledger* FromContext(const base::Context& ctx);

}  // namespace penlark::evidence
