#include "tool/builtin/todo.h"

#include <memory>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "evidence/evidence.h"
#include "instruction/instruction.h"
#include "tool/args.h"
#include "tool/tool.h"

namespace penlark::tool::builtin {

namespace {

namespace json = base::json;

constexpr std::string_view kTodoDescription =
    "Record and update a structured task list for the current work. Use it to plan multi-step work and to show "
    "the user your progress as you go. Send the COMPLETE list every call — it replaces the previous one. Each item "
    "has `content` (what to do, in the imperative), `status` (pending, in_progress or completed), `activeForm` "
    "(the present-continuous text shown while it runs) and an optional `level`. The list is two-level: a `level` "
    "0 item is a PHASE (a milestone) and the `level` 1 items after it are its concrete sub-steps; omit `level` "
    "(0) for a flat list. While you work, keep exactly one item in_progress at a time, and flip an item to "
    "completed the moment it's done (don't batch completions). Skip it for trivial single-step tasks.";

constexpr std::string_view kCompleteStepDescription =
    "Record the evidence-backed completion of ONE step of an approved plan. Call it as each step finishes, not in "
    "a batch at the end. A completion with no evidence is REJECTED, so don't claim a step is done until you can "
    "show why. The evidence is checked against what really happened in this turn: diff evidence must name files "
    "you wrote, files evidence files you read or wrote, verification evidence a command you ran with bash. Keep "
    "the task list moving with todo_write (set the next step in_progress); use complete_step for the formal, "
    "evidenced sign-off of the finished one. Fields: step (the plan step's title or number), result (what is now "
    "true), evidence (one or more items: kind verification|diff|files|manual, summary, optional command and "
    "paths), notes (optional caveats).";

// The kinds complete_step accepts; its schema lists the same four in its own enum.
constexpr std::string_view kEvidenceKinds[] = {"verification", "diff", "files", "manual"};

// Whitespace-only text counts as blank.
bool blank(std::string_view s) { return base::strings::TrimSpace(s).empty(); }

base::Error invalidArgs(const base::Error& err) { return base::Errorf("invalid args: %w", err); }

// The objects of a list argument; absent or null is empty.
base::Result<std::vector<json::Value>> objectList(const json::Value& obj, std::string_view key) {
  // One non-object item fails the whole list instead of being skipped.
  std::vector<json::Value> out;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Fail(base::Sprintf("cannot read %q as a list of objects", key));
  for (const auto& item : *it) {
    if (!item.is_object()) return base::Fail(base::Sprintf("cannot read an item of %q as an object", key));
    out.push_back(item);
  }
  return out;
}

json::Value stringProp(std::string_view description) { return {{"type", "string"}, {"description", description}}; }

class TodoWriteTool : public tool::Tool {
 public:
  std::string Name() const override { return "todo_write"; }
  // Execute only checks the list and returns a summary; it writes no files.
  bool ReadOnly() const override { return true; }
  std::string Description() const override { return std::string(kTodoDescription); }
  std::string Schema() const override {
    json::Value status = stringProp("Task state. Keep at most one in_progress.");
    // The enum binds only the schema; Execute also takes an empty status as pending.
    status["enum"] = json::Value::array({"pending", "in_progress", "completed"});
    json::Value item = {
        {"type", "object"},
        {"properties",
         {{"content", stringProp("Imperative description of the task.")},
          {"status", status},
          {"activeForm",
           stringProp("Present-continuous form shown while the task is in progress (e.g. \"Running tests\").")},
          {"level",
           {{"type", "integer"},
            {"enum", json::Value::array({0, 1})},
            {"description",
             "Nesting level: 0 = phase/milestone, 1 = a sub-step of the phase above it. Omit for a flat list."}}}}},
        {"required", json::Value::array({"content", "status"})}};
    json::Value s = {
        {"type", "object"},
        {"properties",
         {{"todos",
           {{"type", "array"},
            {"items", item},
            {"description", "The complete task list, in order. Replaces any previous list."}}}}},
        {"required", json::Value::array({"todos"})}};
    return json::Marshal(s);
  }

