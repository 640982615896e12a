// The message catalogues: every user-facing text of the command line, the chat and the session
// controller in English and in Chinese, one record with one field per text. The two instances
// are immutable; the active one is switched as a whole, atomically, by DetectLanguage.
#pragma once

#include <string>
#include <string_view>

namespace penlark::i18n {

// Fields ending in "Fmt", and SelectModelsLabel and AnthropicSelectModelsLabel, are printf-style
// templates for base::Sprintf; both languages take the same verbs in the same order.
struct Messages {
  // Welcome screen and first start (command line).
  std::string_view Subtitle{};
  std::string_view WelcomeTitleFmt{};
  std::string_view NoConfigYet{};
  std::string_view ConfigExistsNote{};
  std::string_view StartingChatFmt{};
  std::string_view SetKeyHint{};
  std::string_view ConfigLabel{};
  std::string_view ModelsLabel{};
  std::string_view ConfigNotFound{};
  std::string_view ConfigErrorFmt{};
  std::string_view NoKey{};
  std::string_view Ready{};
  std::string_view GetStarted{};
  std::string_view StepScaffold{};
  std::string_view StepSetKey{};
  std::string_view InitHint{};
  std::string_view StepSetKeyHint{};
  std::string_view StepChatDesc{};
  std::string_view StepRunDesc{};
  std::string_view HelpFooter{};

  // Chat banner and cancelled turn.
  std::string_view ChatTip{};
  std::string_view TurnCancelled{};

  // Session resume.
  std::string_view NoSessionToResume{};
  std::string_view ResumeRequiresTTY{};
  std::string_view PickSessionLabel{};
  std::string_view ResumeListHeader{};
  std::string_view ResumeBusy{};
  std::string_view ResumeBadIndexFmt{};
  std::string_view ResumeAlreadyActive{};
  std::string_view ResumedTitle{};
  std::string_view ResumePickTitle{};
  std::string_view ResumePickHint{};
  // A session file with lines that hold no readable message: the file, the line (or the list of
  // lines) and, for one line, why; then where the file as it was is kept.
  std::string_view ResumeSkippedLineFmt{};
  std::string_view ResumeSkippedLinesFmt{};
  std::string_view ResumeDamagedKeptFmt{};

  // Chat status line, streaming, approvals and questions.
  std::string_view ChatThinking{};
  std::string_view ChatThoughtForFmt{};
  std::string_view ChatStatusThinkingFmt{};
  std::string_view ChatToolWorkingFmt{};
  std::string_view ChatStatusRetryingFmt{};
  std::string_view ChatStatusWaitingFmt{};
  std::string_view ChatStatusIdle{};
  std::string_view ChatStatusYoloIdle{};
  std::string_view ChatStatusCycleHint{};
  std::string_view ChatStatusCacheNowFmt{};
  std::string_view ChatStatusCacheAvgFmt{};
  std::string_view ChatStatusPlanApproval{};
  std::string_view PlanApprovalPrompt{};
  std::string_view ChatStatusToolApproval{};
  std::string_view ToolApprovalPromptFmt{};
  std::string_view ToolApprovalSourceFmt{};
  std::string_view ToolApprovalBuiltIn{};
  std::string_view ToolApprovalImageUse{};
  std::string_view AskTypeSomething{};
  std::string_view AskTypingHint{};
  std::string_view AskChatInstead{};
  std::string_view ChatStatusQuestion{};
  std::string_view StatusResumePicker{};
  std::string_view AskSubmitTitle{};
  std::string_view AskUnanswered{};
  std::string_view AskSubmitHint{};
  // A question that came while the writer was typing waits for Tab; the broader approval
  // answers wait for Enter after their key.
  std::string_view QuestionTypingHint{};
  std::string_view ApprovalConfirmSession{};
  std::string_view ApprovalConfirmAlways{};

  // Diff view.
  std::string_view DiffFoldedFmt{};

