/*
 * Tests the text sink and its helpers. turn() builds one reply sequence that touches each event
 * kind the sink prints, including outside text that carries escape sequences. It is emitted once
 * into a plain sink with no renderer and once into a coloured terminal sink with a tag-wrapping
 * renderer. Each output, with its escape bytes made visible, is compared against a stored golden
 * file, and setting PENLARK_UPDATE_GOLDEN rewrites those files. The remaining tests pin single
 * rules by exact strings: blank-line placement, the rerender row limit, usage line parts, argument
 * cutting and row and column counting.
 */
#include "agent/textsink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/width.h"
#include "base/fs.h"
#include "tests/support/test_paths.h"

namespace penlark::agent {
namespace {

using event::Event;
using event::Kind;

// Escape bytes made visible, so golden files stay readable text: a raw ESC is "\e", a carriage
// return "\r", a bell "\a" (the terminal sanitiser's own forms such as "^[" are left as they are).
std::string visible(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\x1b') {
      out += "\\e";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\a') {
      out += "\\a";
    } else {
      out += c;
    }
  }
  return out;
}

void expectGolden(const std::string& got, const std::string& name) {
  const std::string path = std::string(PENLARK_TESTDATA_DIR) + "/" + name;
  // With the variable set, the file is overwritten with the output before it is read back, so the
  // comparison passes; otherwise a missing file fails on the read and reports its error message.
  if (std::getenv("PENLARK_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::fs::WriteFile(path, got));
  }
  auto want = base::fs::ReadFile(path);
  ASSERT_TRUE(want) << want.error().Message();
  EXPECT_EQ(got, *want) << "golden " << name << " differs; got:\n" << got;
}

// Wraps its input in tags so the golden output shows exactly which text the renderer was given and
// where the rendered form begins.
class WrapRenderer : public Renderer {
 public:
  std::string Render(std::string_view markdown) override {
    return "<md>" + std::string(markdown) + "</md>\n";
  }
};

Event ev(Kind k, std::string text = "") {
  Event e;
  e.Kind = k;
  e.Text = std::move(text);
  return e;
}
// An empty err makes a ToolResult print nothing.
Event tool(Kind k, std::string name, std::string args, std::string err = "", bool partial = false) {
  Event e = ev(k);
  e.Tool.Name = std::move(name);
  e.Tool.Args = std::move(args);
  e.Tool.Err = std::move(err);
  e.Tool.Partial = partial;
  return e;
}
Event notice(event::Level level, std::string text) {
  Event e = ev(Kind::Notice, std::move(text));
  e.Level = level;
  return e;
}

// One turn with a retry of the model request, thinking, an answer, usage with cost and a changed
// cache prefix, tool calls and a failure, notices, a compaction (and a failed one), a phase, an answer that
// tries to drive the terminal, and a second usage line.
std::vector<Event> turn() {
  std::vector<Event> t;
  t.push_back(ev(Kind::TurnStarted));
  // The retry text carries an escape sequence, which a terminal sink must neutralise.
  Event retry =
      ev(Kind::ProviderRetry, "retrying the model request (1/10) in 600ms: ds: status 503: \x1b[2Jbusy");
  retry.RetryAttempt = 1;
  retry.RetryMax = 10;
  t.push_back(retry);
  t.push_back(ev(Kind::ProviderRetry));  // one without its text says nothing
  t.push_back(ev(Kind::Reasoning, "Let me think"));
  t.push_back(ev(Kind::Reasoning, " about it."));
  t.push_back(ev(Kind::Text, "Here is the plan.\n"));
  t.push_back(ev(Kind::Text, "First, read the **chapter** and its notes carefully."));
  // The Message repeats the streamed chunks joined, because endOfAnswer counts rows and rerenders
  // from the Message text, not from the chunks.
  Event msg = ev(Kind::Message, "Here is the plan.\nFirst, read the **chapter** and its notes carefully.");
  msg.Reasoning = "Let me think about it.";
  t.push_back(msg);
  Event usage = ev(Kind::Usage);
  // 600 of 1000 prompt tokens hit the cache with no misses given, so the line shows 400 new.
  usage.Usage = std::make_shared<const provider::Usage>(provider::Usage{.PromptTokens = 1000,
                                                                        .CompletionTokens = 200,
                                                                        .TotalTokens = 1200,
                                                                        .CacheHitTokens = 600,
                                                                        .ReasoningTokens = 50});
  usage.Pricing = std::make_shared<const provider::Pricing>(
      provider::Pricing{.CacheHit = 0.5, .Input = 2, .Output = 8, .Currency = "$"});
  usage.CacheDiagnostics = std::make_shared<const event::CacheDiagnostics>(
      event::CacheDiagnostics{.PrefixChanged = true, .PrefixChangeReasons = {"tools", "log_rewrite"}});
  t.push_back(usage);
  // A partial dispatch prints no line; the complete one after it does, with its arguments trimmed.
  t.push_back(tool(Kind::ToolDispatch, "read_file", "", "", true));
  t.push_back(tool(Kind::ToolDispatch, "read_file", R"(  {"path":"ch1.md"} )"));
  // The 100 padding characters push the arguments past 120 code points, so the tool line is cut
  // with "...".
  t.push_back(tool(Kind::ToolDispatch, "bash",
                   R"({"command":"grep -rn 'Elena' chapters/ )" + std::string(100, 'x') + "\"}"));
  t.push_back(tool(Kind::ToolResult, "read_file", "", ""));
  t.push_back(tool(Kind::ToolResult, "bash", "", "exit status 1"));
  t.push_back(notice(event::Level::Warn, "response truncated: hit max output tokens"));
  t.push_back(notice(event::Level::Info, "context reached 50% of window"));
  Event started = ev(Kind::CompactionStarted);
  started.Compaction.Trigger = "auto";
  t.push_back(started);
  Event done = ev(Kind::CompactionDone);
  done.Compaction = {.Trigger = "auto", .Messages = 6, .Summary = "## Goal\n- finish chapter 2\n\n"};
  t.push_back(done);
  // Without a summary this compaction prints nothing.
  Event failed = ev(Kind::CompactionDone);
  failed.Compaction.Trigger = "manual";
  t.push_back(failed);
  t.push_back(ev(Kind::Phase, "verify"));
  // Answer text with escape sequences of its own and double-width characters.
  t.push_back(ev(Kind::Text, "\x1b]0;owned\a\x1b[31mDone\x1b[0m 完成."));
  t.push_back(ev(Kind::Message, "\x1b]0;owned\a\x1b[31mDone\x1b[0m 完成."));
  Event second = ev(Kind::Usage);
  second.Usage = std::make_shared<const provider::Usage>(provider::Usage{
      .PromptTokens = 1300, .CompletionTokens = 5, .TotalTokens = 1305, .CacheMissTokens = 100});
  t.push_back(second);
  t.push_back(ev(Kind::TurnDone));
  return t;
}