  tool::ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    std::vector<evidence::TodoItem> todos;
    // The lambda returns a Status so the PL_ macros can exit it early; a decoding failure becomes
    // an invalid-args error and any items decoded before it are discarded.
    auto decoded = [&]() -> base::Status {
      PL_ASSIGN_OR_RETURN(auto obj, tool::args::Object(raw));
      PL_ASSIGN_OR_RETURN(auto items, objectList(obj, "todos"));
      for (const auto& v : items) {
        evidence::TodoItem t;
        PL_RETURN_IF_ERROR(tool::args::String(v, "content", t.Content));
        PL_RETURN_IF_ERROR(tool::args::String(v, "status", t.Status));
        PL_RETURN_IF_ERROR(tool::args::String(v, "activeForm", t.ActiveForm));
        PL_RETURN_IF_ERROR(tool::args::Int(v, "level", t.Level));
        todos.push_back(std::move(t));
      }
      return base::Ok();
    }();
    if (!decoded) return {{}, invalidArgs(decoded.error())};

    int completed = 0, in_progress = 0, pending = 0;
    // n is the 1-based position used in messages; the first bad item ends the call with no
    // summary.
    for (size_t i = 0; i < todos.size(); ++i) {
      const auto& t = todos[i];
      const size_t n = i + 1;
      // Only an empty string fails here; whitespace-only content passes, unlike complete_step's
      // blank checks.
      if (t.Content.empty()) return {{}, base::Error(base::Sprintf("todo %d: content is required", n))};
      if (t.Level != 0 && t.Level != 1) {
        return {{}, base::Error(base::Sprintf("todo %d: invalid level %d (want 0 phase | 1 sub-step)", n, t.Level))};
      }
      if (t.Status == "completed") {
        ++completed;
      } else if (t.Status == "in_progress") {
        ++in_progress;
      } else if (t.Status == "pending" || t.Status.empty()) {
        ++pending;
      } else {
        return {{},
                base::Error(base::Sprintf("todo %d: invalid status %q (want pending|in_progress|completed)", n,
                                          t.Status))};
      }
    }
    if (auto* ledger = evidence::FromContext(ctx)) {
      auto [unverified, had_list] = ledger->UnverifiedCompletedTodos(todos);
      // A single unverified item gets a message naming its index and content, several only a
      // count; either way the whole list is rejected.
      if (unverified.size() == 1) {
        return {{},
                base::Error(base::Sprintf("todo %d %q is newly completed but has no matching successful "
                                          "complete_step receipt in this turn",
                                          unverified[0].Index, unverified[0].Content))};
      }
      if (unverified.size() > 1) {
        return {{},
                base::Error(base::Sprintf("%d todos are newly completed but have no matching successful "
                                          "complete_step receipts in this turn",
                                          unverified.size()))};
      }
    }
    return {base::Sprintf("Todos updated: %d total — %d completed, %d in progress, %d pending.", todos.size(),
                          completed, in_progress, pending),
            std::nullopt};
  }
};

// One decoded evidence item; the schema makes Command and Paths optional, but with a ledger diff
// and files need Paths and verification needs Command.
struct EvidenceItem {
  std::string Kind;
  std::string Summary;
  std::string Command;
  std::vector<std::string> Paths;
};

class CompleteStepTool : public tool::Tool {
 public:
  std::string Name() const override { return "complete_step"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override { return std::string(kCompleteStepDescription); }
  std::string Schema() const override {
    json::Value kind = stringProp(
        "verification = a command/test was run; diff = a concrete code change; files = files created/edited/"
        "inspected; manual = a manual check.");
    kind["enum"] = json::Value::array({"verification", "diff", "files", "manual"});
    json::Value item = {
        {"type", "object"},
        {"properties",
         {{"kind", kind},
          {"summary", stringProp("The evidence itself: the test result, what the diff does, or what was confirmed.")},
          {"command", stringProp("The command run, for verification evidence (e.g. \"go test ./...\").")},
          {"paths",
           {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Files this evidence refers to."}}}}},
        {"required", json::Value::array({"kind", "summary"})}};
    json::Value s = {
        {"type", "object"},
        {"properties",
         {{"step", stringProp("Which plan step this completes — its title or number, matching the task list.")},
          {"result", stringProp("What is now true or changed as a result of finishing this step.")},
          {"evidence",
           {{"type", "array"},
            {"minItems", 1},
            {"items", item},
            {"description", "Proof the step is done. At least one item is required."}}},
          {"notes", stringProp("Optional caveats, follow-ups, or anything deferred.")}}},
        {"required", json::Value::array({"step", "result", "evidence"})}};
    return json::Marshal(s);
  }

  tool::ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    std::string step, result, notes;
    std::vector<EvidenceItem> items;
    auto decoded = [&]() -> base::Status {
      PL_ASSIGN_OR_RETURN(auto obj, tool::args::Object(raw));
      PL_RETURN_IF_ERROR(tool::args::String(obj, "step", step));
      PL_RETURN_IF_ERROR(tool::args::String(obj, "result", result));
      PL_RETURN_IF_ERROR(tool::args::String(obj, "notes", notes));
      PL_ASSIGN_OR_RETURN(auto list, objectList(obj, "evidence"));
      for (const auto& v : list) {
        EvidenceItem e;
        PL_RETURN_IF_ERROR(tool::args::String(v, "kind", e.Kind));
        PL_RETURN_IF_ERROR(tool::args::String(v, "summary", e.Summary));
        PL_RETURN_IF_ERROR(tool::args::String(v, "command", e.Command));
        PL_RETURN_IF_ERROR(tool::args::StringList(v, "paths", e.Paths));
        items.push_back(std::move(e));
      }
      return base::Ok();
    }();
    // Builds a failed result whose error carries the text and whose output is empty.
    auto fail = [](std::string text) { return tool::ExecResult{{}, base::Error(std::move(text))}; };
    if (!decoded) return {{}, invalidArgs(decoded.error())};
    if (blank(step)) return fail("step is required — name the plan step you are completing");
    if (blank(result)) return fail("result is required — state what is now true after finishing this step");
    if (items.empty()) {
      return fail(
          "at least one evidence item is required — don't mark a step complete without showing why it's done (run "
          "a check, cite the diff, or confirm manually)");
    }
    // Kinds in the order given, joined into the success message.
    std::vector<std::string> kinds;
    for (size_t i = 0; i < items.size(); ++i) {
      const auto& e = items[i];
      // The comparison is exact and case-sensitive, so "Diff" is rejected.
      if (std::find(std::begin(kEvidenceKinds), std::end(kEvidenceKinds), e.Kind) == std::end(kEvidenceKinds)) {
        return fail(base::Sprintf("evidence %d: invalid kind %q (want verification|diff|files|manual)", i + 1, e.Kind));
      }
      if (blank(e.Summary)) {
        return fail(base::Sprintf("evidence %d: summary is required — the evidence is the summary, not just its kind",
                                  i + 1));
      }
      kinds.push_back(e.Kind);
    }

    // Summaries of the host checks appended to the success text; stays empty without a ledger.
    std::string tail;
    const evidence::Ledger* ledger = evidence::FromContext(ctx);
    if (ledger) {
      int verified = 0, manual = 0;
      // Each item must pass: diff needs a write receipt for its paths, files a read or write
      // receipt, verification a successful bash receipt for the trimmed command; manual items are
      // only counted.
      for (size_t i = 0; i < items.size(); ++i) {
        const auto& e = items[i];
        const size_t n = i + 1;
        if (e.Kind == "diff") {
          if (e.Paths.empty()) return fail(base::Sprintf("evidence %d: diff evidence requires paths for host verification", n));
          if (!ledger->HasSuccessfulWrite(e.Paths)) {
            return fail(base::Sprintf("evidence %d: diff paths have no matching successful writer receipt in this turn", n));
          }
          ++verified;
        } else if (e.Kind == "files") {
          if (e.Paths.empty()) return fail(base::Sprintf("evidence %d: files evidence requires paths for host verification", n));
          if (!ledger->HasSuccessfulReadOrWrite(e.Paths)) {
            return fail(
                base::Sprintf("evidence %d: file paths have no matching successful read/write receipt in this turn", n));
          }
          ++verified;
        } else if (e.Kind == "verification") {
          const std::string command(base::strings::TrimSpace(e.Command));
          if (command.empty()) {
            return fail(base::Sprintf("evidence %d: verification command is required for host verification", n));
          }
          if (!ledger->HasSuccessfulCommand(command)) {
            return fail(base::Sprintf(
                "evidence %d: verification command %q has no matching successful bash receipt in this turn", n,
                command));
          }
          ++verified;
        } else {
          ++manual;
        }
      }
      // One diff item with a matching receipt plus one manual item gives "host-verified 1,
      // manual/unverified 1".
      tail += base::Sprintf(" Host evidence: host-verified %d, manual/unverified %d.", verified, manual);

      if (ledger->HasSuccessfulTodoWrite()) {
        auto [match, had_list] = ledger->MatchLatestTodoStep(step);
        if (!match.Found) return fail(base::Sprintf("step %q has no matching todo_write item in this turn", step));
        if (match.Status.empty()) {
          return fail(base::Sprintf(
              "step %q matches todo %d (%q) but its status is pending; complete_step requires in_progress or completed",
              step, match.Index, match.Content));
        }
        if (match.Status != "in_progress" && match.Status != "completed") {
          return fail(base::Sprintf(
              "step %q matches todo %d (%q) but its status is %q; complete_step requires in_progress or completed",
              step, match.Index, match.Content, match.Status));
        }
        tail += base::Sprintf(" Todo step: todo-matched %d.", match.Index);
      }

      const auto checks = instruction::FromContext(ctx);
      // latest starts at -1 and becomes the highest write index found for the paths of any diff or
      // files item; files items backed only by reads leave wrote false.
      int64_t latest = -1;
      bool wrote = false;
      for (const auto& e : items) {
        if (e.Kind != "diff" && e.Kind != "files") continue;
        auto [index, found] = ledger->LatestSuccessfulWriteIndex(e.Paths);
        if (found && index > latest) latest = index;
        wrote = wrote || found;
      }
      // Project checks apply only when some cited path was written and checks exist; each
      // non-blank check command must have a successful bash receipt after latest, and the first
      // one lacking it fails the call.
      if (wrote && !checks.empty()) {
        for (const auto& c : checks) {
          const std::string command(base::strings::TrimSpace(c.Command));
          if (command.empty() || ledger->HasSuccessfulCommandAfter(command, latest)) continue;
          std::string source(base::strings::TrimSpace(c.SourcePath));
          if (source.empty()) source = "project memory";
          if (c.Line > 0) source += base::Sprintf(":%d", c.Line);
          return fail(base::Sprintf(
              "project check %q from %s has no matching successful bash receipt after the latest matching write in "
              "this turn",
              command, source));
        }
        // The count includes checks whose blank command was skipped.
        tail += base::Sprintf(" Project checks: project checks %d.", checks.size());
      }
    }
    std::string joined;
    for (const auto& k : kinds) joined += (joined.empty() ? "" : ", ") + k;
    // Two items of kinds diff and manual produce "[diff, manual]" followed by any host summaries
    // in tail.
    return {base::Sprintf("Step %q signed off with %d evidence item(s) [%s].%s Move the next step to in_progress "
                          "with todo_write.",
                          step, items.size(), joined, tail),
            std::nullopt};
  }
};

}  // namespace

// Each call returns a new tool instance.
std::shared_ptr<tool::Tool> NewTodoWrite() { return std::make_shared<TodoWriteTool>(); }
std::shared_ptr<tool::Tool> NewCompleteStep() { return std::make_shared<CompleteStepTool>(); }

}  // namespace penlark::tool::builtin
