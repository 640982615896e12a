// The Controller's pure helpers: error texts, the plan seed, the auto-plan score, paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control/control.h"
#include "i18n/i18n.h"

namespace penlark::control {
namespace {

// The English catalogue texts that ExplainError is expected to return for 400, 401/403 and 422.
const std::string kBadRequest =
    "Malformed request (HTTP 400): the request body was rejected. This is likely a bug \u2014 please report it if "
    "it persists.";
const std::string kAuth =
    "Authentication failed (HTTP 401): your API key is missing, wrong, or expired. Check the key in .env or "
    "re-run `penlark`.";
const std::string kUnprocessable =
    "Invalid parameters (HTTP 422): a request parameter was rejected. This is likely a bug \u2014 please report "
    "it if it persists.";

// Dereferences the result, so it is only used with a real error, never with nullopt.
std::string explained(const base::Error& e) { return ExplainError(e)->Message(); }

TEST(ExplainErrorTest, ProviderStatusTexts) {
  const std::string long_body(900, 'x');
  const std::string cut = std::string(800, 'x') + "\u2026";
  const std::string chinese_body(801, 'y');
  struct Case {
    std::string Name;
    base::Error Err;
    std::string Want;
  };
  // 403 shares the 401 text; 404 has no catalogue text, so its error passes through unchanged; a
  // wrapped provider error is still found.
  const Case cases[] = {
      {"400 json reason", provider::MakeAPIError("ds", 400, R"({"error":{"message":"bad tool schema"}})"),
       kBadRequest + "\nbad tool schema"},
      {"400 json without message", provider::MakeAPIError("ds", 400, R"({"error":{"code":7}})"),
       kBadRequest + "\n" + R"({"error":{"code":7}})"},
      {"400 plain body cut", provider::MakeAPIError("ds", 400, long_body), kBadRequest + "\n" + cut},
      {"400 body of exactly 800 kept", provider::MakeAPIError("ds", 400, std::string(800, 'z')),
       kBadRequest + "\n" + std::string(800, 'z')},
      {"422 empty body", provider::MakeAPIError("ds", 422, ""), kUnprocessable},
      {"403 shows the 401 text", provider::MakeAPIError("ds", 403, "nope"), kAuth},
      {"404 unchanged", provider::MakeAPIError("ds", 404, "no such model"),
       provider::MakeAPIError("ds", 404, "no such model").Message()},
      {"auth with key variable",
       base::Error::WithPayload("auth", provider::AuthError{.Provider = "ds", .KeyEnv = "DEEPSEEK_API_KEY", .Status = 401}),
       kAuth + " (DEEPSEEK_API_KEY)"},
      {"auth without key variable",
       base::Error::WithPayload("auth", provider::AuthError{.Provider = "ds", .KeyEnv = "", .Status = 401}), kAuth},
      {"wrapped api error",
       base::Error::Wrap("turn: inner", provider::MakeAPIError("ds", 422, R"({"error":{"message":"temp"}})")),
       kUnprocessable + "\ntemp"},
      {"other error", base::Error("disk full"), "disk full"},
  };
  for (const auto& c : cases) EXPECT_EQ(explained(c.Err), c.Want) << c.Name;
  EXPECT_FALSE(ExplainError(std::nullopt));
  // The reason is cut at 800 characters, not bytes.
  std::string wide;
  for (int i = 0; i < 801; ++i) wide += "\u5b57";
  std::string want_wide;
  for (int i = 0; i < 800; ++i) want_wide += "\u5b57";
  EXPECT_EQ(explained(provider::MakeAPIError("ds", 400, wide)), kBadRequest + "\n" + want_wide + "\u2026");
}

TEST(ExplainErrorTest, UsesTheActiveCatalogue) {
  // The language is switched back before the checks, so a failed expectation cannot leave later
  // tests in the other catalogue.
  ASSERT_EQ(i18n::DetectLanguage("zh"), "zh");
  auto got = explained(
      base::Error::WithPayload("auth", provider::AuthError{.Provider = "ds", .KeyEnv = "K", .Status = 401}));
  auto bad = explained(provider::MakeAPIError("ds", 400, ""));
  ASSERT_EQ(i18n::DetectLanguage("en"), "en");
  EXPECT_EQ(got,
            "\u8ba4\u8bc1\u5931\u8d25 (HTTP 401)\uff1aAPI key \u7f3a\u5931\u3001\u9519\u8bef\u6216\u5df2\u8fc7\u671f"
            "\u3002\u8bf7\u68c0\u67e5 .env \u4e2d\u7684\u5bc6\u94a5\uff0c\u6216\u8fd0\u884c `penlark` "
            "\u91cd\u65b0\u914d\u7f6e\u3002 (K)");
  EXPECT_EQ(bad, std::string(i18n::kChinese.ProviderErrBadRequest));
}

// In the first case "Plan:" is no item, "   - parse the file" has three columns of indent (level
// 1), and "**it**" loses its marks.
TEST(PlanTodosTest, Cases) {
  struct Case {
    std::string Name;
    std::string Plan;
    std::string Want;
  };
  const Case cases[] = {
      {"phases and sub-steps",
       "Plan:\n1. Add the loader\n   - parse the file\n   - [ ] wire it in\n2. Ship **it**\n",
       R"({"todos":[{"content":"Add the loader","status":"in_progress"},)"
       R"({"content":"parse the file","status":"pending","level":1},)"
       R"({"content":"wire it in","status":"pending","level":1},)"
       R"({"content":"Ship it","status":"pending"}]})"},
      {"headings without markers", "## Phase one\n### Phase two\nsome prose\n", ""},
      {"heading holding a numbered item", "  ## 1. Set up\n", R"({"todos":[{"content":"Set up","status":"in_progress"}]})"},
      {"number and parenthesis without blank", "1)Setup\n2.x\n", ""},
      {"one blank is level 0, one tab level 1", " - a\n\t- b\n",
       R"({"todos":[{"content":"a","status":"in_progress"},{"content":"b","status":"pending","level":1}]})"},
      {"checked box and code marks", "* [x] `make` it\n+ plus\n",
       R"({"todos":[{"content":"make it","status":"in_progress"},{"content":"plus","status":"pending"}]})"},
      {"upper-case X stays", "- [X] keep\n", R"({"todos":[{"content":"[X] keep","status":"in_progress"}]})"},
      {"marker with tab is not an item", "-\tno\n", ""},
      {"empty after marks", "- ** **\n- ``\n", ""},
      {"empty plan", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PlanTodosJSON(c.Plan), c.Want) << c.Name;

  std::string many;
  // 25 numbered steps: the seed stops at 20, so the last item kept is "step 20".
  for (int i = 1; i <= 25; ++i) many += std::to_string(i) + ". step " + std::to_string(i) + "\n";
  auto j = nlohmann::json::parse(PlanTodosJSON(many));
  ASSERT_EQ(j["todos"].size(), 20u);
  EXPECT_EQ(j["todos"][19]["content"], "step 20");
}

TEST(AutoPlanTest, Score) {
  const std::string plan_prefixed = std::string(kPlanModeInstruction) + "refactor the api and tests";
  std::string long_migrate = "Please migrate the storage layer as follows:\n1. move the tables\n2. rewrite queries";
  // Dots pad the text to exactly 200 bytes.
  long_migrate += std::string(200 - long_migrate.size(), '.');
  struct Case {
    std::string Name;
    std::string Text;
    int Want;
  };
  const Case cases[] = {
      {"empty", "   ", 0},
      {"slash command", "/refactor across the api", 0},
      {"plan-mode prefix", plan_prefixed, 0},
      {"low-risk question with scope word", "how do the tests run?", 0},
      {"question with an action word", "how do I implement retries?", 1},
      {"action and scope", "refactor the config loader", 2},
      {"refactor one tsx file", "refactor Panel.tsx", 2},
      {"one json file counts once", "refactor a.json", 1},
      {"json counts as js", "refactor a.json and b.js", 2},
      {"two at-signs", "refactor @a @b", 2},
      {"chinese action and scope", "\u91cd\u6784\u524d\u7aef\u7684\u914d\u7f6e", 2},
      {"chinese question opener", "\u89e3\u91ca\u4e00\u4e0b\u6d4b\u8bd5", 0},
      {"long numbered migrate", long_migrate, 4},
      {"document word", "write the proposal", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(AutoPlanScore(c.Text), c.Want) << c.Name;
}

TEST(AutoPlanTest, NormalizeAndPlannerPredicate) {
  // "ask" in any case and with surrounding spaces counts as "on"; anything unknown or empty is
  // "off".
  EXPECT_EQ(NormalizeAutoPlan("  ASK "), "on");
  EXPECT_EQ(NormalizeAutoPlan("On"), "on");
  EXPECT_EQ(NormalizeAutoPlan("maybe"), "off");
  EXPECT_EQ(NormalizeAutoPlan(""), "off");
  EXPECT_FALSE(TaskWarrantsPlanner("/compact"));
  EXPECT_FALSE(TaskWarrantsPlanner("  "));
  EXPECT_FALSE(TaskWarrantsPlanner("what is this file?"));
  EXPECT_TRUE(TaskWarrantsPlanner("what if we implement caching"));
  EXPECT_TRUE(TaskWarrantsPlanner("tidy chapter two"));
}

TEST(CheckpointDirTest, Paths) {
  EXPECT_EQ(CheckpointDir("a/b.jsonl"), "a/b.ckpt");
  EXPECT_EQ(CheckpointDir("a/b.json"), "a/b.json.ckpt");
  EXPECT_EQ(CheckpointDir("a/b.jsonl.jsonl"), "a/b.jsonl.ckpt");
  EXPECT_EQ(CheckpointDir(""), "");
}

TEST(SkippedLinesNoticeTest, NamesTheFileTheLinesAndTheCopy) {
  ASSERT_EQ(i18n::DetectLanguage("en"), "en");
  std::vector<agent::SkippedLine> many;
  // Fifteen skipped lines, 2 to 30 in steps of 2, so the list is cut after ten.
  for (int64_t line = 2; line <= 30; line += 2) many.push_back({line, "not valid JSON"});
  struct Case {
    std::vector<agent::SkippedLine> Skipped;
    std::string Kept;
    std::string Want;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{{7, "cut short"}},
       "/s/a.jsonl.damaged",
       "session file /s/a.jsonl: line 7 skipped (cut short); the rest is resumed; the file as it was is kept in "
       "/s/a.jsonl.damaged"},
      {{{1, "no role"}, {4, "not valid JSON"}},
       "",
       "session file /s/a.jsonl: lines 1, 4 skipped (no readable message); the rest is resumed"},
      {many, "",
       "session file /s/a.jsonl: lines 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, …, 30 skipped (no readable message); the "
       "rest is resumed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SkippedLinesNotice(
                  "/s/a.jsonl",
                  agent::LoadedSession{.Conversation = nullptr, .Skipped = c.Skipped, .Kept = c.Kept}),
              c.Want);
  }
}

TEST(LastAssistantTextTest, SkipsBlankAnswers) {
  std::vector<provider::Message> msgs = {
      {.Role = "user", .Content = "hi"},
      {.Role = "assistant", .Content = "  the plan \n"},
      {.Role = "tool", .Content = "out"},
      {.Role = "assistant", .Content = " \n\t"},
  };
  // The last assistant message is blank, so the earlier one is returned, untrimmed.
  EXPECT_EQ(LastAssistantText(msgs), "  the plan \n");
  EXPECT_EQ(LastAssistantText({}), "");
}

}  // namespace
}  // namespace penlark::control
