/*
 * Plans, runs and reports the replacement of an older span of session history by a model-written
 * summary. PlanSpan picks a span after any leading system message, keeping a recent tail sized by
 * a token budget (tailStart with tokensPerChar) or by message count alone, and EstimateSpanTokens
 * lets small spans wait. Summarize streams the summary over SummaryTranscript and
 * SummarizerPrompt; WriteArchive saves the replaced messages. Agent::compactionCheck reads the
 * last prompt size and drives Agent::compact through soft_compact_noticed_, consecutive_compacts_
 * and compact_stuck_; compact and the two rewinds work on a snapshot and replace the session only
 * once a summary arrives.
 */
#include "agent/compact.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "agent/agent.h"
#include "agent/save.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"

namespace penlark::agent {

namespace {

using base::strings::TrimSpace;

// Bytes of a message as the tail search weighs it: its content and its calls' names and
// arguments.
int64_t messageSize(const provider::Message& m) {
  auto n = static_cast<int64_t>(m.Content.size());
  for (const auto& c : m.ToolCalls) n += static_cast<int64_t>(c.Name.size() + c.Arguments.size());
  return n;
}

// Tokens per character of the current conversation, from the latest prompt size; 0.25 when
// nothing better is known or the quotient is implausible.
double tokensPerChar(const std::vector<provider::Message>& msgs, const provider::Usage* usage) {
  // No usage, or a prompt size of 0 or less, falls back to 0.25, about four bytes per token.
  if (usage == nullptr || usage->PromptTokens <= 0) return 0.25;
  int64_t size = 0;
  for (const auto& m : msgs) size += messageSize(m);
  if (size == 0) return 0.25;
  const double r = static_cast<double>(usage->PromptTokens) / static_cast<double>(size);
  // The quotient is the real tokens per byte: 85000 tokens over 170000 bytes gives 0.5; anything
  // outside (0.05, 2.0) falls back to 0.25.
  if (!(r > 0.05 && r < 2.0)) return 0.25;
  return r;
}

// The first index of the recent tail kept out of the span.
size_t tailStart(const std::vector<provider::Message>& msgs, size_t s, int64_t budget, double r,
                 int64_t floor) {
  const size_t n = msgs.size();
  size_t start = n;
  int64_t taken = 0;
  // Walks back from the newest message down to index s + 1, so msgs[s] is never weighed here; only
  // the tool-result step below can move the start down to s.
  for (size_t i = n; i-- > s + 1;) {
    const auto est = static_cast<int64_t>(static_cast<double>(messageSize(msgs[i])) * r);
    // The newest floor messages are kept whatever their size; older ones join only while the
    // running estimate stays within budget, and the first that does not fit ends the walk so the
    // tail stays contiguous. With n = 7 and floor = 3, indices 6, 5 and 4 are kept
    // unconditionally.
    if (static_cast<int64_t>(n - i) <= floor || taken + est <= budget) {
      taken += est;
      start = i;
    } else {
      break;
    }
  }
  // Never begin the tail with a tool result cut off from the call that produced it.
  while (start > s && start < n && msgs[start].Role == provider::kRoleTool) --start;
  return start;
}

int64_t estimateText(std::string_view s) {
  if (s.empty()) return 0;
  const auto runes = static_cast<int64_t>(base::utf8::RuneCount(s));
  // Takes the larger of the rune count and bytes/4 rounded up: "héllo" is 6 bytes and 5 runes,
  // giving max(5, 2) = 5.
  const auto quarter = static_cast<int64_t>((s.size() + 3) / 4);
  return std::max(runes, quarter);
}

provider::Message userMessage(std::string content) {
  provider::Message m;
  m.Role = std::string(provider::kRoleUser);
  m.Content = std::move(content);
  return m;
}

size_t spanStartAfterSystem(const std::vector<provider::Message>& msgs) {
  return !msgs.empty() && msgs[0].Role == provider::kRoleSystem ? 1 : 0;
}

}  // namespace

std::optional<CompactionSpan> PlanSpan(const std::vector<provider::Message>& msgs, int64_t min_older,
                                       const SpanSettings& settings, const provider::Usage* usage) {
  const size_t s = spanStartAfterSystem(msgs);
  // The tail floor is RecentKeep, but never below 2.
  const int64_t floor = std::max<int64_t>(settings.RecentKeep, 2);
  int64_t end = 0;
  if (settings.ContextWindow <= 0) {
    // Without a window the tail is exactly the floor, then grows back over tool results: six
    // messages with floor 2 give end 4, a tool result, so end becomes 3.
    end = static_cast<int64_t>(msgs.size()) - floor;
    while (end > static_cast<int64_t>(s) && msgs[static_cast<size_t>(end)].Role == provider::kRoleTool) --end;
  } else {
    const int64_t budget =
        std::min<int64_t>(static_cast<int64_t>(static_cast<double>(settings.ContextWindow) * 0.5), 16384);
    end = static_cast<int64_t>(tailStart(msgs, s, budget, tokensPerChar(msgs, usage), floor));
  }
  // A list shorter than the floor makes end negative; clamping to s gives an empty span, which the
  // next check rejects for any positive min_older.
  if (end < static_cast<int64_t>(s)) end = static_cast<int64_t>(s);
  if (end - static_cast<int64_t>(s) < min_older) return std::nullopt;
  return CompactionSpan{s, static_cast<size_t>(end)};
}

int64_t EstimateSpanTokens(const std::vector<provider::Message>& msgs, size_t start, size_t end) {
  int64_t total = 0;
  for (size_t i = start; i < end && i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    // Adds 4 tokens per message and 8 per tool call beyond their text; indices past the list end
    // are ignored.
    total += estimateText(m.Content) + estimateText(m.ReasoningContent) + estimateText(m.ToolCallID) +
             estimateText(m.Name) + 4;
    for (const auto& c : m.ToolCalls)
      total += estimateText(c.ID) + estimateText(c.Name) + estimateText(c.Arguments) + 8;
  }
  return total;
}

std::string SummarizerPrompt(std::string_view focus) {
  std::string out(kSummarizerBriefing);
  // Focus that is empty after trimming adds nothing, leaving exactly the briefing.
  const std::string_view f = TrimSpace(focus);
  if (!f.empty()) {
    out += "\n\nAdditional focus for this compaction (prioritize keeping this):\n";
    out += f;
  }
  return out;
}

std::string SummaryTranscript(const std::vector<provider::Message>& msgs, size_t start, size_t end) {
  std::string out;
  for (size_t i = start; i < end && i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    // Roles other than these four are dropped, and reasoning content is never written.
    if (m.Role == provider::kRoleUser) {
      out += base::Sprintf("[user]\n%s\n\n", m.Content);
    } else if (m.Role == provider::kRoleTool) {
      out += base::Sprintf("[tool %s result]\n%s\n\n", m.Name, m.Content);
    } else if (m.Role == provider::kRoleSystem) {
      out += base::Sprintf("[system]\n%s\n\n", m.Content);
    } else if (m.Role == provider::kRoleAssistant) {
      if (!m.Content.empty()) out += base::Sprintf("[assistant]\n%s\n", m.Content);
      for (const auto& c : m.ToolCalls)
        out += base::Sprintf("[assistant calls %s] %s\n", c.Name, c.Arguments);
      out += "\n";
    }
  }
  return out;
}

base::Result<std::string> Summarize(const base::Context& ctx, provider::Provider& prov, double temperature,
                                    const std::vector<provider::Message>& msgs, size_t start, size_t end,
                                    std::string_view focus) {
  // The request holds just the briefing and the transcript and lists no tools.
  provider::Request req;
  provider::Message system;
  system.Role = std::string(provider::kRoleSystem);
  system.Content = SummarizerPrompt(focus);
  req.Messages.push_back(std::move(system));
  req.Messages.push_back(userMessage(SummaryTranscript(msgs, start, end)));
  req.Temperature = temperature;
  PL_ASSIGN_OR_RETURN(provider::ChunkStream stream, prov.Stream(ctx, req));
  std::string text;
  bool saw_done = false;
  while (true) {
    auto chunk = stream.Receive(ctx);
    if (!chunk) {
      // A closed queue is the normal end of the stream, with or without a done chunk before it.
      if (chunk.error().Is(base::ErrClosed)) break;
      // Dropping the stream ends its reader task and waits for it.
      return base::Fail(chunk.error());
    }
    if (chunk->Type == provider::ChunkText) {
      text += chunk->Text;
    } else if (chunk->Type == provider::ChunkDone) {
      saw_done = true;
    } else if (chunk->Type == provider::ChunkError) {
      return base::Fail(chunk->Err ? *chunk->Err : base::Error("summarizer stream failed"));
    }
  }
  // A reader stopped by cancellation closes the queue without a done chunk: the text so far is
  // a summary cut short, and replacing history with it would lose the rest.
  if (!saw_done && ctx.Done()) return base::Fail(*ctx.Err());
  const std::string_view summary = TrimSpace(text);
  // Whitespace-only output is a failure, so a caller never replaces history with an empty summary.
  if (summary.empty()) return base::Fail("summarizer returned empty output");
  return std::string(summary);
}

base::Result<std::string> WriteArchive(const std::string& dir, const std::vector<provider::Message>& msgs,
                                       size_t start, size_t end) {
  PL_RETURN_IF_ERROR(base::fs::MkdirAll(dir, 0755));
  std::string data;
  for (size_t i = start; i < end && i < msgs.size(); ++i) {
    data += EncodeMessageLine(msgs[i]);
    data += '\n';
  }
  const std::string stamp = base::timefmt::Format(base::timefmt::Now(), "20060102-150405.000", false);
  for (int attempt = 1;; ++attempt) {
    const std::string name = attempt == 1 ? stamp + ".jsonl" : base::Sprintf("%s-%d.jsonl", stamp, attempt);
    const std::string path = (std::filesystem::path(dir) / name).string();
    // O_EXCL: two compactions in the same millisecond must not overwrite each other's archive.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name is retried, with suffixes -2 through -1000; any other open error, or a
      // collision on the last try, fails.
      if (errno == EEXIST && attempt < 1000) continue;
      return base::Fail(base::ErrnoError("create " + path, errno));
    }
    // Loops because write may take fewer bytes than asked; EINTR retries the same offset.
    for (size_t off = 0; off < data.size();) {
      const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return base::Fail(base::ErrnoError("write " + path, err));
      }
      off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return base::Fail(base::ErrnoError("close " + path, errno));
    return path;
  }
}