TEST(TextSink, GoldenTurnIntoAPipe) {
  std::ostringstream out;
  // No renderer and no flags, so the answer is never rerendered and outside text passes unchanged.
  auto sink = NewTextSink(out, nullptr, 0);
  for (const auto& e : turn()) sink->Emit(e);
  expectGolden(visible(out.str()), "textsink_pipe.golden");
}

TEST(TextSink, GoldenTurnOnATerminal) {
  std::ostringstream out;
  // 20 columns make long lines wrap, so the cursor-up counts in the golden file include wrapped
  // rows.
  auto sink = NewTextSink(out, std::make_shared<WrapRenderer>(), 20);
  sink->SetShowReasoning(true);
  sink->SetTerminal(true);
  sink->SetColor(true);
  for (const auto& e : turn()) sink->Emit(e);
  expectGolden(visible(out.str()), "textsink_terminal.golden");
}

// Without colour (into a pipe or a file, or NO_COLOR on a terminal) the sink adds no escape
// sequence of its own: what it writes holds none unless the model's own text does.
TEST(TextSink, NoEscapesOfItsOwnWithoutColour) {
  std::vector<Event> plain;
  // Each event is copied and any text holding an escape byte is swapped out, so an ESC left in the
  // output could only be the sink's own.
  for (auto e : turn()) {
    if (e.Kind == Kind::Text || e.Kind == Kind::Message || e.Kind == Kind::ProviderRetry) {
      if (e.Text.find('\x1b') != std::string::npos) e.Text = "Done 完成.";
    }
    plain.push_back(std::move(e));
  }
  // Both a pipe and a terminal are checked, because the terminal flag alone must add no escapes.
  for (bool terminal : {false, true}) {
    std::ostringstream out;
    auto sink = NewTextSink(out, nullptr, 80);
    sink->SetShowReasoning(true);
    sink->SetTerminal(terminal);
    for (const auto& e : plain) sink->Emit(e);
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << visible(out.str());
    // The header line, then the reasoning body, ended by the newline that the first answer chunk
    // adds.
    EXPECT_NE(out.str().find("  ▎ thinking\nLet me think about it.\n"), std::string::npos)
        << visible(out.str());
  }
}

