/*
 * Tests the two message catalogues and language selection. A table of member pointers to every
 * Messages field, kept complete by a size check, drives checks that each field has English and
 * Chinese text with the same printf verbs and that every Chinese text passes a typographic
 * checker, which is itself tested on known good and bad strings. Other tests pin texts verbatim
 * and map HTTP statuses in both languages. They also walk the order in which DetectLanguage and
 * DetectLanguageOr consult their inputs, with the environment saved and restored, and flip the
 * active catalogue while other threads read it.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/utf8.h"
#include "i18n/detect.h"

namespace penlark::i18n {
namespace {

// One catalogue field: its name for failure messages and a member pointer, so a test reads the
// same field from kEnglish and from kChinese.
struct Field {
  const char* Name;
  std::string_view Messages::*Member;
};

// Builds the name from the same token as the member pointer, so a misspelt entry fails to compile
// instead of reporting under the wrong name.
#define F(name) \
  Field { #name, &Messages::name }
// Every field of the catalogue. The size check below fails when a field is added to Messages
// without being listed here.
constexpr std::array kFields = {
    F(Subtitle),
    F(WelcomeTitleFmt),
    F(NoConfigYet),
    F(ConfigExistsNote),
    F(StartingChatFmt),
    F(SetKeyHint),
    F(ConfigLabel),
    F(ModelsLabel),
    F(ConfigNotFound),
    F(ConfigErrorFmt),
    F(NoKey),
    F(Ready),
    F(GetStarted),
    F(StepScaffold),
    F(StepSetKey),
    F(InitHint),
    F(StepSetKeyHint),
    F(StepChatDesc),
    F(StepRunDesc),
    F(HelpFooter),
    F(ChatTip),
    F(TurnCancelled),
    F(NoSessionToResume),
    F(ResumeRequiresTTY),
    F(PickSessionLabel),
    F(ResumeListHeader),
    F(ResumeBusy),
    F(ResumeBadIndexFmt),
    F(ResumeAlreadyActive),
    F(ResumedTitle),
    F(ResumePickTitle),
    F(ResumePickHint),
    F(ResumeSkippedLineFmt),
    F(ResumeSkippedLinesFmt),
    F(ResumeDamagedKeptFmt),
    F(ChatThinking),
    F(ChatThoughtForFmt),
    F(ChatStatusThinkingFmt),
    F(ChatToolWorkingFmt),
    F(ChatStatusRetryingFmt),
    F(ChatStatusWaitingFmt),
    F(ChatStatusIdle),
    F(ChatStatusYoloIdle),
    F(ChatStatusCycleHint),
    F(ChatStatusCacheNowFmt),
    F(ChatStatusCacheAvgFmt),
    F(ChatStatusPlanApproval),
    F(PlanApprovalPrompt),
    F(ChatStatusToolApproval),
    F(ToolApprovalPromptFmt),
    F(ToolApprovalSourceFmt),
    F(ToolApprovalBuiltIn),
    F(ToolApprovalImageUse),
    F(AskTypeSomething),
    F(AskTypingHint),
    F(AskChatInstead),
    F(ChatStatusQuestion),
    F(StatusResumePicker),
    F(AskSubmitTitle),
    F(AskUnanswered),
    F(AskSubmitHint),
    F(QuestionTypingHint),
    F(ApprovalConfirmSession),
    F(ApprovalConfirmAlways),
    F(DiffFoldedFmt),
    F(OutputStyleNone),
    F(OutputStyleHeader),
    F(OutputStyleHint),
    F(ThemeHeader),
    F(ThemeHint),
    F(ThemeChangedFmt),
    F(ThemeUnknownFmt),
    F(LanguageHeader),
    F(LanguageHint),
    F(LanguageChangedFmt),
    F(CompactionWorking),
    F(CompactionTitle),
    F(CompactionUnit),
    F(CompactionAuto),
    F(CompactionManual),
    F(SlashCompactDone),
    F(SlashCompactFailed),
    F(SlashNewDone),
    F(SlashNewFailed),
    F(SlashTodoCleared),
    F(SlashUnavailable),
    F(SlashUnknown),
    F(SlashHelp),
    F(SlashPromptEmpty),
    F(SlashMCPNone),
    F(CtrlCQuitHint),
    F(CompHintSlash),
    F(CompHintFile),
    F(ShellExecEmpty),
    F(ShellExecFailedFmt),
    F(ShellExecTimeoutFmt),
    F(ShellModeHint),
    F(CmdNew),
    F(CmdCompact),
    F(CmdRewind),
    F(CmdTree),
    F(CmdBranch),
    F(CmdSwitchBranch),
    F(CmdResume),
    F(CmdModel),
    F(CmdMemory),
    F(CmdRemember),
    F(CmdForget),
    F(CmdMcp),
    F(CmdHooks),
    F(CmdRag),
    F(CmdPasteImage),
    F(CmdOutputStyle),
    F(CmdTheme),
    F(CmdLanguage),
    F(CmdSkill),
    F(CmdVerbose),
    F(CmdEffort),
    F(CmdAutoPlan),
    F(CmdHelp),
    F(CmdTodo),
    F(CmdQuit),
    F(ArgSkillList),
    F(ArgSkillShow),
    F(ArgSkillNew),
    F(ArgSkillPaths),
    F(ArgMcpAdd),
    F(ArgMcpRemove),
    F(ArgMcpList),
    F(ArgMcpConnected),
    F(ArgHooksList),
    F(ArgHooksTrust),
    F(ArgModelCurrent),
    F(ArgEffortAuto),
    F(ArgEffortLow),
    F(ArgEffortMedium),
    F(ArgEffortHigh),
    F(ArgEffortXHigh),
    F(ArgEffortMax),
    F(ArgThemeCurrent),
    F(ArgLanguageAuto),
    F(ArgLanguageEn),
    F(ArgLanguageZh),
    F(ListModelsHeaderFmt),
    F(ListModelsHint),
    F(ListMemoryHeader),
    F(ListMemoryNone),
    F(ListSkillsHeaderFmt),
    F(ListSkillsNone),
    F(ListHooksHeaderFmt),
    F(ListHooksNone),
    F(ListMcpHeader),
    F(ListMcpNone),
    F(MemoryNone),
    F(MemoryLoaded),
    F(MemorySavedHeader),
    F(MemoryStoredUnderFmt),
    F(MemoryEditHint),
    F(ForgetUsage),
    F(ForgetDoneFmt),
    F(QuickRememberEmpty),
    F(QuickRememberDoneFmt),
    F(ModelSwitchUnavailable),
    F(ModelSwitchBusy),
    F(ChatNotSentBusy),
    F(ModelAlreadyOnFmt),
    F(ModelSwitchingFmt),
    F(ModelSwitchedFmt),
    F(ModelListHeader),
    F(RewindNone),
    F(RewindCodeConversation),
    F(RewindConversationOnly),
    F(RewindCodeOnly),
    F(RewindFork),
    F(RewindSummarizeFrom),
    F(RewindSummarizeUpto),
    F(RewindPickTitle),
    F(RewindPickHint),
    F(RewindRestoreTitleFmt),
    F(RewindApplyHint),
    F(RewindEmpty),
    F(SkillPickerTitle),
    F(SkillPickerAvailableFmt),
    F(SkillPickerMatchingFmt),
    F(SkillPickerHint),
    F(SkillPickerDetailHint),
    F(SkillPickerSearchEmpty),
    F(SkillPickerSearchPrompt),
    F(SkillPickerSearchPlaceholder),
    F(SkillPickerSourceTitle),
    F(SkillPickerSourceActiveFmt),
    F(SkillPickerSourceHint),
    F(SkillPickerDiagHidden),
    F(SkillPickerDiagShown),
    F(SkillPickerBuiltinSource),
    F(SkillPickerRescanned),
    F(SkillPickerNoDescription),
    F(SkillPickerScopeProject),
    F(SkillPickerScopeCustom),
    F(SkillPickerScopeGlobal),
    F(SkillPickerScopeBuiltin),
    F(SkillPickerSubagent),
    F(SkillPickerAvailableLabel),
    F(SkillPickerDisabledLabel),
    F(SkillPickerNoChanges),
    F(SkillPickerSourceSkillsHint),
    F(SkillPickerSourceSkillsEmpty),
    F(SkillPickerActionToggle),
    F(SkillPickerActionDelete),
    F(SkillPickerDeleteTitleFmt),
    F(SkillPickerDeleteConfirm),
    F(SkillPickerDeleteCancel),
    F(SkillPickerDeleteHint),
    F(SkillPickerDeletedFmt),
    F(SkillPickerMoreAboveFmt),
    F(SkillPickerMoreBelowFmt),
    F(SkillPickerTokenFmt),
    F(SkillPickerDetailMetaFmt),
    F(SkillPickerSkillsUnit),
    F(SkillPickerLinesUnit),
    F(SkillPickerStatusLabel),
    F(SkillPickerStatusOK),
    F(SkillPickerStatusMissing),
    F(SkillPickerStatusNotDir),
    F(SkillPickerStatusUnreadable),
    F(SelectProvidersLabel),
    F(EnterAPIKeysHeader),
    F(MissingKeyIntro),
    F(WroteFileFmt),
    F(SetupComplete),
    F(SetupCancelled),
    F(TryHintFmt),
    F(NextHint),
    F(ConfirmReconfigureFmt),
    F(KeepingExisting),
    F(NotOverwritingFmt),
    F(FetchingModelsFmt),
    F(FetchModelsSuccessFmt),
    F(FetchModelsFailedFmt),
    F(FetchModelsUsingPresetsFmt),
    F(FamilyKeyPromptFmt),
    F(SelectModelsLabel),
    F(NoModelsAvailableFmt),
    F(CustomFetchEmpty),
    F(AnthropicFetchEmpty),
    F(SkipStaleCustomEntryFmt),
    F(APIKeyAlreadySetFmt),
    F(CustomProviderLabel),
    F(CustomProviderDesc),
    F(CustomAddMethodLabel),
    F(CustomMethodManual),
    F(CustomMethodURL),
    F(CustomPromptModel),
    F(CustomPromptBaseURL),
    F(CustomPromptKeyEnv),
    F(CustomPromptAPIKey),
    F(CustomAddedFmt),
    F(AnthropicProviderLabel),
    F(AnthropicProviderDesc),
    F(AnthropicAddMethodLabel),
    F(AnthropicMethodManual),
    F(AnthropicMethodURL),
    F(AnthropicPromptModel),
    F(AnthropicPromptBaseURL),
    F(AnthropicPromptKeyEnv),
    F(AnthropicPromptAPIKey),
    F(AnthropicAddedFmt),
    F(AnthropicFetchingModelsFmt),
    F(AnthropicFetchModelsSuccessFmt),
    F(AnthropicFetchModelsFailedFmt),
    F(AnthropicSelectModelsLabel),
    F(UnknownCommandFmt),
    F(UsageRunHint),
    F(ErrorPrefix),
    F(ReconfigureOnUnknownModel),
    F(WriteConfigErr),
    F(WriteEnvErr),
    F(ProviderErrBadRequest),
    F(ProviderErrAuth),
    F(ProviderErrInsufficientBalance),
    F(ProviderErrUnprocessable),
    F(ProviderErrRateLimited),
    F(ProviderErrServer),
    F(ProviderErrServerBusy),
    F(SelectOneHint),
    F(SelectManyHint),
    F(UsageBody),
};
#undef F
// Holds while Messages is made only of string_view fields; adding a field to Messages without
// listing it in kFields breaks the build.
static_assert(sizeof(Messages) == kFields.size() * sizeof(std::string_view));

// The printf verbs of a template with their flags, width and precision, in order ("%%" is a
// literal, not a verb).
std::vector<std::string> verbs(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Skips flags, width and precision, then takes the next character as the verb letter whatever
    // it is: "%-5.2f" yields the single verb "%-5.2f".
    size_t j = i + 1;
    while (j < text.size() && std::string_view("-+# 0123456789.").contains(text[j])) ++j;
    // A trailing '%', or one followed only by flag characters, ends the scan without adding a
    // verb.
    if (j == text.size()) break;
    // For "%%" the second '%' is consumed by moving i to j, so "%%d" yields no verbs rather than
    // "%d".
    if (text[j] != '%') out.emplace_back(text.substr(i, j - i + 1));
    i = j;
  }
  return out;
}

TEST(CatalogueTest, EveryFieldHasBothTextsWithTheSamePlaceholders) {
  for (const auto& f : kFields) {
    const std::string_view en = kEnglish.*f.Member, zh = kChinese.*f.Member;
    EXPECT_FALSE(en.empty()) << f.Name << " has no English text";
    EXPECT_FALSE(zh.empty()) << f.Name << " has no Chinese text";
    // The same verbs in the same order, so one argument list formats either language.
    EXPECT_EQ(verbs(en), verbs(zh)) << f.Name;
  }
}

TEST(CatalogueTest, TemplatesTakeTheirArguments) {
  struct Case {
    std::string_view Text;
    std::vector<std::string> Want;
  };
  // Both count and letters matter: "%q" is not "%s", and Subtitle must take no arguments at all.
  const Case cases[] = {
      {kEnglish.ChatStatusRetryingFmt, {"%s", "%d", "%d"}},
      {kEnglish.UnknownCommandFmt, {"%q"}},
      {kEnglish.ToolApprovalPromptFmt, {"%s", "%s", "%s"}},
      {kEnglish.SkipStaleCustomEntryFmt, {"%q", "%s"}},
      {kEnglish.SelectModelsLabel, {"%s"}},
      {kEnglish.AnthropicSelectModelsLabel, {"%s"}},
      {kEnglish.Subtitle, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(verbs(c.Text), c.Want) << c.Text;
}

// Texts that callers and users rely on verbatim.
TEST(CatalogueTest, FixedTexts) {
  struct Case {
    std::string_view Got, Want;
  };
  // Compared byte for byte, full-width punctuation of the Chinese texts included.
  const Case cases[] = {
      {kEnglish.Subtitle, "AI novel-writing assistant for your terminal"},
      {kChinese.Subtitle, "终端里的 AI 网文创作助手"},
      {kEnglish.ErrorPrefix, "error:"},
      {kChinese.ErrorPrefix, "错误："},
      {kChinese.ShellExecTimeoutFmt, "Shell 命令超时（>%s）"},
      {kChinese.LanguageChangedFmt, "语言已设为 %s（当前解析为：%s）"},
      {kEnglish.LanguageHint, "switch with /language <auto|en|zh>"},
      {kChinese.LanguageHint, "使用 /language <auto|en|zh> 切换"},
      {kEnglish.ToolApprovalPromptFmt,
       "Permission required\n\nWill call tool %s%s.\n%s\n1. Allow once\n2. Allow similar calls this "
       "session\n3. Always allow (save to config)\n4. Deny\nChoose [1/2/3/4] (y/a/p/n also work)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Got, c.Want);
}

// The typographic rules every Chinese text follows that a program can check: a space between
// Chinese and Latin letters, digits, placeholders and code spans; full-width sentence punctuation
// after Chinese; " — " with a space on each side (never a hyphen); "…" rather than "..."; and one
// spelling for the terms that had drifted. Returns one line per breach.
std::vector<std::string> chineseStyleFaults(std::string_view text) {
  // Only the CJK Unified Ideographs block counts as Chinese; full-width punctuation such as "（"
  // does not, so it may touch Latin letters.
  const auto han = [](char32_t r) { return r >= 0x4E00 && r <= 0x9FFF; };
  // Percent and backtick count as Latin so placeholders and code spans need spaces too: "第%d轮"
  // gives two breaches, at '%' and at '轮'.
  const auto latin = [](char32_t r) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '%' || r == '`';
  };
  std::vector<std::string> out;
  std::vector<std::pair<char32_t, size_t>> runes;  // rune and its byte offset
  for (size_t i = 0; i < text.size();) {
    // Decoding into runes first lets each check look at neighbouring characters rather than bytes;
    // the loop needs Decode to return a positive Width every time.
    const auto d = base::utf8::Decode(text.substr(i));
    runes.emplace_back(d.Rune, i);
    i += d.Width;
  }
  const auto at = [&](size_t k) {  // a few characters from rune k on, for the report
    // The excerpt ends at the byte offset of rune k+4, so it spans four runes when that many
    // remain and the rest of the text otherwise.
    const size_t end = k + 4 < runes.size() ? runes[k + 4].second : text.size();
    return std::string(text.substr(runes[k].second, end - runes[k].second));
  };
  for (size_t k = 0; k < runes.size(); ++k) {
    const char32_t r = runes[k].first;
    // At either end the neighbour is NUL, which is neither Chinese, Latin nor a space; a dash that
    // starts or ends the text is therefore always reported.
    const char32_t prev = k > 0 ? runes[k - 1].first : U'\0';
    const char32_t next = k + 1 < runes.size() ? runes[k + 1].first : U'\0';
    // Checked in both directions at every boundary: "输入API key" is reported once, at 'A', and a
    // space on that side clears it.
    if ((han(prev) && latin(r)) || (latin(prev) && han(r))) {
      out.push_back("no space between Chinese and Latin at \"" + at(k) + "\"");
    }
    // Only the listed half-width marks directly after a Chinese character count: "记忆: 无" and
    // "会话(已保存)" are reported, while "余额不足 (HTTP 402)" passes because a space comes first.
    if (han(prev) && std::u32string_view(U",;:?!(").contains(r)) {
      out.push_back("half-width punctuation after Chinese before \"" + at(k) + "\"");
    }
    // Compares bytes from this rune on, so "..." right after Chinese is reported while "go test
    // ./..." has no Chinese before it and passes.
    if (han(prev) && text.substr(runes[k].second).starts_with("...")) {
      out.push_back("\"...\" after Chinese; use \"…\"");
    }
    // The em dash needs a space on both sides: "）— 请删除" lacks the left one and is reported.
    if (r == U'—' && (prev != ' ' || next != ' ')) {
      out.push_back("dash without a space each side at \"" + at(k) + "\"");
    }
    // A spaced hyphen counts as a dash only with Chinese two characters away on either side, so
    // "兼容模型 - 选择" is reported while the hyphens of "[-c|--continue]" are not; k >= 2 and k + 2 <
    // size keep both lookups in range.
    if (r == '-' && prev == ' ' && next == ' ' && k >= 2 && k + 2 < runes.size() &&
        (han(runes[k - 2].first) || han(runes[k + 2].first))) {
      out.push_back("hyphen as a dash at \"" + at(k) + "\"; use \" — \"");
    }
  }
  // Plain substring search, so these spellings are reported wherever they occur: "按 Ctrl-D 退出"
  // breaks only this rule, as does "↑↓ 导航 · Esc 取消".
  for (const std::string_view term : {"API Key", "Ctrl-", "shift+", "导航", "审批"}) {
    if (text.contains(term)) out.push_back("drifted spelling \"" + std::string(term) + "\"");
  }
  return out;
}

TEST(CatalogueTest, ChineseTextsFollowTheHouseStyle) {
  for (const auto& f : kFields) {
    // Each breach is a separate failure naming the field, so one run lists every fault instead of
    // stopping at the first.
    for (const auto& fault : chineseStyleFaults(kChinese.*f.Member)) ADD_FAILURE() << f.Name << ": " << fault;
  }
}

// The style check must see the breaches it exists for, and pass the forms the texts use.
TEST(CatalogueTest, ChineseStyleCheckSeesBreaches) {
  const std::string_view bad[] = {
      "正在获取模型列表...",
      "条目（指向 %s）— 请删除",
      "记忆: 无",
      "输入API key",
      "第%d轮",
      "按 Ctrl-D 退出",
      "↑↓ 导航 · Esc 取消",
      "会话(已保存)",
      "兼容模型 - 选择添加方式",
  };
  // A bad string only needs some rule to report it.
  for (const auto text : bad) EXPECT_FALSE(chineseStyleFaults(text).empty()) << text;
  const std::string_view good[] = {
      "正在获取 %s 的模型列表…",
      "条目（指向 %s） — 请删除",
      "%s 思考中… (%d 秒 · Esc 取消)",
      "余额不足 (HTTP 402)：账户余额不足",
      "输入 API key",
      "go test ./...",
      "penlark chat [-c|--continue]   交互式会话",
  };
  // Good strings must give no report at all, covering a dash spaced after a full-width
  // parenthesis, "…", a path ending in "..." and a usage line with double hyphens.
  for (const auto text : good) EXPECT_EQ(chineseStyleFaults(text), std::vector<std::string>()) << text;
}

TEST(ProviderStatusMessageTest, MapsStatuses) {
  struct Case {
    int Status;
    std::string_view Messages::*Want;  // nullptr: no text
  };
  const Case cases[] = {
      {400, &Messages::ProviderErrBadRequest},
      {401, &Messages::ProviderErrAuth},
      {402, &Messages::ProviderErrInsufficientBalance},
      {403, &Messages::ProviderErrAuth},
      {404, nullptr},
      {422, &Messages::ProviderErrUnprocessable},
      {429, &Messages::ProviderErrRateLimited},
      {500, &Messages::ProviderErrServer},
      {502, nullptr},
      {503, &Messages::ProviderErrServerBusy},
      {0, nullptr},
  };
  for (const Messages* m : {&kEnglish, &kChinese}) {
    for (const auto& c : cases) {
      // A nullptr case expects an empty view; otherwise the field is read from the catalogue under
      // test, so each language is checked against its own text.
      const std::string_view want = c.Want ? m->*c.Want : std::string_view();
      EXPECT_EQ(m->ProviderStatusMessage(c.Status), want) << c.Status;
    }
  }
}

class DetectLanguageTest : public ::testing::Test {
 protected:
  static constexpr std::array<const char*, 4> kVars = {"PENLARK_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};

  // Every variable the detection reads is saved and unset, so the host's locale cannot steer any
  // case.
  void SetUp() override {
    for (const char* v : kVars) {
      saved_.push_back(base::env::LookupEnv(v));
      base::env::Unsetenv(v);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < kVars.size(); ++i) {
      if (saved_[i]) {
        base::env::Setenv(kVars[i], *saved_[i]);
      } else {
        base::env::Unsetenv(kVars[i]);
      }
    }
    // Ends with English active, since detection switches the process-wide catalogue that later
    // tests read.
    DetectLanguage("en");
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(DetectLanguageTest, ChoosesFirstCandidateNamingALanguage) {
  struct Case {
    const char* Name;
    std::string Preferred;
    std::vector<std::pair<const char*, const char*>> Env;
    std::string Want;
    // Cases that keep the "en" fallback go through DetectLanguage, the others through
    // DetectLanguageOr, so both entry points are exercised.
    std::string Fallback = "en";
  };
  // "C.UTF-8" lowercases to "c.utf-8", which neither starts with "zh" or "en" nor names a
  // language, so in that case the fallback "zh" decides.
  const Case cases[] = {
      {"nothing set", "", {}, "en"},
      {"nothing set: the fallback", "", {}, "zh", "zh"},
      {"the environment before the fallback", "", {{"PENLARK_LANG", "en"}}, "en", "zh"},
      {"a locale naming no language: the fallback", "", {{"LANG", "C.UTF-8"}}, "zh", "zh"},
      {"a fallback naming no language is English", "", {}, "en", "auto"},
      {"LANG Chinese", "", {{"LANG", "zh_CN.UTF-8"}}, "zh"},
      {"LC_ALL before LANG", "", {{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}}, "en"},
      {"LC_MESSAGES before LANG", "", {{"LANG", "en_US"}, {"LC_MESSAGES", "zh_TW"}}, "zh"},
      {"own variable by name", "", {{"PENLARK_LANG", "Chinese"}, {"LC_ALL", "en_US.UTF-8"}}, "zh"},
      {"unknown language skipped", "", {{"PENLARK_LANG", "fr_FR"}, {"LANG", "zh_CN.UTF-8"}}, "zh"},
      {"C locale is English", "", {{"LC_ALL", "C"}, {"LANG", "POSIX"}}, "en"},
      {"auto falls through", "auto", {{"LANG", "zh_CN.UTF-8"}}, "zh"},
      {"preference wins", "  English ", {{"PENLARK_LANG", "zh"}}, "en"},
      {"preference in Chinese", "中文", {{"LANG", "en_US"}}, "zh"},
      {"blank preference falls through", " \t", {{"LANG", "ZH_cn"}}, "zh"},
  };
  for (const auto& c : cases) {
    // Cleared for each case because all cases share one fixture and each sets only its own
    // variables.
    for (const char* v : kVars) base::env::Unsetenv(v);
    for (const auto& [k, val] : c.Env) base::env::Setenv(k, val);
    const std::string got =
        c.Fallback == "en" ? DetectLanguage(c.Preferred) : DetectLanguageOr(c.Preferred, c.Fallback);
    EXPECT_EQ(got, c.Want) << c.Name;
    // The active catalogue must match the returned code, so detection is checked to switch as well
    // as to report.
    EXPECT_EQ(&Active(), got == "zh" ? &kChinese : &kEnglish) << c.Name;
  }
}

// Readers on other tasks see a whole catalogue, the old or the new one, while the language
// flips underneath them (run under ThreadSanitizer too).
TEST(ActiveTest, SwitchWhileReading) {
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      // Relaxed order is enough for the stop flag; the catalogue itself is read through Active's
      // acquire load.
      while (!stop.load(std::memory_order_relaxed)) {
        const Messages& m = Active();
        // Identifies the catalogue by one field, then checks two others against the same language;
        // a mixed read would make them disagree and raise the counter.
        const bool zh = m.ErrorPrefix == kChinese.ErrorPrefix;
        const std::string_view want = zh ? kChinese.UsageBody : kEnglish.UsageBody;
        if (m.UsageBody != want || m.Subtitle != (zh ? kChinese.Subtitle : kEnglish.Subtitle)) ++mixed;
      }
    });
  }
  // 20000 alternating switches while the readers run; even i selects Chinese.
  for (int i = 0; i < 20000; ++i) DetectLanguage(i % 2 == 0 ? "zh" : "en");
  stop = true;
  // Destroying the jthreads joins them, so every reader has stopped before mixed is read.
  readers.clear();
  EXPECT_EQ(mixed.load(), 0);
  // Leaves English active for later tests and checks that the final switch took effect.
  EXPECT_EQ(DetectLanguage("en"), "en");
  EXPECT_EQ(&Active(), &kEnglish);
}

}  // namespace
}  // namespace penlark::i18n
