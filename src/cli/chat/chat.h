// The full-screen chat: one model (ChatTUI) that the terminal program runs. The agent's events
// arrive through a bounded queue (EventSink on the turn's side, a drain of up to 513 events per
// update on the chat's side) and become the streaming transcript: a thinking block, the answer as
// Markdown a complete block at a time, tool cards with a live tail, folded "!" output, compaction
// cards and usage lines. The view draws the transcript window, the panel stack and the status
// bar.
//
// Only the update step touches ChatTUI. Work that waits runs as commands that capture values and
// the Controller by shared ownership and report only through their message.
//
// The transcript is a list of entries; entries are appended or rewritten through CommitLine,
// SetEntry and EraseEntry, which keep the wrapped lines up to date: each entry's wrapping is
// cached, and a re-layout wraps only the entries appended or rewritten since the last one. An
// entry whose drawing depends on the width (an answer, a card, a diff block, tool output) is
// kept with the function that draws it (CommitDrawn, SetDrawn), and a change of width draws every
// such entry again before the transcript is wrapped anew.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "cli/chat/chooser.h"
#include "cli/chat/completion.h"
#include "cli/render/markdown.h"
#include "cli/render/theme.h"
#include "cli/render/view.h"
#include "control/control.h"
#include "event/event.h"
#include "provider/provider.h"
#include "tui/cmd.h"
#include "tui/message.h"
#include "tui/program.h"
#include "tui/spinner.h"
#include "tui/style.h"
#include "tui/textarea.h"
#include "tui/viewport.h"

namespace penlark::cli {

// The notice of text queued while a turn runs.
inline constexpr std::string_view kFeedbackQueued =
    "feedback queued — will send when the current turn finishes";

// A question (an approval, an ask) that comes within this time of a key typed into the input, or
// while the input holds text, does not take the keys until the writer moves to it with Tab.
inline constexpr auto kTypingPause = std::chrono::seconds(1);

// The approval answers that reach past the one call wait for Enter after their key.
enum class ApprovalArm : int { None = 0, Session = 1, Always = 2 };

// Capacity of the chat's event queue.
inline constexpr size_t kEventQueueCapacity = 1024;
// Events applied per update after the first one.
inline constexpr int kDrainMore = 512;

using EventQueue = base::Channel<event::Event>;

// The sink a chat's Controllers emit into: each event goes into the queue, waiting while it is
// full. Once the queue is closed (the chat has ended) events are dropped and Emit returns at once.
class EventSink : public event::Sink {
 public:
  explicit EventSink(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  void Emit(const event::Event& e) override;

 private:
  std::shared_ptr<EventQueue> queue_;
};

// Messages of the loop.
struct AgentEventMsg {
  event::Event Event;
};
struct StatuslineMsg {
  std::string Out;
};
struct ElapsedTickMsg {};
// The balance text of the latest fetch; empty when it failed or there is no balance.
struct BalanceMsg {
  std::string Text;
};
struct CompactDoneMsg {
  std::optional<base::Error> Err;
};
// An MCP prompt word looked up: the line as typed, the prompt text to send, or the error.
struct PromptResolvedMsg {
  std::string Display;
  std::string Sent;
  std::optional<base::Error> Err;
};
struct ModelSwitchMsg {
  std::string Ref;
  std::shared_ptr<control::Controller> Ctrl;
  std::shared_ptr<control::Controller> OldCtrl;
  std::string Label;
  std::vector<command::Command> Commands;
  std::vector<skill::Skill> Skills;
  std::shared_ptr<plugin::Host> Host;
  std::optional<base::Error> Err;
  // The same model rebuilt for a change of skills: nothing was switched.
  bool Refresh = false;
  // A new session built by /new (under a trust given since the old one began): its notices are
  // /new's.
  bool New = false;

