#include "tool/builtin/todo.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "evidence/evidence.h"
#include "instruction/instruction.h"
#include "tool/tool.h"

namespace penlark::tool::builtin {
namespace {

// A turn: tool calls run against one ledger, recorded as the turn loop records them.
class Turn {
 public:
  // The body runs after both members are initialised, so ledger_ already exists when the context
  // is built over it; checks are attached only when given, so most tests run with no project
  // checks at all.
  explicit Turn(std::vector<instruction::VerifyCheck> checks = {}) {
    ctx_ = evidence::WithLedger(base::Context::Background(), ledger_);
    if (!checks.empty()) ctx_ = instruction::WithChecks(ctx_, std::move(checks));
  }
  // Runs one of the two tools; the error text, or "ok: " and the output.
  std::string call(const std::string& name, const std::string& args) {
    auto t = tool::LookupBuiltin(name);
    auto r = t->Execute(ctx_, args);
    const bool ok = !r.Err;
    // A failed complete_step leaves no receipt, so rejected sign-offs never count later; any other
    // failed call is still recorded with ok false, and the read-only flag comes from the tool
    // itself.
    if (ok || name != "complete_step") ledger_->Record(evidence::ReceiptFromToolCall(name, args, ok, t->ReadOnly()));
    return ok ? "ok: " + r.Output : r.Err->Message();
  }
  // Records a call of another tool as having happened.
  void happened(const std::string& name, const std::string& args, bool ok = true, bool read_only = false) {
    // read_only defaults to false, so a recorded call counts as a writer unless a test says
    // otherwise; ok false records a failed call that no evidence check may match.
    ledger_->Record(evidence::ReceiptFromToolCall(name, args, ok, read_only));
  }

 private:
  base::Context ctx_;
  std::shared_ptr<evidence::Ledger> ledger_ = evidence::NewLedger();
};

std::string todos(std::initializer_list<std::pair<const char*, const char*>> items) {
  base::json::Value list = base::json::Value::array();
  for (const auto& [content, status] : items) list.push_back({{"content", content}, {"status", status}});
  return base::json::Marshal(base::json::Value{{"todos", list}});
}

// An empty status counts as pending (a and c give 2 pending), content of only spaces is accepted
// while empty content is not, status is case-sensitive, and level must be 0 or 1. The done/3 case
// shows that the level error is the one reported. Item numbers in errors start at 1.
TEST(TodoWriteTest, ValidationAndCounts) {
  struct Case {
    std::string Args, Want;
  };
  const Case cases[] = {
      {"{}", "ok: Todos updated: 0 total — 0 completed, 0 in progress, 0 pending."},
      {R"({"todos":[]})", "ok: Todos updated: 0 total — 0 completed, 0 in progress, 0 pending."},
      {todos({{"a", ""}, {"b", "in_progress"}, {"c", "pending"}, {" ", "completed"}}),
       "ok: Todos updated: 4 total — 1 completed, 1 in progress, 2 pending."},
      {todos({{"a", "pending"}, {"", "pending"}}), "todo 2: content is required"},
      {todos({{"a", "Pending"}}), "todo 1: invalid status \"Pending\" (want pending|in_progress|completed)"},
      {R"({"todos":[{"content":"a","status":"pending","level":2}]})",
       "todo 1: invalid level 2 (want 0 phase | 1 sub-step)"},
      {R"({"todos":[{"content":"a","status":"pending","level":-1}]})",
       "todo 1: invalid level -1 (want 0 phase | 1 sub-step)"},
      {R"({"todos":[{"content":"a","status":"done","level":3}]})",
       "todo 1: invalid level 3 (want 0 phase | 1 sub-step)"},
      {R"({"todos":"x"})", "invalid args: cannot read \"todos\" as a list of objects"},
      {"{", "invalid args: "},
  };
  for (const auto& c : cases) {
    // A fresh turn per case, so no earlier list makes an item count as newly completed.
    Turn fresh;
    // starts_with allows the bare "invalid args: " prefix for parse errors whose detail is left
    // open; the failure message runs the call again only to show the result.
    EXPECT_TRUE(fresh.call("todo_write", c.Args).starts_with(c.Want)) << c.Args << " gives "
                                                                       << fresh.call("todo_write", c.Args);
  }
}

TEST(TodoWriteTest, NewCompletionsNeedASignOff) {
  Turn turn;
  // The first list of a turn may mark items completed.
  EXPECT_EQ(turn.call("todo_write", todos({{"Plan", "completed"}, {"Build", "in_progress"}, {"Test", "pending"}})),
            "ok: Todos updated: 3 total — 1 completed, 1 in progress, 1 pending.");
  EXPECT_EQ(turn.call("todo_write", todos({{"Plan", "completed"}, {"Build", "completed"}, {"Test", "pending"}})),
            "todo 2 \"Build\" is newly completed but has no matching successful complete_step receipt in this turn");
  // With two items newly completed, the error gives a count instead of naming an item.
  EXPECT_EQ(turn.call("todo_write", todos({{"Plan", "completed"}, {"Build", "completed"}, {"Test", "completed"}})),
            "2 todos are newly completed but have no matching successful complete_step receipts in this turn");
  turn.happened("bash", R"({"command":"make build"})");
  EXPECT_TRUE(turn.call("complete_step", R"({"step":"build","result":"built","evidence":[{"kind":"verification",
      "summary":"ok","command":"  make build "}]})")
                  .starts_with("ok: "));
  EXPECT_EQ(turn.call("todo_write", todos({{"Plan", "completed"}, {"Build", "completed"}, {"Test", "in_progress"}})),
            "ok: Todos updated: 3 total — 2 completed, 1 in progress, 0 pending.");
  // Re-sending what was already completed passes.
  EXPECT_TRUE(turn.call("todo_write", todos({{"Plan", "completed"}, {"Build", "completed"}, {"Test", "pending"}}))
                  .starts_with("ok: "));
}