// The compaction state machine of the agent: notices in the soft band, automatic compaction
// above the compact threshold, and a pause when compaction cannot bring the prompt down.
void Agent::compactionCheck(const base::Context& ctx, const provider::Usage* usage) {
  if (context_window_ <= 0 || usage == nullptr || usage->PromptTokens == 0) return;
  const auto window = static_cast<double>(context_window_);
  // Each threshold is a fraction of the window: with 100000 tokens and ratios 0.5 and 0.8, soft is
  // 50000 and compact_at is 80000.
  const auto soft = static_cast<int64_t>(window * soft_compact_ratio_);
  const auto compact_at = static_cast<int64_t>(window * compact_ratio_);
  const auto force = static_cast<int64_t>(window * compact_force_ratio_);
  const int64_t p = usage->PromptTokens;

  // The soft notice shows once per rise into [soft, compact_at): the flag clears only below soft,
  // so prompts 60000, 70000, 50000 give one notice, and 40000 then 55000 give a second.
  if (p >= soft && p < compact_at && !soft_compact_noticed_) {
    soft_compact_noticed_ = true;
    notice(event::Level::Info,
           base::Sprintf(
               "context reached %.0f%% of window; keeping cache-first prefix until compact threshold %.0f%%",
               soft_compact_ratio_ * 100, compact_ratio_ * 100));
    return;
  }
  // Any prompt under the compact threshold ends a pause and restarts the count of compactions in a
  // row.
  if (p < compact_at) {
    consecutive_compacts_ = 0;
    compact_stuck_ = false;
    if (p < soft) soft_compact_noticed_ = false;
    return;
  }
  if (compact_stuck_) return;
  // A prompt at or above the force threshold compacts even a span under the 400-token minimum; a
  // failed compaction becomes a notice and is not counted.
  if (auto st = compact(ctx, "auto", "", force <= p); !st) {
    notice(event::Level::Info, base::Sprintf("compaction skipped: %v", st.error()));
    return;
  }
  // Every success of compact counts, including its early returns that change nothing, such as an
  // unforced span under the minimum; a second success in a row pauses automatic compaction with
  // one warning.
  if (++consecutive_compacts_ >= 2 && !compact_stuck_) {
    compact_stuck_ = true;
    notice(event::Level::Warn,
           base::Sprintf(
               "context_window=%d is too small for compaction to help (the system prompt plus one turn "
               "already exceeds %.0f%% of it); raise context_window or shrink tool output. "
               "Auto-compaction paused until the prompt drops.",
               context_window_, compact_ratio_ * 100));
  }
}

