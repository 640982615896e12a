// Compaction: replacing an older span of the conversation by one summary that the model writes,
// keeping the system message and a recent tail, and optionally archiving the replaced messages.
// The Agent's compaction check, CompactNow and the rewind summaries (compact.cpp) are built from
// the pieces below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cache_shape.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"

namespace penlark::agent {

// What the summariser is told to write.
inline constexpr std::string_view kSummarizerBriefing =
    "You are compacting the earlier part of a coding agent's conversation to save context.\n"
    "The agent will keep ONLY your summary (the original messages are dropped), so it must be able to resume the task from it alone.\n"
    "Write a briefing under these exact headings, omitting a heading only if it has no content:\n\n"
    "## Goal\n"
    "The user's request and intent, kept close to their own words. "
    "Include explicit requirements, constraints, and preferences.\n\n"
    "## Decisions & rationale\n"
    "Key choices made so far and why — so they are not re-litigated or reversed.\n\n"
    "## Files & code\n"
    "Files read or modified, with the specific facts that matter: signatures, line locations, data shapes, and exact edits applied. "
    "Be concrete; this is what lets the agent act without re-reading everything.\n\n"
    "## Commands & outcomes\n"
    "Commands run (builds, tests, git) and their relevant results — what passed, what failed, and the error text that matters.\n\n"
    "## Errors & fixes\n"
    "Problems hit and how they were resolved (or not), so the same dead ends are not repeated.\n\n"
    "## Pending & next step\n"
    "What is still in progress or unstarted, and the single most concrete next action to take.\n\n"
    "Rules: be terse — bullet points and fragments, not prose. "
    "Preserve identifiers, paths, and numbers exactly. "
    "Do NOT invent anything not present in the messages; if something is unknown, leave it out rather than guessing.";

// The opening and closing of the message that replaces a compacted span.
inline constexpr std::string_view kCompactionSummaryHead =
    "<compaction-summary>\n"
    "Summary of earlier conversation (older messages were compacted to save context):\n";
inline constexpr std::string_view kCompactionSummaryTail = "\n</compaction-summary>";
inline constexpr std::string_view kSummaryFromHead =
    "Summary of the later conversation (compacted from here on):\n";
inline constexpr std::string_view kSummaryUpToHead =
    "Summary of earlier conversation (compacted up to here):\n";

// A span [Start, End) of the message list chosen for compaction.
struct CompactionSpan {
  size_t Start = 0;
  size_t End = 0;
};

// Settings of span planning.
struct SpanSettings {
  int64_t ContextWindow = 0;  // tokens; 0 or less plans by message count alone
  int64_t RecentKeep = 2;     // the tail floor (at least 2 is used)
};

// The span to compact with at least minOlder messages, or nullopt. usage is the latest reply's
// (may be null); it calibrates the tokens-per-character estimate of the tail search.
std::optional<CompactionSpan> PlanSpan(const std::vector<provider::Message>& msgs, int64_t min_older,
                                       const SpanSettings& settings, const provider::Usage* usage);

// The estimated size in tokens of msgs[start, end), used for the 400-token minimum.
int64_t EstimateSpanTokens(const std::vector<provider::Message>& msgs, size_t start, size_t end);

// The system prompt of the summariser: the briefing, plus the trimmed focus when there is one.
std::string SummarizerPrompt(std::string_view focus);

// The span as the transcript the summariser reads (reasoning is never included).
std::string SummaryTranscript(const std::vector<provider::Message>& msgs, size_t start, size_t end);

// Asks the model for a summary of msgs[start, end): the trimmed collected text, or the stream's
// error, or "summarizer returned empty output".
base::Result<std::string> Summarize(const base::Context& ctx, provider::Provider& prov, double temperature,
                                    const std::vector<provider::Message>& msgs, size_t start, size_t end,
                                    std::string_view focus);

// Writes msgs[start, end) to a new archive file in dir named after the local time to the
// millisecond ("20060102-150405.000.jsonl"; "-2", "-3"… before the extension when that name is
// taken: an archive is never overwritten). The file has mode 0600 since it keeps tool output.
base::Result<std::string> WriteArchive(const std::string& dir, const std::vector<provider::Message>& msgs,
                                       size_t start, size_t end);

}  // namespace penlark::agent
