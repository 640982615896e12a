/*
 * Tests the evidence ledger through its public functions. Receipts are built from a tool name and
 * raw JSON arguments by ReceiptFromToolCall, recorded in a Ledger, then queried for commands,
 * writes, reads and to-do steps. Each test starts from a new Ledger, so no receipts carry over.
 * The indices passed to the ...After queries and returned by the ...Index queries are positions in
 * recording order, starting at 0.
 */
#include "evidence/evidence.h"

#include <gtest/gtest.h>

#include <thread>

namespace penlark::evidence {
namespace {

// Defaults to a successful call that is not read-only, so only reads and failures need the extra
// arguments.
Receipt Call(std::string_view tool, std::string_view args, bool ok = true, bool read_only = false) {
  return ReceiptFromToolCall(tool, args, ok, read_only);
}

std::string Todos(std::initializer_list<std::pair<const char*, const char*>> items) {
  base::json::Value list = base::json::Value::array();
  for (auto [content, status] : items) list.push_back({{"content", content}, {"status", status}});
  return base::json::Marshal({{"todos", list}});
}

TEST(EvidenceTest, ReceiptFlagsAndPaths) {
  struct Case {
    const char* Tool;
    const char* Args;
    bool ReadOnly;
    bool Read, Write;
    std::vector<std::string> Paths;
  } cases[] = {
      {"write_file", R"({"path":" ./a//b.md ","content":"x"})", false, false, true, {"./a//b.md"}},
      {"read_file", R"({})", true, true, false, {}},              // a read even without a path
      {"glob", R"({"pattern":"*.md"})", true, false, false, {}},  // read-only, no path: not a read
      {"custom_reader", R"({"file_paths":["x","y"]})", true, true, false, {"x", "y"}},
      {"edit_file", R"({"file_path":"c.md","path":3})", false, false, true, {"c.md"}},  // wrong type is
                                                                                        // absent
      {"bash", "not json", false, false, false, {}},
  };
  for (const auto& c : cases) {
    Receipt r = Call(c.Tool, c.Args, true, c.ReadOnly);
    EXPECT_EQ(r.Read, c.Read) << c.Tool;
    EXPECT_EQ(r.Write, c.Write) << c.Tool;
    EXPECT_EQ(r.Paths, c.Paths) << c.Tool;
  }
  // The command is trimmed at both ends, but its inner spaces are kept as given.
  EXPECT_EQ(Call("bash", R"({"command":"  make test  "})").Command, "make test");
}

// The model's tool-call arguments, nested far too deep, make a receipt that keeps them as text.
TEST(EvidenceTest, DeeplyNestedArgumentsStayText) {
  // The arguments nest 200000 levels deep. The receipt must still be built, with no paths taken
  // from them, and ToJSON must hand back the exact text as a string rather than a parsed value.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string args = R"({"path":"a.md","x":)" + deep + "}";
  Receipt r = Call("write_file", args);
  EXPECT_TRUE(r.Paths.empty());
  base::json::Value v = ToJSON(r);
  ASSERT_TRUE(v["args"].is_string());
  EXPECT_EQ(v["args"].get<std::string>(), args);
}

// Traced: "a\\b\\..\\c/" becomes a/b/../c/ and then a/c. A rooted "/x/../../y" cannot climb above
// / and gives /y, while a relative "../x" keeps its leading "..".
TEST(EvidenceTest, PathNormalisation) {
  EXPECT_EQ(NormalizePath(" ./chapters//one.md "), "chapters/one.md");
  EXPECT_EQ(NormalizePath("a\\b\\..\\c/"), "a/c");
  EXPECT_EQ(NormalizePath("/x/../../y"), "/y");
  EXPECT_EQ(NormalizePath("../x"), "../x");
  EXPECT_EQ(NormalizePath("   "), "");
}

TEST(EvidenceTest, SameTextFoldsCase) {
  struct Case {
    const char* A;
    const char* B;
    bool Same;
  } cases[] = {
      {" Draft Chapter 2 ", "draft CHAPTER 2", true},
      {"ΛΟΓΟΣ", "λογος", true},  // the final sigma folds like the capital
      {"ſcene", "SCENE", true},  // long s
      {"Été", "ÉTÉ", true},
      {"Straße", "STRASSE", false},  // simple folding never expands ß
      {"ı", "I", false},             // dotless i has no simple folding
      {"İ", "i", false},
      {"  ", "  ", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameText(c.A, c.B), c.Same) << c.A << " / " << c.B;
}

// Both sides are trimmed before comparing, so a trailing newline still matches while a doubled
// inner space does not.
TEST(EvidenceTest, CommandsMatchTrimmedButNotReSpaced) {
  Ledger l;
  l.Record(Call("bash", R"({"command":" go test ./... "})"));
  l.Record(Call("bash", R"({"command":"make lint"})", false));
  EXPECT_TRUE(l.HasSuccessfulCommand("go test ./..."));
  EXPECT_TRUE(l.HasSuccessfulCommand("  go test ./...\n"));
  EXPECT_FALSE(l.HasSuccessfulCommand("go  test ./..."));
  EXPECT_FALSE(l.HasSuccessfulCommand("make lint"));  // failed
  EXPECT_FALSE(l.HasSuccessfulCommand(""));
  // Only receipts strictly after the index count: -1 admits the command at index 0, and 0 excludes
  // it.
  EXPECT_TRUE(l.HasSuccessfulCommandAfter("go test ./...", -1));
  EXPECT_FALSE(l.HasSuccessfulCommandAfter("go test ./...", 0));
}

TEST(EvidenceTest, WriteQueries) {
  Ledger l;
  l.Record(Call("write_file", R"({"path":"ch1.md"})"));
  l.Record(Call("write_file", R"({"path":"ch2.md"})", false));  // failed: Write set, never counts
  l.Record(Call("read_file", R"({"path":"notes.md"})", true, true));
  // "./ch1.md" normalises to ch1.md and matches; the absolute path is a different path and does
  // not.
  EXPECT_TRUE(l.HasSuccessfulWrite({"./ch1.md"}));
  EXPECT_FALSE(l.HasSuccessfulWrite({"/abs/ch1.md"}));
  // Every listed path must be covered, so the failed write of ch2.md makes the pair fail.
  EXPECT_FALSE(l.HasSuccessfulWrite({"ch1.md", "ch2.md"}));
  EXPECT_FALSE(l.HasSuccessfulWrite({"", " "}));
  // The read_file receipt covers notes.md for read-or-write, but not for a write.
  EXPECT_TRUE(l.HasSuccessfulReadOrWrite({"ch1.md", "notes.md"}));
  EXPECT_FALSE(l.HasSuccessfulWrite({"notes.md"}));
  // The first write is index 0. The failed write at 1 and the read at 2 are not successful
  // writers.
  EXPECT_EQ(l.LatestSuccessfulWriterIndex(), std::make_pair(int64_t{0}, true));
  EXPECT_EQ(l.LatestSuccessfulWriteIndex({"ch2.md"}), std::make_pair(int64_t{-1}, false));
  l.Reset();
  EXPECT_FALSE(l.HasSuccessfulReadOrWrite({"ch1.md"}));
  EXPECT_EQ(l.LatestSuccessfulWriterIndex(), std::make_pair(int64_t{-1}, false));
}

TEST(EvidenceTest, StepResolution) {
  Ledger l;
  EXPECT_FALSE(l.MatchLatestTodoStep("1").second);
  l.Record(Call("todo_write",
                Todos({{"Outline act one", "completed"}, {"Draft chapter 2", "pending"}, {"0", ""}})));
  // "2." and "+1" are read as 1-based positions in the latest list. "0" is no position, so it is
  // matched as text against the third item's content "0". "-1", "9" and "Revise" find nothing.
  struct Case {
    const char* Step;
    bool Found;
    int64_t Index;
  } cases[] = {
      {"2.", true, 2},  {"+1", true, 1}, {"draft CHAPTER 2", true, 2},
      {"0", true, 3},  // 0 falls back to text
      {"-1", false, 0}, {"9", false, 0}, {"Revise", false, 0},
  };
  for (const auto& c : cases) {
    auto [m, has_list] = l.MatchLatestTodoStep(c.Step);
    EXPECT_TRUE(has_list);
    EXPECT_EQ(m.Found, c.Found) << c.Step;
    EXPECT_EQ(m.Index, c.Index) << c.Step;
  }
  // Items 2 and 3 are open; item 3's empty status is reported as pending.
  auto open = l.IncompleteLatestTodos();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].Index, 2);
  EXPECT_EQ(open[1].Status, "pending");  // empty status counts as pending
}

TEST(EvidenceTest, NewlyCompletedItemsNeedSignOff) {
  Ledger l;
  // The first list of a turn is never examined.
  EXPECT_FALSE(l.UnverifiedCompletedTodos({{"A", "completed", "", 0}}).second);
  // The recorded list has A completed, and B and C pending.
  l.Record(Call("todo_write", Todos({{"A", "completed"}, {"B", "pending"}, {"C", "pending"}})));
  std::vector<TodoItem> next = {
      {"B", "completed", "", 0}, {"a", "completed", "", 0}, {"C", "completed", "", 0}};
  // The new list marks B, a and C completed. "a" matches the already completed A by text, ignoring
  // case and position, so only B (index 1) and C (index 3) are new completions without sign-off.
  auto [unverified, had] = l.UnverifiedCompletedTodos(next);
  EXPECT_TRUE(had);
  ASSERT_EQ(unverified.size(), 2u);  // "a" was done before (case ignored, other position)
  EXPECT_EQ(unverified[0].Content, "B");
  EXPECT_EQ(unverified[1].Index, 3);

  l.Record(Call("complete_step", R"({"step":"2"})"));  // resolves to B in the recorded list
  auto [after, had2] = l.UnverifiedCompletedTodos(next);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Content, "C");
  // The complete_step receipt sits at index 1, so it counts after 0 but not after 1.
  EXPECT_TRUE(l.HasSuccessfulCompleteStepAfter(0));
  EXPECT_FALSE(l.HasSuccessfulCompleteStepAfter(1));

