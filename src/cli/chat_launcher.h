// The chat launcher ("penlark chat" and "penlark code") and the build function the chat keeps to
// rebuild its session on another model.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "agent/save.h"
#include "cli/render/choice.h"
#include "cli/chat/chat.h"
#include "control/control.h"
#include "event/event.h"

namespace penlark::cli {

// Runs the chat with the arguments after the sub-command; returns the exit status (2 for a usage
// error, 1 for a failure, 0 after a quit).
int chatREPL(std::span<const std::string> args);

// Lists the saved sessions and lets the user pick one of the ten most recent; the chosen path
// and 0, or "" and 1 (no sessions, not on a terminal, a cancelled or failed pick).
std::pair<std::string, int> pickSessionToResume();

// The picker's row of a session: its modification time in local time ("01-02 15:04") and its
// turn count and preview.
MenuItem ResumeRow(const agent::SessionInfo& info);

// Assembles a session without start-up warnings (they are discarded), under project_trusted when
// given (boot::Options::ProjectTrusted).
base::Result<std::shared_ptr<control::Controller>> setupQuiet(
    const base::Context& ctx, const std::string& model, int64_t max_steps, bool require_key,
    std::shared_ptr<event::Sink> sink, std::optional<bool> project_trusted = std::nullopt);

// The build function: a new Controller on the same sink with the history and session path
// carried over, under the trust decision the chat started with; bypass again only when the
// launch asked for it.
BuildControllerFunc chatBuildFunction(int64_t max_steps, std::shared_ptr<event::Sink> sink, bool yolo,
                                      bool project_trusted);

}  // namespace penlark::cli
