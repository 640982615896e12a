// Automatic plan mode: the keyword score, the low-risk-question test and the model classifier.
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "control/control.h"

namespace penlark::control {

namespace {

using base::strings::TrimSpace;

// Matched as plain substrings of the lowercased text, so "ui" among the scope words also hits
// "build" or "quick". An action word both adds a point and stops a request from counting as a
// low-risk question.
constexpr std::string_view kActionWords[] = {
    "implement", "add support", "refactor", "migrate", "redesign", "end-to-end", "e2e", "wire up",
    "integration", "fix the issue", "build a", "实现", "新增", "支持", "重构", "迁移", "改造", "端到端", "联调",
    "接入", "修复这个问题", "修一下这个问题", "补齐", "设计"};
constexpr std::string_view kScopeWords[] = {
    "multiple files", "several files", "across", "frontend", "backend", "config", "tests",
    "docs", "ui", "api", "database", "schema", "多个文件", "多处", "前端", "后端", "配置", "测试", "文档", "接口",
    "数据库"};
constexpr std::string_view kDocumentWords[] = {"prd", "issue", "requirements", "spec", "proposal", "roadmap",
                                               "需求", "产品文档", "接口文档", "方案", "规划"};
// Matched only at the start of the trimmed text; the trailing space in the English openers keeps
// "whatever" from matching "what ".
constexpr std::string_view kQuestionOpeners[] = {"解释", "说明", "怎么看", "查一下", "运行",
                                                 "run ", "show ", "what ", "why ", "how "};

// Counted in runes, not bytes, so each CJK character counts as one.
constexpr size_t kLongRequestRunes = 160;

template <size_t N>
bool containsAny(std::string_view text, const std::string_view (&words)[N]) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool isLowRiskQuestion(std::string_view lower) {
  lower = TrimSpace(lower);
  bool opener = false;
  for (auto o : kQuestionOpeners) opener = opener || lower.starts_with(o);
  return opener && !containsAny(lower, kActionWords);
}

size_t countOf(std::string_view text, std::string_view what) {
  size_t n = 0;
  // Counts non-overlapping occurrences: "aaaa" holds "aa" twice.
  for (size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// The plan-mode instruction without its two trailing line feeds.
std::string_view planModePrefix() {
  std::string_view p = kPlanModeInstruction;
  p.remove_suffix(2);
  return p;
}

// Skips empty input, slash commands and text that already starts with the plan-mode instruction.
bool notForPlanning(std::string_view trimmed) {
  return trimmed.empty() || trimmed.starts_with("/") || trimmed.starts_with(planModePrefix());
}

const RE2& listItemPattern() {
  // Multiline, so any line starting with "-", "*", "1." or "1)" followed by whitespace and then
  // text counts as a list item. The function-local static is built once.
  static const RE2 kPattern(R"((?m)^\s*(?:[-*]|\d+[.)])\s+\S)");
  return kPattern;
}

constexpr std::string_view kClassifierSystem =
    "You classify whether a coding-agent user request should first enter read-only planning mode.\n"
    "Return ONLY JSON: {\"needs_plan\":true|false,\"reason\":\"short reason\"}.\n"
    "Use true for multi-step implementation, refactors, migrations, unclear cross-file work, PRD/spec/issue work, "
    "or tasks needing investigation before edits.\n"
    "Use false for explanations, simple questions, single obvious edits, direct commands, or requests that should "
    "be answered without changing files.";

// The text from the first "{" to the last "}", or the trimmed text when there is no such span.
std::string_view extractJSONObject(std::string_view text) {
  text = TrimSpace(text);
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return text;
  return text.substr(open, close - open + 1);
}

}  // namespace

std::string NormalizeAutoPlan(std::string_view setting) {
  std::string s = base::strings::ToLower(TrimSpace(setting));
  // "ask" is folded into "on"; anything else, including empty, becomes "off".
  return s == "on" || s == "ask" ? "on" : "off";
}

// Up to seven points, at most one per check. "refactor the api across backend and frontend" scores
// 2, one for the action word and one for the scope words. Structure checks use the original text;
// word checks use the lowercased copy.
int AutoPlanScore(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (notForPlanning(trimmed)) return 0;
  std::string lower = base::strings::ToLowerUnicode(trimmed);
  if (isLowRiskQuestion(lower)) return 0;
  int score = 0;
  if (base::utf8::RuneCount(trimmed) >= kLongRequestRunes) ++score;
  if (RE2::PartialMatch(trimmed, listItemPattern())) ++score;
  if (countOf(trimmed, "\n") >= 2) ++score;
  if (containsAny(lower, kActionWords)) ++score;
  if (containsAny(lower, kScopeWords)) ++score;
  if (containsAny(lower, kDocumentWords)) ++score;
  if (countOf(trimmed, "@") >= 2) {
    ++score;
  } else {
    // ".ts" also matches inside ".tsx", so a single "a.tsx" counts twice and earns the point on
    // its own.
    size_t files = countOf(lower, ".go") + countOf(lower, ".ts") + countOf(lower, ".tsx") + countOf(lower, ".js");
    if (files >= 2) ++score;
  }
  return score;
}

// Unlike AutoPlanScore, this applies no threshold: anything not excluded and not a low-risk
// question qualifies.
bool TaskWarrantsPlanner(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (notForPlanning(trimmed)) return false;
  return !isLowRiskQuestion(base::strings::ToLowerUnicode(trimmed));
}

base::Result<PlanVerdict> ProviderAutoPlanClassifier::NeedsPlan(const base::Context& ctx, std::string_view request,
                                                                int score) {
  if (!prov_) return base::Fail("auto plan classifier is not initialized");
  provider::Request req;
  req.Messages.push_back(provider::Message{.Role = std::string(provider::kRoleSystem),
                                           .Content = std::string(kClassifierSystem)});
  req.Messages.push_back(provider::Message{
      .Role = std::string(provider::kRoleUser),
      .Content = base::Sprintf("heuristic_score=%d\n\nUSER_REQUEST:\n%s", score, request)});
  // A zero temperature and an 80-token cap keep the reply short and repeatable for the small JSON
  // object asked for.
  req.Temperature = 0;
  req.MaxTokens = 80;
  PL_ASSIGN_OR_RETURN(auto stream, prov_->Stream(ctx, req));
  std::string text;
  while (true) {
    auto c = stream.Receive(ctx);
    if (!c) {
      // ErrClosed marks a normal end of stream; other receive errors fail the call.
      if (c.error().Is(base::ErrClosed)) break;
      return base::Fail(c.error());
    }
    if (c->Type == provider::ChunkText) text += c->Text;
    if (c->Type == provider::ChunkError) return base::Fail(c->Err.value_or(base::Error("stream error")));
    if (c->Type == provider::ChunkDone) break;
  }
  // With no callback and exceptions off, invalid JSON yields a discarded value instead of
  // throwing.
  auto j = nlohmann::json::parse(extractJSONObject(text), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Fail(base::Errorf("decode classifier response: %w", base::Error("invalid JSON object")));
  }
  auto np = j.find("needs_plan");
  auto reason = j.find("reason");
  // Types are checked before presence, so a needs_plan holding a string reports "wrong member
  // type" rather than a missing field.
  if ((np != j.end() && !np->is_boolean() && !np->is_null()) ||
      (reason != j.end() && !reason->is_string() && !reason->is_null())) {
    return base::Fail(base::Errorf("decode classifier response: %w", base::Error("wrong member type")));
  }
  if (np == j.end() || np->is_null()) return base::Fail("decode classifier response: missing needs_plan");
  PlanVerdict v{.NeedsPlan = np->get<bool>(), .Reason = {}};
  // A missing or null reason leaves Reason empty; a string reason is trimmed.
  if (reason != j.end() && reason->is_string()) v.Reason = std::string(TrimSpace(reason->get<std::string>()));
  return v;
}

}  // namespace penlark::control