  // Output styles, theme and language.
  std::string_view OutputStyleNone{};
  std::string_view OutputStyleHeader{};
  std::string_view OutputStyleHint{};
  std::string_view ThemeHeader{};
  std::string_view ThemeHint{};
  std::string_view ThemeChangedFmt{};
  std::string_view ThemeUnknownFmt{};
  std::string_view LanguageHeader{};
  std::string_view LanguageHint{};
  std::string_view LanguageChangedFmt{};

  // Compaction, slash commands and input hints.
  std::string_view CompactionWorking{};
  std::string_view CompactionTitle{};
  std::string_view CompactionUnit{};
  std::string_view CompactionAuto{};
  std::string_view CompactionManual{};
  std::string_view SlashCompactDone{};
  std::string_view SlashCompactFailed{};
  std::string_view SlashNewDone{};
  std::string_view SlashNewFailed{};
  std::string_view SlashTodoCleared{};
  std::string_view SlashUnavailable{};
  std::string_view SlashUnknown{};
  std::string_view SlashHelp{};
  std::string_view SlashPromptEmpty{};
  std::string_view SlashMCPNone{};
  std::string_view CtrlCQuitHint{};
  std::string_view CompHintSlash{};
  std::string_view CompHintFile{};

  // Shell escape.
  std::string_view ShellExecEmpty{};
  std::string_view ShellExecFailedFmt{};
  std::string_view ShellExecTimeoutFmt{};
  std::string_view ShellModeHint{};

  // Command descriptions of the completion menu.
  std::string_view CmdNew{};
  std::string_view CmdCompact{};
  std::string_view CmdRewind{};
  std::string_view CmdTree{};
  std::string_view CmdBranch{};
  std::string_view CmdSwitchBranch{};
  std::string_view CmdResume{};
  std::string_view CmdModel{};
  std::string_view CmdMemory{};
  std::string_view CmdRemember{};
  std::string_view CmdForget{};
  std::string_view CmdMcp{};
  std::string_view CmdHooks{};
  std::string_view CmdRag{};
  std::string_view CmdPasteImage{};
  std::string_view CmdOutputStyle{};
  std::string_view CmdTheme{};
  std::string_view CmdLanguage{};
  std::string_view CmdSkill{};
  std::string_view CmdVerbose{};
  std::string_view CmdEffort{};
  std::string_view CmdAutoPlan{};
  std::string_view CmdHelp{};
  std::string_view CmdTodo{};
  std::string_view CmdQuit{};

  // Argument-completion hints.
  std::string_view ArgSkillList{};
  std::string_view ArgSkillShow{};
  std::string_view ArgSkillNew{};
  std::string_view ArgSkillPaths{};
  std::string_view ArgMcpAdd{};
  std::string_view ArgMcpRemove{};
  std::string_view ArgMcpList{};
  std::string_view ArgMcpConnected{};
  std::string_view ArgHooksList{};
  std::string_view ArgHooksTrust{};
  std::string_view ArgModelCurrent{};
  std::string_view ArgEffortAuto{};
  std::string_view ArgEffortLow{};
  std::string_view ArgEffortMedium{};
  std::string_view ArgEffortHigh{};
  std::string_view ArgEffortXHigh{};
  std::string_view ArgEffortMax{};
  std::string_view ArgThemeCurrent{};
  std::string_view ArgLanguageAuto{};
  std::string_view ArgLanguageEn{};
  std::string_view ArgLanguageZh{};

  // Session-controller lists.
  std::string_view ListModelsHeaderFmt{};
  std::string_view ListModelsHint{};
  std::string_view ListMemoryHeader{};
  std::string_view ListMemoryNone{};
  std::string_view ListSkillsHeaderFmt{};
  std::string_view ListSkillsNone{};
  std::string_view ListHooksHeaderFmt{};
  std::string_view ListHooksNone{};
  std::string_view ListMcpHeader{};
  std::string_view ListMcpNone{};

