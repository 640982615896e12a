// The one-shot runner ("penlark run"): one task from the arguments or a pipe, the turn's events
// printed as text, an optional run-metrics file, and the turn's outcome as the exit status.
#pragma once

#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "agent/textsink.h"

namespace penlark::cli {

// args are those after "run". 0 after a finished turn; 1 when assembly or the turn failed (an
// interrupt cancels the turn: 1); 2 on a flag problem, a directory that cannot be entered or no
// task.
int runAgent(std::span<const std::string> args);

// The sink that prints the run on out: on a terminal (terminal true) the model's text is made safe
// and its tabs laid out, and with colour the answer is drawn again as Markdown at width columns
// once it is whole; into a pipe or a file (or without colour) nothing is rendered.
std::shared_ptr<agent::TextSink> newRunSink(std::ostream& out, bool terminal, bool colour, int width);

// Standard input read to its end and trimmed, or "" when it is a character device (a terminal,
// the null device) or cannot be examined.
std::string readStdin();

}  // namespace penlark::cli