// Every case runs on one turn; because failed sign-offs are not recorded, the cases do not affect
// each other.
TEST(CompleteStepTest, ArgumentErrors) {
  Turn turn;
  struct Case {
    std::string Args, Want;
  };
  const Case cases[] = {
      {R"({"step":" ","result":"r","evidence":[{"kind":"manual","summary":"s"}]})",
       "step is required — name the plan step you are completing"},
      {R"({"step":"s","result":"","evidence":[{"kind":"manual","summary":"s"}]})",
       "result is required — state what is now true after finishing this step"},
      {R"({"step":"s","result":"r","evidence":[]})",
       "at least one evidence item is required — don't mark a step complete without showing why it's done (run a "
       "check, cite the diff, or confirm manually)"},
      {R"({"step":"s","result":"r","evidence":[{"kind":"manual","summary":"s"},{"kind":"Diff","summary":"s"}]})",
       "evidence 2: invalid kind \"Diff\" (want verification|diff|files|manual)"},
      {R"({"step":"s","result":"r","evidence":[{"kind":"manual","summary":"  "}]})",
       "evidence 1: summary is required — the evidence is the summary, not just its kind"},
      {R"({"step":"s","result":"r","evidence":[{"kind":"diff","summary":"x"}]})",
       "evidence 1: diff evidence requires paths for host verification"},
      {R"({"step":"s","result":"r","evidence":[{"kind":"files","summary":"x"}]})",
       "evidence 1: files evidence requires paths for host verification"},
      {R"({"step":"s","result":"r","evidence":[{"kind":"verification","summary":"x","command":" "}]})",
       "evidence 1: verification command is required for host verification"},
      {R"({"step":"s","result":"r","evidence":[{"kind":"verification","summary":"x","command":"make  test"}]})",
       "evidence 1: verification command \"make  test\" has no matching successful bash receipt in this turn"},
      {R"({"step":"s","result":"r","evidence":[{"kind":"diff","summary":"x","paths":["a.txt"]}]})",
       "evidence 1: diff paths have no matching successful writer receipt in this turn"},
      {R"({"step":"s","result":"r","evidence":[{"kind":"files","summary":"x","paths":["b.txt"]}]})",
       "evidence 1: file paths have no matching successful read/write receipt in this turn"},
      {R"({"step":"s","result":"r","evidence":"x"})", "invalid args: "},
  };
  // The only receipts: a successful bash "make test", a read-only read of a.txt, and a failed
  // write of b.txt. The last three evidence cases each miss on one of them: "make  test" with an
  // inner double space does not match, a.txt was only read and not written, and b.txt's write
  // failed.
  turn.happened("bash", R"({"command":"make test"})");
  turn.happened("read_file", R"({"path":"a.txt"})", true, true);
  turn.happened("write_file", R"({"path":"b.txt"})", false);
  for (const auto& c : cases) {
    std::string got = turn.call("complete_step", c.Args);
    EXPECT_TRUE(got.starts_with(c.Want)) << c.Args << "\n gives " << got;
  }
}