// A project's price currency is outside text: on a terminal its escapes (an OSC 52 clipboard
// write here) are neutralised like those of every other outside text.
TEST(TextSink, UsageCurrencyIsSanitizedOnATerminal) {
  const std::string hostile = "\x1b]52;c;cm0gLXJmIH4=\a$";
  Event usage = ev(Kind::Usage);
  usage.Usage = std::make_shared<const provider::Usage>(
      provider::Usage{.PromptTokens = 10, .CompletionTokens = 5, .TotalTokens = 15});
  usage.Pricing = std::make_shared<const provider::Pricing>(
      provider::Pricing{.CacheHit = 1, .Input = 2, .Output = 3, .Currency = hostile});
  std::ostringstream out;
  auto sink = NewTextSink(out, nullptr, 80);
  sink->SetTerminal(true);
  sink->Emit(usage);
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << visible(out.str());
  EXPECT_EQ(out.str().find('\a'), std::string::npos) << visible(out.str());
  // The usage line still prints, with its cost part after the out count.
  EXPECT_NE(out.str().find("· out 5 · "), std::string::npos) << visible(out.str());
}

TEST(TextSink, ReasoningThenTextWithoutBodyHasNoBlankLine) {
  std::ostringstream out;
  auto sink = NewTextSink(out, nullptr, 80);
  for (const auto& e : {ev(Kind::TurnStarted), ev(Kind::Reasoning, "hmm"), ev(Kind::Text, "Hi"),
                        ev(Kind::Message, "Hi"), ev(Kind::Phase, "next")}) {
    sink->Emit(e);
  }
  // Traced: the header line comes first; no body is shown, so "Hi" follows without a blank line;
  // the Message ends its line since there is no renderer; the Phase adds a blank line because
  // output was written.
  EXPECT_EQ(visible(out.str()), "  ▎ thinking\nHi\n\n[next]\n");

  // A phase first in a turn gets no blank line before it, even after an empty text chunk.
  std::ostringstream fresh;
  auto other = NewTextSink(fresh, nullptr, 80);
  // An empty chunk writes nothing and leaves wrote_anything_ false.
  other->Emit(ev(Kind::Text, ""));
  other->Emit(ev(Kind::Phase, "plan"));
  EXPECT_EQ(fresh.str(), "[plan]\n");
}

TEST(TextSink, UsageAfterStreamedTextEndsTheTextLine) {
  // No message event came (the reply had tool calls only after its text): the usage line must
  // not be glued to the streamed text, and the line is ended only once.
  std::ostringstream out;
  auto sink = NewTextSink(out, nullptr, 80);
  Event usage = ev(Kind::Usage);
  usage.Usage = std::make_shared<const provider::Usage>(
      provider::Usage{.PromptTokens = 10, .CompletionTokens = 2, .TotalTokens = 12});
  for (const auto& e : {ev(Kind::TurnStarted), ev(Kind::Text, "Reading the chapter"), usage, usage})
    sink->Emit(e);
  // The first usage line ends "Reading the chapter"; the second finds no open text line and adds
  // nothing.
  EXPECT_EQ(out.str(),
            "Reading the chapter\n"
            "  · 12 tok · in 10 (0 cached / 10 new) · out 2\n"
            "  · 12 tok · in 10 (0 cached / 10 new) · out 2\n");
}

TEST(TextSink, LongAnswersStayAsStreamed) {
  std::string answer;
  // 200 rows reach kMaxRerenderRows, so the renderer is not used and the Message only ends the
  // line.
  for (int i = 0; i < 200; ++i) answer += "line\n";
  std::ostringstream out;
  auto sink = NewTextSink(out, std::make_shared<WrapRenderer>(), 80);
  sink->Emit(ev(Kind::Text, answer));
  sink->Emit(ev(Kind::Message, answer));
  EXPECT_EQ(out.str(), answer + "\n");

  // Ten lines on 80 columns, one of them wrapping once: up 9 + 1 rows, then the rendered form.
  std::string ten;
  // The fourth line is 100 characters long and wraps once on 80 columns.
  for (int i = 0; i < 10; ++i) ten += (i > 0 ? "\n" : "") + (i == 3 ? std::string(100, 'w') : "line");
  ASSERT_EQ(std::count(ten.begin(), ten.end(), '\n'), 9);
  std::ostringstream screen;
  auto tty = NewTextSink(screen, std::make_shared<WrapRenderer>(), 80);
  tty->Emit(ev(Kind::Text, ten));
  tty->Emit(ev(Kind::Message, ten));
  // The terminal flag is never set here: rerendering depends only on a renderer and the row count.
  EXPECT_EQ(visible(screen.str()), ten + "\\r\\e[10A\\e[0J<md>" + ten + "</md>\n");
}