  // Memory.
  std::string_view MemoryNone{};
  std::string_view MemoryLoaded{};
  std::string_view MemorySavedHeader{};
  std::string_view MemoryStoredUnderFmt{};
  std::string_view MemoryEditHint{};
  std::string_view ForgetUsage{};
  std::string_view ForgetDoneFmt{};
  std::string_view QuickRememberEmpty{};
  std::string_view QuickRememberDoneFmt{};

  // Model switching.
  std::string_view ModelSwitchUnavailable{};
  std::string_view ModelSwitchBusy{};
  std::string_view ChatNotSentBusy{};
  std::string_view ModelAlreadyOnFmt{};
  std::string_view ModelSwitchingFmt{};
  std::string_view ModelSwitchedFmt{};
  std::string_view ModelListHeader{};

  // Rewind.
  std::string_view RewindNone{};
  std::string_view RewindCodeConversation{};
  std::string_view RewindConversationOnly{};
  std::string_view RewindCodeOnly{};
  std::string_view RewindFork{};
  std::string_view RewindSummarizeFrom{};
  std::string_view RewindSummarizeUpto{};
  std::string_view RewindPickTitle{};
  std::string_view RewindPickHint{};
  std::string_view RewindRestoreTitleFmt{};
  std::string_view RewindApplyHint{};
  std::string_view RewindEmpty{};

  // Skill picker.
  std::string_view SkillPickerTitle{};
  std::string_view SkillPickerAvailableFmt{};
  std::string_view SkillPickerMatchingFmt{};
  std::string_view SkillPickerHint{};
  std::string_view SkillPickerDetailHint{};
  std::string_view SkillPickerSearchEmpty{};
  std::string_view SkillPickerSearchPrompt{};
  std::string_view SkillPickerSearchPlaceholder{};
  std::string_view SkillPickerSourceTitle{};
  std::string_view SkillPickerSourceActiveFmt{};
  std::string_view SkillPickerSourceHint{};
  std::string_view SkillPickerDiagHidden{};
  std::string_view SkillPickerDiagShown{};
  std::string_view SkillPickerBuiltinSource{};
  std::string_view SkillPickerRescanned{};
  std::string_view SkillPickerNoDescription{};
  std::string_view SkillPickerScopeProject{};
  std::string_view SkillPickerScopeCustom{};
  std::string_view SkillPickerScopeGlobal{};
  std::string_view SkillPickerScopeBuiltin{};
  std::string_view SkillPickerSubagent{};
  std::string_view SkillPickerAvailableLabel{};
  std::string_view SkillPickerDisabledLabel{};
  std::string_view SkillPickerNoChanges{};
  std::string_view SkillPickerSourceSkillsHint{};
  std::string_view SkillPickerSourceSkillsEmpty{};
  std::string_view SkillPickerActionToggle{};
  std::string_view SkillPickerActionDelete{};
  std::string_view SkillPickerDeleteTitleFmt{};
  std::string_view SkillPickerDeleteConfirm{};
  std::string_view SkillPickerDeleteCancel{};
  std::string_view SkillPickerDeleteHint{};
  std::string_view SkillPickerDeletedFmt{};
  std::string_view SkillPickerMoreAboveFmt{};
  std::string_view SkillPickerMoreBelowFmt{};
  std::string_view SkillPickerTokenFmt{};
  std::string_view SkillPickerDetailMetaFmt{};
  std::string_view SkillPickerSkillsUnit{};
  std::string_view SkillPickerLinesUnit{};
  std::string_view SkillPickerStatusLabel{};
  std::string_view SkillPickerStatusOK{};
  std::string_view SkillPickerStatusMissing{};
  std::string_view SkillPickerStatusNotDir{};
  std::string_view SkillPickerStatusUnreadable{};