base::Status Agent::compact(const base::Context& ctx, const std::string& trigger, std::string focus,
                            bool forced) {
  std::shared_ptr<agent::Session> sess = Session();
  if (!sess) return base::Ok();
  const std::vector<provider::Message> msgs = sess->Snapshot();
  const std::shared_ptr<const provider::Usage> usage = LastUsage();
  const SpanSettings settings{.ContextWindow = context_window_, .RecentKeep = recent_keep_};
  // Prefers a span of at least two older messages and settles for one.
  std::optional<CompactionSpan> span = PlanSpan(msgs, 2, settings, usage.get());
  if (!span) span = PlanSpan(msgs, 1, settings, usage.get());
  if (!span) return base::Ok();
  // Unforced, a span under 400 estimated tokens is left alone and success is returned before any
  // event is emitted.
  if (!forced && EstimateSpanTokens(msgs, span->Start, span->End) < 400) return base::Ok();

  event::Event started;
  started.Kind = event::Kind::CompactionStarted;
  started.Compaction.Trigger = trigger;
  emit(started);
  // Carries only the trigger and is emitted on each failure below, so every started event is
  // matched by a done event.
  event::Event failed;
  failed.Kind = event::Kind::CompactionDone;
  failed.Compaction.Trigger = trigger;

  if (hooks_) {
    std::string extra = hooks_->PreCompact(ctx, trigger);
    // Hook text follows the caller's focus on a new line: " the plot " and "keep the names" become
    // "the plot \nkeep the names" once SummarizerPrompt trims the ends.
    if (!extra.empty()) focus = focus.empty() ? extra : focus + "\n" + extra;
  }
  std::string archive;
  // Archiving comes before the model is asked, so a failed archive aborts with the session
  // untouched.
  if (!archive_dir_.empty()) {
    auto written = WriteArchive(archive_dir_, msgs, span->Start, span->End);
    if (!written) {
      emit(failed);
      return base::Fail(base::Errorf("archive: %w", written.error()));
    }
    archive = *written;
  }
  auto summary = Summarize(ctx, *prov_, temperature_, msgs, span->Start, span->End, focus);
  if (!summary) {
    emit(failed);
    return base::Fail(summary.error());
  }

  // New history: the messages before the span, one user message holding the wrapped summary, then
  // the messages from End on.
  std::vector<provider::Message> next(msgs.begin(), msgs.begin() + static_cast<std::ptrdiff_t>(span->Start));
  next.push_back(
      userMessage(std::string(kCompactionSummaryHead) + *summary + std::string(kCompactionSummaryTail)));
  next.insert(next.end(), msgs.begin() + static_cast<std::ptrdiff_t>(span->End), msgs.end());
  sess->Replace(std::move(next));
  // The new rewrite count changes the next shape's LogRewriteVersion, so the next reply reports
  // log_rewrite.
  sess->IncrementRewrite();

  event::Event done;
  done.Kind = event::Kind::CompactionDone;
  done.Compaction = event::Compaction{.Trigger = trigger,
                                      .Messages = static_cast<int>(span->End - span->Start),
                                      .Summary = *summary,
                                      .Archive = archive};
  emit(done);
  return base::Ok();
}