  // Takes the outcome of building the session that replaces old: its error, or the controller
  // with its label, commands, skills and host.
  void Take(base::Result<std::shared_ptr<control::Controller>> built,
            std::shared_ptr<control::Controller> old);
};

// The @-references of a sent text, read on a background task.
struct RefsResolvedMsg {
  std::string Sent;     // the text with its folded pastes expanded
  std::string Display;  // shown as the user's bubble
  std::string Restore;  // put back into the input by an un-send
  std::string Block;    // the referenced context; empty when nothing could be read
  std::vector<std::string> Errs;
};
// A clipboard paste: a saved image, else the clipboard's text, else the error.
struct ClipboardPasteMsg {
  std::string Path;
  std::string Text;
  std::optional<base::Error> Err;
};
struct ClipboardImageMsg {
  std::string Path;
  std::optional<base::Error> Err;
};
// The edge-scroll step of a mouse drag.
struct AutoScrollMsg {};

// A folded paste or an image tag the input may refer to by its label.
struct PastedBlock {
  std::string Label;  // the tag as the input shows it
  std::string Text;   // the pasted text, or "@" and the saved image's path
  bool Image = false;
};

// The git status the status line shows (filled by the git-status fetch).
struct GitStatus {
  std::string Repo, Branch;
  bool Detached = false;
  int64_t Added = 0, Removed = 0, Untracked = 0;
};
struct GitStatusMsg {
  GitStatus Status;
};

// Rebuilds the session on another model: model reference, history and session path in.
using BuildControllerFunc = std::function<base::Result<std::shared_ptr<control::Controller>>(
    const std::string& model, const std::vector<provider::Message>& history,
    const std::string& session_path)>;

class ChatTUI;

// A slash command's handler: the chat and the text after the word; returns the commands to run.
using SlashHandler = std::function<tui::Cmd(ChatTUI& chat, std::string_view args)>;
// Registers the handler of a slash word ("/model"); a later registration of the same word wins.
void RegisterSlash(std::string word, SlashHandler handler);
// The handler of a word, or nullptr.
const SlashHandler* FindSlash(std::string_view word);

// The completion rows of a slash word's argument that only a higher library knows (/resume's
// sessions, /model's references): the chat and the whole input line in; the rows and the byte
// offset from which an accepted row replaces the line. A source that answers decides the rows,
// none included; a later registration of the same word wins.
struct SlashArgRows {
  std::vector<CompItem> Items;
  size_t ReplaceFrom = 0;
};
using SlashArgSource = std::function<std::optional<SlashArgRows>(ChatTUI& chat, std::string_view line)>;
void RegisterSlashArgs(std::string word, SlashArgSource source);
// The source registered for a word; empty when there is none.
SlashArgSource FindSlashArgs(std::string_view word);

// A panel that takes the keys while it is open (the pickers): it gets every key but PgUp and
// PgDn, hides the input box, and its text is drawn above the status line. Key may close the
// panel (reset ChatTUI::Picker); the chat keeps it alive for the call.
class KeyPanel {
 public:
  virtual ~KeyPanel() = default;
  virtual tui::Cmd Key(ChatTUI& chat, const std::string& key) = 0;
  // The panel's text: in the bottom stack, or in the transcript area when InTranscript.
  virtual std::string Render(const ChatTUI& chat) const = 0;
  // Drawn over the transcript area (the managers) instead of in the bottom stack.
  virtual bool InTranscript() const { return false; }
  // A footer line under the running line (the managers' key hints); empty: none.
  virtual std::string RenderFooter(const ChatTUI& /*chat*/) const { return ""; }
  // What the left status line says while the panel is open (after the badge and " · "); empty:
  // the line's usual text.
  virtual std::string StatusHint() const { return ""; }
  // The session's MCP servers changed (a server is ready); the chat's Host is current.
  virtual void MCPChanged(ChatTUI& /*chat*/) {}
};

// A message whose work is applied on the update step: commands that ran off it (listings, model
// calls) hand their result back this way.
struct ApplyMsg {
  std::function<tui::Cmd(ChatTUI& chat)> Apply;
};

// The slash dispatcher, supplied by the module that owns it: the whole submitted "/" line in.
// Absent: a registered word runs its handler and any other line is sent as a message.
using SlashDispatch = std::function<tui::Cmd(ChatTUI& chat, std::string_view line)>;
void SetSlashDispatch(SlashDispatch dispatch);
// The dispatcher in effect; empty when none was set.
SlashDispatch CurrentSlashDispatch();

// The git-status fetch, supplied by the module that owns it; absent: no fetch.
using GitStatusFetch = std::function<tui::Cmd()>;
void SetGitStatusFetch(GitStatusFetch fetch);

// Called on the update step once a model switch has installed its Controller, so settings shown
// for the model (the effort tag) follow it; supplied by the module that owns them.
using ModelSwitchHook = std::function<void(ChatTUI& chat)>;
void SetModelSwitchHook(ModelSwitchHook hook);

// 0 idle, 1 running (a turn or a "!" command).
enum class TuiState : int { Idle = 0, Running = 1 };

class ChatTUI : public tui::Model {
 public:
  // ctrl may be absent (tests); missing is the configuration problem the banner shows once.
  ChatTUI(std::shared_ptr<control::Controller> ctrl, std::string missing, std::shared_ptr<EventQueue> events,
          int width);