  // The same active form (case ignored) is the same item, even with new content at another position.
  Ledger m;
  m.Record(Call(
      "todo_write",
      R"({"todos":[{"content":"Write the prologue","status":"completed","activeForm":"Writing the prologue"}]})"));
  auto [again, had3] = m.UnverifiedCompletedTodos(
      {{"Outline", "pending", "", 0}, {"Prologue", "completed", "WRITING the prologue", 0}});
  EXPECT_TRUE(had3);
  EXPECT_TRUE(again.empty());
}

// Eight threads each record 200 receipts and query between them, so 1600 receipts must survive the
// interleaving.
TEST(EvidenceTest, ConcurrentRecordingKeepsEveryReceipt) {
  Ledger l;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        l.Record(Call("read_file", R"({"path":"x.md"})", true, true));
        (void)l.HasSuccessfulReadOrWrite({"x.md"});
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(l.Receipts().size(), 1600u);
}

TEST(EvidenceTest, ContextCarriesLedger) {
  auto ledger = NewLedger();
  base::Context ctx = WithLedger(base::Context::Background(), ledger);
  // The context hands back the same pointer the shared_ptr holds, and nullptr for a context that
  // carries no ledger.
  EXPECT_EQ(FromContext(ctx), ledger.get());
  EXPECT_EQ(FromContext(base::Context::Background()), nullptr);
}

}  // namespace
}  // namespace penlark::evidence