base::Status Agent::CompactNow(const base::Context& ctx, const std::string& focus) {
  return compact(ctx, "manual", focus, true);
}

base::Status Agent::SummarizeFrom(const base::Context& ctx, int64_t i) {
  std::shared_ptr<agent::Session> sess = Session();
  if (!sess) return base::Ok();
  const std::vector<provider::Message> msgs = sess->Snapshot();
  if (i < 0 || i >= static_cast<int64_t>(msgs.size())) return base::Ok();
  const auto start = static_cast<size_t>(i);
  // The archive is a courtesy here: the rewind goes ahead without it.
  if (!archive_dir_.empty()) (void)WriteArchive(archive_dir_, msgs, start, msgs.size());
  PL_ASSIGN_OR_RETURN(std::string summary,
                      Summarize(ctx, *prov_, temperature_, msgs, start, msgs.size(), ""));
  // Everything from i on is replaced by one summary message; no rewrite is counted and no
  // compaction events are emitted.
  std::vector<provider::Message> next(msgs.begin(), msgs.begin() + i);
  next.push_back(userMessage(std::string(kSummaryFromHead) + summary));
  sess->Replace(std::move(next));
  notice(event::Level::Info, base::Sprintf("summarized %d later messages → summary", msgs.size() - start));
  return base::Ok();
}

base::Status Agent::SummarizeUpTo(const base::Context& ctx, int64_t i) {
  std::shared_ptr<agent::Session> sess = Session();
  if (!sess) return base::Ok();
  const std::vector<provider::Message> msgs = sess->Snapshot();
  const size_t s = spanStartAfterSystem(msgs);
  // The span must be non-empty and must not include a leading system message: i runs from s + 1 to
  // the list size.
  if (!(static_cast<int64_t>(s) < i && i <= static_cast<int64_t>(msgs.size()))) return base::Ok();
  const auto end = static_cast<size_t>(i);
  if (!archive_dir_.empty()) (void)WriteArchive(archive_dir_, msgs, s, end);
  PL_ASSIGN_OR_RETURN(std::string summary, Summarize(ctx, *prov_, temperature_, msgs, s, end, ""));
  std::vector<provider::Message> next(msgs.begin(), msgs.begin() + static_cast<std::ptrdiff_t>(s));
  next.push_back(userMessage(std::string(kSummaryUpToHead) + summary));
  next.insert(next.end(), msgs.begin() + i, msgs.end());
  sess->Replace(std::move(next));
  notice(event::Level::Info, base::Sprintf("summarized %d earlier messages → summary", end - s));
  return base::Ok();
}

}  // namespace penlark::agent