  tui::Cmd Init() override;
  // Runs the message switch, then re-lays out the transcript.
  tui::Cmd Update(const tui::Msg& msg) override;
  tui::Frame View() override;

  // ---- transcript ----
  const std::vector<std::string>& Transcript() const { return transcript_; }
  // The transcript wrapped to the viewport, one item per screen line.
  const std::vector<std::string>& WrappedLines() const { return wrapped_; }
  void CommitLine(std::string text);
  // Rewrites entry i; false (nothing done) when i is outside the transcript.
  bool SetEntry(int64_t i, std::string text);
  // An entry drawn for the transcript's width (TranscriptWidth): drawn now, and again whenever that
  // width changes, so that nothing drawn before a resize is left wrapped for the old width.
  using EntryDraw = std::function<std::string(int width)>;
  void CommitDrawn(EntryDraw draw);
  // SetEntry with a drawn entry; false (nothing done) when i is outside the transcript.
  bool SetDrawn(int64_t i, EntryDraw draw);
  // Removes entry i; every stored index after it moves up, one pointing at it becomes -1.
  void EraseEntry(int64_t i);
  void Notice(std::string_view text);
  // An error as its own entry: "error:" and the text, in the warning colour.
  void CommitError(std::string_view text);
  void CommitSpacer();

  // ---- event ingestion ----
  void IngestEvent(const event::Event& e);
  // Brings the answer's entry up to date with the deltas applied since the last flush.
  void FlushAnswer();
  void FinalizeStreamed();
  void CommitReasoning();
  void CommitPending();
  void TickToolRunning();
  void ToggleShellOutput();

  // Starts a turn that sends `sent` (the Controller keeps `raw` as typed) and shows `display` as
  // the user's bubble; an un-send puts `restore` (else `display`) back into the input. The line
  // shown is remembered in the input history. A start the Controller refuses takes its bubble
  // back: the text waits in the feedback queue while a turn runs, else returns to the input.
  tui::Cmd StartTurnWithRaw(const std::string& sent, const std::string& raw, const std::string& display);
  // Fetches the status bar's git figures again (or runs the status-line command when one is set),
  // after something outside a turn changed the files.
  tui::Cmd RefreshGitStatus() const;
  tui::Cmd StartTurnWithRaw(const std::string& sent, const std::string& raw, const std::string& display,
                            const std::string& restore);

  // ---- input: keys, history, queue, modes (chat_keys.cpp) ----
  void RememberSubmittedInput(const std::string& text);
  // -1 up, +1 down; whether the key was used.
  bool RecallSubmittedInput(int dir);
  bool NavigateQueue(int dir);
  std::string RenderQueueIndicator() const;
  // Normal, plan, bypass, normal.
  void CycleMode();
  void ToggleVerboseReasoning(bool announce);
  // Takes back the message whose turn has shown nothing yet.
  void UnsendPending();
  void HandleApprovalKey(const std::string& key);
  // The writer is typing: the input holds text, or a key went to it within kTypingPause.
  bool WriterTyping() const;
  // An approval or an ask is open but the keys go to the input until Tab moves to it.
  bool QuestionWaitsForFocus() const { return (PendingApproval || AskChooser) && !QuestionFocused; }
  // Closes an open ask chooser, dismissing its questions so no tool waits on them.
  void DismissChooser();
  // Empties the input (one row high) and the paste store.
  void ClearInput();

  // ---- paste (paste.cpp) ----
  void GrowInputToFit();
  void InsertFoldedPaste(const std::string& text);
  void InsertImageRef(const std::string& path);
  std::string ExpandPastedBlocks(std::string_view text) const;
  std::vector<std::string> PasteLabelsIn(std::string_view text) const;
  // Saves the images a paste names, each as an image tag; false when it names none.
  bool AttachPastedImages(const std::string& text);
  // Removes the blocks sent with the turn that ended.
  void ClearSubmittedPastes();
  // The clipboard paste (its image, else its text) and the clipboard image paste, as commands.
  tui::Cmd PasteClipboardCmd() const;
  tui::Cmd PasteClipboardImageCmd() const;

  // ---- completion popup (completion.cpp) ----
  void UpdateCompletion();
  void AcceptCompletion();
  std::string RenderCompletion() const;
  bool CompletionExactLabel() const;
  bool CompletionBareOverlayCommand() const;