  // Setup wizard.
  std::string_view SelectProvidersLabel{};
  std::string_view EnterAPIKeysHeader{};
  std::string_view MissingKeyIntro{};
  std::string_view WroteFileFmt{};
  std::string_view SetupComplete{};
  std::string_view SetupCancelled{};
  std::string_view TryHintFmt{};
  std::string_view NextHint{};
  std::string_view ConfirmReconfigureFmt{};
  std::string_view KeepingExisting{};
  std::string_view NotOverwritingFmt{};
  std::string_view FetchingModelsFmt{};
  std::string_view FetchModelsSuccessFmt{};
  std::string_view FetchModelsFailedFmt{};
  std::string_view FetchModelsUsingPresetsFmt{};
  std::string_view FamilyKeyPromptFmt{};
  std::string_view SelectModelsLabel{};
  std::string_view NoModelsAvailableFmt{};
  std::string_view CustomFetchEmpty{};
  std::string_view AnthropicFetchEmpty{};
  std::string_view SkipStaleCustomEntryFmt{};
  std::string_view APIKeyAlreadySetFmt{};
  std::string_view CustomProviderLabel{};
  std::string_view CustomProviderDesc{};
  std::string_view CustomAddMethodLabel{};
  std::string_view CustomMethodManual{};
  std::string_view CustomMethodURL{};
  std::string_view CustomPromptModel{};
  std::string_view CustomPromptBaseURL{};
  std::string_view CustomPromptKeyEnv{};
  std::string_view CustomPromptAPIKey{};
  std::string_view CustomAddedFmt{};
  std::string_view AnthropicProviderLabel{};
  std::string_view AnthropicProviderDesc{};
  std::string_view AnthropicAddMethodLabel{};
  std::string_view AnthropicMethodManual{};
  std::string_view AnthropicMethodURL{};
  std::string_view AnthropicPromptModel{};
  std::string_view AnthropicPromptBaseURL{};
  std::string_view AnthropicPromptKeyEnv{};
  std::string_view AnthropicPromptAPIKey{};
  std::string_view AnthropicAddedFmt{};
  std::string_view AnthropicFetchingModelsFmt{};
  std::string_view AnthropicFetchModelsSuccessFmt{};
  std::string_view AnthropicFetchModelsFailedFmt{};
  std::string_view AnthropicSelectModelsLabel{};

  // Command-line errors.
  std::string_view UnknownCommandFmt{};
  std::string_view UsageRunHint{};
  std::string_view ErrorPrefix{};
  std::string_view ReconfigureOnUnknownModel{};
  std::string_view WriteConfigErr{};
  std::string_view WriteEnvErr{};

  // Provider errors.
  std::string_view ProviderErrBadRequest{};
  std::string_view ProviderErrAuth{};
  std::string_view ProviderErrInsufficientBalance{};
  std::string_view ProviderErrUnprocessable{};
  std::string_view ProviderErrRateLimited{};
  std::string_view ProviderErrServer{};
  std::string_view ProviderErrServerBusy{};

  // Choice lists.
  std::string_view SelectOneHint{};
  std::string_view SelectManyHint{};

  // Usage text of the command line.
  std::string_view UsageBody{};

  // The provider-error text for an HTTP status (401 and 403 share one), or empty when the
  // status has none.
  std::string_view ProviderStatusMessage(int status) const;
};

extern const Messages kEnglish;
extern const Messages kChinese;

// The catalogue in use. The reference stays valid for the life of the process (it is one of
// the two instances above), so a reader on any task may keep it while the language changes.
const Messages& Active();

// Chooses the language from `preferred`, then PENLARK_LANG, LC_ALL, LC_MESSAGES and LANG (the
// first that names Chinese or English wins; English when none does), makes that catalogue
// active and returns "zh" or "en". "auto" and any other value that names neither language
// fall through to the environment.
std::string DetectLanguage(std::string_view preferred);

}  // namespace penlark::i18n