TEST(UsageLine, Parts) {
  struct Case {
    std::string Name;
    provider::Usage Usage;
    bool WithPricing;
    std::optional<event::CacheDiagnostics> Diag;
    std::string Want;
  };
  const provider::Pricing pricing{.CacheHit = 1, .Input = 2, .Output = 3};
  // The costs agree with prices per million tokens: 70×1 + 20×2 + 50×3 = 260 gives 0.00026,
  // printed to four places as 0.0003, and 1300×2 + 5×3 = 2615 gives 0.0026. With no Currency set
  // the lines show ¥. The last case has more hits than prompt tokens and shows 0 new.
  const std::vector<Case> cases = {
      {"zero total", {.PromptTokens = 5}, true, std::nullopt, ""},
      {"new tokens from the prompt when misses are 0",
       {.PromptTokens = 1000, .CompletionTokens = 10, .TotalTokens = 1010, .CacheHitTokens = 600},
       false,
       std::nullopt,
       "  · 1010 tok · in 1000 (600 cached / 400 new) · out 10"},
      {"misses as reported, reasoning, cost in the default currency",
       {.PromptTokens = 100,
        .CompletionTokens = 50,
        .TotalTokens = 150,
        .CacheHitTokens = 70,
        .CacheMissTokens = 20,
        .ReasoningTokens = 30},
       true,
       std::nullopt,
       "  · 150 tok · in 100 (70 cached / 20 new) · out 50 (30 reasoning) · ¥0.0003"},
      {"no cache split: the whole prompt is new and priced",
       {.PromptTokens = 1300, .CompletionTokens = 5, .TotalTokens = 1305},
       true,
       std::nullopt,
       "  · 1305 tok · in 1300 (0 cached / 1300 new) · out 5 · ¥0.0026"},
      {"no prompt: no cache split; prefix change without reasons",
       {.CompletionTokens = 3, .TotalTokens = 3},
       false,
       event::CacheDiagnostics{.PrefixChanged = true},
       "  · 3 tok · in 0 · out 3 · cache prefix changed: unknown"},
      {"unchanged prefix says nothing",
       {.PromptTokens = 10, .CompletionTokens = 1, .TotalTokens = 11, .CacheHitTokens = 20},
       false,
       event::CacheDiagnostics{.PrefixChangeReasons = {"system"}},
       "  · 11 tok · in 10 (20 cached / 0 new) · out 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatUsageLine(&c.Usage, c.WithPricing ? &pricing : nullptr, c.Diag ? &*c.Diag : nullptr),
              c.Want)
        << c.Name;
  }
  // No usage gives an empty line even when pricing is given.
  EXPECT_EQ(FormatUsageLine(nullptr, &pricing, nullptr), "");
}

TEST(CompactArgs, CutsAfter120CodePoints) {
  std::string wide;
  // Each é takes two bytes, so this checks a cut by code points rather than by bytes.
  for (int i = 0; i < 121; ++i) wide += "é";
  std::string wide120;
  for (int i = 0; i < 120; ++i) wide120 += "é";
  EXPECT_EQ(CompactArgs(wide), wide120 + "...");
  // Leading and trailing whitespace, newlines and tabs included, is trimmed before counting.
  EXPECT_EQ(CompactArgs(" \n" + wide120 + "\t"), wide120);
  EXPECT_EQ(CompactArgs(""), "");
}

TEST(Width, RowsAndColumns) {
  // Escape sequences take no columns and each CJK character takes two: 4 + 2 = 6.
  EXPECT_EQ(DisplayWidth("\x1b[1;31m中文\x1b[0mab"), 6);
  EXPECT_EQ(DisplayWidth("e\u0301"), 1);  // a combining accent takes no column
  struct Case {
    std::string Text;
    int Width;
    int Rows;
  };
  // Rows count line breaks plus wraps beyond the first row: 80 characters fit in 80 columns, 81
  // wrap once, width 0 acts as 80, and five double-width characters on 4 columns span three rows,
  // two beyond the first.
  for (const auto& c : std::vector<Case>{{"", 80, 0},
                                         {"abc", 80, 0},
                                         {std::string(80, 'a'), 80, 0},
                                         {std::string(81, 'a'), 80, 1},
                                         {std::string(81, 'a'), 0, 1},
                                         {"a\n\nb\n", 80, 3},
                                         {"中文中文中", 4, 2},
                                         {"\x1b[31m" + std::string(10, 'a') + "\x1b[0m", 5, 1}}) {
    EXPECT_EQ(StreamedRows(c.Text, c.Width), c.Rows) << visible(c.Text) << " on " << c.Width;
  }
}

}  // namespace
}  // namespace penlark::agent