  // ---- view pieces ----
  int BottomRows() const;
  bool HideComposer() const;
  std::string ContextTag() const;
  std::string CacheTag() const;
  std::string JobsTag() const;
  std::string ModelTag() const;
  std::string EffortTag() const;
  std::string RenderApprovalBanner() const;
  std::string RenderTodoPanel() const;
  std::string LeftStatusLine() const;
  std::string RightStatusLine() const;
  std::string RunningLine() const;
  std::string ModeBadge() const;
  // The transcript area with an open manager panel's text below the last transcript lines.
  std::string RenderTranscriptWithMainManager(std::string_view manager) const;

  // The trust decision of the session shown (Controller::ProjectTrusted; untrusted without one):
  // what the chat reads of the configuration is read under it.
  bool ProjectTrusted() const { return Ctrl && Ctrl->ProjectTrusted(); }

  // ---- state (fields of the chat record; the update step is their only writer) ----
  std::shared_ptr<control::Controller> Ctrl;
  std::string Label;
  std::string Missing;
  int Width = 0;
  int Height = 0;
  // The columns of the transcript area, in which its entries are drawn and wrapped: the
  // terminal's width less the scrollbar's column (0 while the width is not known).
  int TranscriptWidth() const { return Width > 1 ? Width - 1 : Width; }
  tui::TextArea Input;
  tui::Spinner Spin;
  std::vector<std::string> SubmittedInputs;
  TuiState State = TuiState::Idle;
  std::chrono::steady_clock::time_point RunStart{};
  int64_t Elapsed = 0;
  int64_t RetryAttempt = 0;
  int64_t RetryMax = 0;
  int64_t TurnTokens = 0;
  std::string Balance;
  std::string TodoArgs;
  bool PlanMode = false;
  std::vector<std::string> PendingInterject;
  int64_t QueueEditCursor = -1;
  std::string QueueEditDraft;
  std::vector<provider::Message> History;
  bool ShowReasoning = false;
  std::optional<event::Approval> PendingApproval;
  // A broader answer chosen and waiting for Enter.
  ApprovalArm ApprovalArmed = ApprovalArm::None;
  // Whether the open approval or ask takes the keys; set when it comes (see kTypingPause).
  bool QuestionFocused = true;
  // The last key that went to the input; cleared when a message is sent.
  std::optional<std::chrono::steady_clock::time_point> LastTypedAt;
  // The input's text, put aside while the chooser's typed-answer row uses the input.
  std::string ChooserDraft;
  std::shared_ptr<plugin::Host> Host;
  std::vector<command::Command> Commands;
  std::vector<skill::Skill> Skills;
  BuildControllerFunc BuildController;
  // BuildController for a trust decision: /new takes the one for a project trusted since the
  // session began, so that its hooks and settings load as on a restart. Empty: /new keeps the
  // session's decision.
  std::function<BuildControllerFunc(bool project_trusted)> BuildControllerTrusted;
  std::string ModelRef;
  std::string EffortLevel;
  std::string OutputStyle;
  std::string StatuslineCmd;
  std::string StatuslineOut;
  GitStatus Git;
  bool ModelSwitchPending = false;
  // A /compact runs until CompactDoneMsg: Enter queues its text as during a turn.
  bool Compacting = false;
  std::vector<std::shared_ptr<control::Controller>> OldControllers;
  bool BubblePending = false;
  std::string PendingRestore;
  bool TurnDiscarded = false;
  std::vector<std::string> PendingPastes;
  bool Started = false;
  std::shared_ptr<KeyPanel> Picker;  // the open picker, or none
  // MCP servers switched off for the rest of this chat session (the MCP manager's disable).
  std::map<std::string, bool> MCPDisabled;
  Selection Sel;
  tui::Viewport Viewport;

