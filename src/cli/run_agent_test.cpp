#include "cli/run_agent.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli/render/markdown.h"
#include "cli/render/theme.h"
#include "tests/support/headless_terminal.h"
#include "textwidth/textwidth.h"

namespace penlark::cli {
namespace {

event::Event ev(event::Kind kind, std::string text = "") {
  event::Event e;
  e.Kind = kind;
  e.Text = std::move(text);
  return e;
}

// `penlark run` on a terminal: an answer with tabs in a paragraph, a list item, a code block and
// its last line, streamed in pieces cut anywhere. No tab reaches the terminal, and the screen then
// holds the answer as drawn once whole: with colour, the rendered form and nothing of the streamed
// text above it (whose rows are counted with the tabs laid out); without, the streamed text with
// its tabs at a terminal's stops.
TEST(RunSink, TabsOfTheAnswerAreLaidOutOnATerminal) {
  const std::string answer =
      "Cast:\tMara\tthe keeper of the light\n\n- item\twith\ttabs\n\n```\nint\tx;\n\tindented\n```\n\n"
      "last\tline\there";
  for (bool colour : {false, true}) {
    SetUseColor(colour);
    for (int width : {20, 40}) {
      for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, answer.size()}) {
        SCOPED_TRACE((colour ? "colour, width " : "no colour, width ") + std::to_string(width) +
                     ", pieces of " + std::to_string(piece));
        std::ostringstream out;
        auto sink = newRunSink(out, true, colour, width);
        sink->Emit(ev(event::Kind::TurnStarted));
        for (size_t i = 0; i < answer.size(); i += piece)
          sink->Emit(ev(event::Kind::Text, answer.substr(i, piece)));
        sink->Emit(ev(event::Kind::Message, answer));
        EXPECT_EQ(out.str().find('\t'), std::string::npos);

        testsupport::HeadlessTerminal got(width, 40);
        got.WriteLines(out.str());
        testsupport::HeadlessTerminal want(width, 40);
        want.WriteLines(colour ? MdRenderer(width).Render(answer)
                               : textwidth::ExpandTabs(answer, textwidth::kTerminalTabStop) + "\n");
        EXPECT_EQ(got.Screen(), want.Screen());
      }
    }
  }
  SetUseColor(false);
}

}  // namespace
}  // namespace penlark::cli