TEST(CompleteStepTest, StepsAgainstTheLatestList) {
  Turn turn;
  const std::string manual = R"(,"result":"r","evidence":[{"kind":"manual","summary":"looked"}]})";
  // Without a list the step is not checked and the reply has no to-do part.
  EXPECT_EQ(turn.call("complete_step", R"({"step":"anything")" + manual),
            "ok: Step \"anything\" signed off with 1 evidence item(s) [manual]. Host evidence: host-verified 0, "
            "manual/unverified 1. Move the next step to in_progress with todo_write.");
  // Draft has an empty status, which is treated as pending; Send is the only item in progress.
  turn.call("todo_write", todos({{"Draft", ""}, {"Edit", "pending"}, {"Send", "in_progress"}}));
  EXPECT_EQ(turn.call("complete_step", R"({"step":"Publish")" + manual),
            "step \"Publish\" has no matching todo_write item in this turn");
  // An empty status is reported as pending without quotes, while the explicit "pending" below is
  // quoted.
  EXPECT_EQ(turn.call("complete_step", R"({"step":"draft")" + manual),
            "step \"draft\" matches todo 1 (\"Draft\") but its status is pending; complete_step requires "
            "in_progress or completed");
  EXPECT_EQ(turn.call("complete_step", R"({"step":"Edit")" + manual),
            "step \"Edit\" matches todo 2 (\"Edit\") but its status is \"pending\"; complete_step requires "
            "in_progress or completed");
  // A newer list replaces the old one, so Edit is now in progress and may be signed off.
  turn.call("todo_write", todos({{"Draft", ""}, {"Edit", "in_progress"}, {"Send", "pending"}}));
  // edit_file names its file under "file_path"; the receipt still gives doc.md as a written path
  // for the diff evidence.
  turn.happened("edit_file", R"({"file_path":"doc.md"})");
  EXPECT_EQ(turn.call("complete_step", R"({"step":"Edit","result":"r","evidence":[{"kind":"diff","summary":"d",
      "paths":["doc.md"]},{"kind":"manual","summary":"m"}]})"),
            "ok: Step \"Edit\" signed off with 2 evidence item(s) [diff, manual]. Host evidence: host-verified 1, "
            "manual/unverified 1. Todo step: todo-matched 2. Move the next step to in_progress with todo_write.");
}

// Checks come with their source and line; an empty source is reported as project memory, and "
// make lint " matches the bash receipt "make lint", so check commands are trimmed too.
TEST(CompleteStepTest, ProjectChecksAfterTheLatestWrite) {
  Turn turn({{"make test", "/p/AGENTS.md", 3}, {" make lint ", "", 0}});
  turn.happened("bash", R"({"command":"make test"})");
  turn.happened("bash", R"({"command":"make lint"})");
  // The write of a.c comes after both check runs, so neither run counts yet.
  turn.happened("write_file", R"({"path":"a.c"})");
  turn.happened("read_file", R"({"path":"b.c"})", true, true);
  const std::string diff = R"({"step":"s","result":"r","evidence":[{"kind":"diff","summary":"d","paths":["a.c"]}]})";
  // Checks run before the write do not count.
  EXPECT_EQ(turn.call("complete_step", diff),
            "project check \"make test\" from /p/AGENTS.md:3 has no matching successful bash receipt after the "
            "latest matching write in this turn");
  // make test now runs after the write; checks are tested in the order given, so the error moves
  // on to make lint.
  turn.happened("bash", R"({"command":"make test"})");
  EXPECT_EQ(turn.call("complete_step", diff),
            "project check \"make lint\" from project memory has no matching successful bash receipt after the "
            "latest matching write in this turn");
  // Evidence that names no written file skips the checks.
  EXPECT_TRUE(turn.call("complete_step",
                        R"({"step":"s","result":"r","evidence":[{"kind":"files","summary":"f","paths":["b.c"]}]})")
                  .starts_with("ok: "));
  // With both checks run after the latest write of a.c, the reply adds a Project checks part
  // counting 2.
  turn.happened("bash", R"({"command":"make lint"})");
  EXPECT_EQ(turn.call("complete_step", diff),
            "ok: Step \"s\" signed off with 1 evidence item(s) [diff]. "
            "Host evidence: host-verified 1, manual/unverified 0. "
            "Project checks: project checks 2. "
            "Move the next step to in_progress with todo_write.");
}

// An empty context carries no ledger, so a diff item without paths passes and the reply has no
// host-evidence part.
TEST(CompleteStepTest, WithoutALedgerOnlyTheArgumentsAreChecked) {
  auto r = tool::LookupBuiltin("complete_step")
               ->Execute({}, R"({"step":"s","result":"r","evidence":[{"kind":"diff","summary":"d"}]})");
  EXPECT_EQ(r.Output,
            "Step \"s\" signed off with 1 evidence item(s) [diff]. "
            "Move the next step to in_progress with todo_write.");
}

}  // namespace
}  // namespace penlark::tool::builtin