  // Input state (keys, paste, completion, chooser).
  int64_t SubmittedInputCursor = -1;
  std::string SubmittedInputDraft;
  std::vector<PastedBlock> PastedBlocks;
  int64_t NextPasteID = 1;
  int64_t BubbleStartIdx = -1;
  std::optional<std::chrono::steady_clock::time_point> LastEsc;
  std::optional<std::chrono::steady_clock::time_point> LastCtrlCAt;
  int AutoScroll = 0;  // -1 up, 0 none, 1 down
  int DragX = 0;
  std::optional<Chooser> AskChooser;
  Completion Comp;
  std::map<std::string, std::vector<std::string>, std::less<>> FileSearchCache;
  // "/switch "'s rows: the branches of the last listing, which reads every session file and so
  // runs as a command; while it runs the rows of the one before are shown. Fresh until the
  // input leaves the "/switch " form, so typing it again lists again.
  std::vector<CompItem> SwitchRows;
  bool SwitchListing = false;
  bool SwitchRowsFresh = false;
  // Commands an update step starts besides its own result (the listing above); Update hands
  // them to the program with that result.
  std::vector<tui::Cmd> Deferred;
  // The clock of the double-press windows (tests set their own).
  std::function<std::chrono::steady_clock::time_point()> Now = [] {
    return std::chrono::steady_clock::now();
  };

  // Streaming state, read by tests.
  int64_t ReasoningLineIdx = -1;
  int64_t ReasoningTextIdx = -1;
  int64_t AnswerIdx = -1;
  int64_t ToolStreamIdx = -1;
  std::string ToolStreamID;
  std::vector<std::string> ToolTail;
  std::string ToolPartial;
  int64_t ToolLineCount = 0;
  std::map<std::string, int64_t> ShellTranscriptIdx;
  std::map<std::string, bool> ShellExpanded;

  // A "!" command's output as kept: its first lines (each capped) and how many it printed.
  struct ShellOutput {
    std::vector<std::string> Kept;  // at most kShellKeptLines
    int64_t Complete = 0;           // complete lines, trailing blank lines not yet confirmed excluded
    int64_t BlankRun = 0;           // blank lines at the end, counted once a later line follows
    std::string Partial;            // output after the last newline
    std::vector<std::string> Lines() const;  // the first lines, trailing blank lines removed
    int64_t Count() const;                   // the number of lines, trailing blank lines removed
  };
  std::map<std::string, ShellOutput> ShellOutputs;

  // Shortened tool output keeps this much: the "!" lines shown expanded and the bytes of a line.
  static constexpr size_t kShellKeptLines = 200;
  static constexpr size_t kLineCap = 4096;

  // The reasoning entry's rolling tail (tests).
  const std::string& ReasoningView() const { return reasoning_view_; }
  const std::string& Pending() const { return pending_; }

 private:
  tui::Cmd update(const tui::Msg& msg);
  tui::Cmd onAgentEvent(const event::Event& first);
  tui::Cmd onWindowSize(const tui::WindowSizeMsg& m);
  tui::Cmd onKey(const tui::KeyMsg& k);
  std::string approvalFooter() const;
  // The panels above the running line: to-do, approval, chooser, picker, completion.
  std::vector<std::string> bottomPanels() const;
  std::string managerFooter() const;
  tui::Cmd onMouse(const tui::MouseMsg& m);
  tui::Cmd onAutoScroll();
  // The paste handled (nothing more to do), or nothing: the text area takes it as typed.
  std::optional<tui::Cmd> onPaste(const tui::PasteMsg& m);
  tui::Cmd onClipboardPaste(const ClipboardPasteMsg& m);
  tui::Cmd onRefsResolved(const RefsResolvedMsg& m);
  tui::Cmd enterIdle();
  tui::Cmd enterRunning();
  tui::Cmd escKey();
  tui::Cmd ctrlCKey(const Selection& before);
  tui::Cmd chooserKey(const tui::KeyMsg& k);
  // Leaves the typed-answer mode: the input gets back what it held before.
  void endChooserTyping();
  void chooserActivate(int index);
  void chooserAdvance();
  // The first queued feedback as the next turn (after a turn or a compaction ends).
  tui::Cmd sendQueued();
  // Completion sources that keep state (the search cache).
  std::vector<CompItem> atItems(std::string_view token);
  std::vector<CompItem> fileItems(std::string_view token);
  const std::vector<std::string>& searchFileRefs(const std::string& query);
  void showCompletion(std::vector<CompItem> rows, CompKind kind, size_t replace_from);
  // A pasted path of an existing file inserted as its @-reference; false when it is none.
  bool insertFileRef(const std::string& text);
  tui::Cmd startTurn(const std::string& text);
  tui::Cmd waitForAgentEvent() const;
  tui::Cmd fetchBalance() const;
  tui::Cmd statuslineCmd() const;
  tui::Cmd gitStatusCmd() const;
  tui::Cmd elapsedTick() const;
  bool relayout();  // true when the wrapped lines changed
  void shiftIndexes(int64_t removed);
  bool validIdx(int64_t& idx) const;

  void streamReasoning(std::string_view delta);
  void beginToolRunning(const std::string& id);
  void streamToolOutput(const std::string& id, std::string_view chunk);
  void pushToolLine(std::string line);
  void collapseToolOutput(const std::string& id);

  std::shared_ptr<EventQueue> events_;
  std::vector<std::string> transcript_;
  // Beside each entry, the function that draws it again at a new width (empty for fixed text)
  // and the width it was last drawn at.
  struct Drawn {
    EntryDraw Draw;
    int Width = 0;
  };
  std::vector<Drawn> draws_;
  std::string reasoning_;
  std::string reasoning_view_;
  std::chrono::steady_clock::time_point think_start_{};
  std::string pending_;
  size_t answer_flushed_ = 0;
  bool answer_stale_ = false;
  std::chrono::steady_clock::time_point tool_stream_start_{};
  int64_t tool_stream_frame_ = 0;

  // Wrapping cache: the wrapped lines of entries [0, wrapped_entries_) at wrap_width_, each
  // entry's first line and line count, and the entries rewritten since.
  std::vector<std::string> wrapped_;
  std::vector<size_t> entry_start_;
  std::vector<size_t> entry_lines_;
  size_t wrapped_entries_ = 0;
  int wrap_width_ = -1;
  std::set<size_t> rewritten_;
  bool erased_ = false;
};

// The transcript's entries rendered (the banner, a user's message, a replayed conversation, streamed
// answer and thinking text, the compaction card), shared by the chat and its commands.
std::string RenderTuiBanner(std::string_view label, std::string_view missing, int width);
std::string RenderUserBubble(std::string_view text, bool plan);
std::string DisplayLineForImageRefs(std::string_view text);
std::vector<std::string> ReplaySectionsFor(const std::vector<provider::Message>& history,
                                           MdRenderer& renderer);
// Whether a message of a replayed conversation shows: a user's message, an assistant's answer
// that is not blank; and its section (the user's bubble, or the answer rendered).
bool HasReplaySection(const provider::Message& m);
std::string ReplaySection(const provider::Message& m, MdRenderer& renderer);
std::string WrapForViewport(std::string_view text, int width, const CliColor& color);
// The text wrapped to width under head: the first line starts with head, the others with as many
// blanks, so a narrow window does not bring the text back to column 0. Each line goes through
// style (none: as it is).
std::string WrapUnder(std::string_view head, std::string_view text, int width,
                      std::string (*style)(std::string_view) = nullptr);
// The answer prefix that ends at the last blank line outside a code fence.
std::string_view FlushableMarkdownPrefix(std::string_view text);
// The thinking block's text entry: the last max_lines lines (all when 0) of text, wrapped.
std::string ReasoningBlock(std::string_view text, int width, int max_lines);
std::vector<std::string> CompactionCardLines(const event::Compaction& c);
// s without its trailing line feeds.
std::string TrimTrailingNewlines(std::string s);
// Finishes streaming output and reprints the active branch's conversation below the transcript:
// an empty entry, the marker line "  -- marker --" (when marker is not empty), the banner, then one
// entry per section. The to-do panel and a pending approval are dropped; nothing shown is removed.
void ReplayActiveBranch(ChatTUI& chat, std::string_view marker);
// Whole seconds since t, fraction dropped.
int64_t SecondsSince(std::chrono::steady_clock::time_point t);
// "%.1fM", "%.1fK" or "%d".
std::string ShortTokens(int64_t n);
// The context tag for the prompt tokens used, the context window and the compaction ratio.
std::string ContextTagFor(int64_t used, int64_t window, double compact_ratio);
std::string CacheRateLabel(std::string_view format, int64_t hits, int64_t total);
std::string TruncateSubject(std::string_view subject, int width);
// The frames of a manager panel: a rule above its content, a rule below its footer.
tui::Style ManagerContentPanelStyle(int width);
tui::Style ManagerFooterPanelStyle(int width);
// The width the managers draw at: the terminal's, 80 when not known yet, at least 40.
int ManagerWidth(int width);
// A manager's footer: the key hint, faint, under a rule; empty when the hint is blank.
std::string RenderMainManagerFooter(std::string_view hint, int width);
// The status-line command's input line and the first line of its output.
std::string StatuslineInput(int64_t used, int64_t window, std::string_view cwd, std::string_view model);
std::string StatuslineFirstLine(std::string_view out);

}  // namespace penlark::cli
