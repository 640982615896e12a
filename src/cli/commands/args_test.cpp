/*
 * Table-driven tests pin down the tokenizer's quoting rules and the "mcp add" grammar. Each case
 * is written as one typed line and passed through TokenizeArgs into ParseMCPAdd, the same route
 * both callers take. Error cases compare the exact message text, because the chat prints it
 * unchanged as a notice. Entry cases compare a whole expected PluginEntry by equality, then check
 * that the fields the parser leaves alone stay at their defaults.
 */
#include "cli/commands/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace penlark::cli {
namespace {

using Words = std::vector<std::string>;

// Each input maps to an exact word list. The two-space and tab cases show that runs of separators
// produce no empty words, while an explicit empty quote pair does produce one.
TEST(TokenizeArgs, Cases) {
  struct Case {
    std::string In;
    Words Want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   \t ", {}},
      {"a  b", {"a", "b"}},
      {"a\tb", {"a", "b"}},
      {"x '' y", {"x", "", "y"}},
      {"\"\"", {""}},
      {"it's", {"its"}},                      // the quote runs to the end
      {"a\"b", {"ab"}},                       // unclosed double quote
      {"a\"b c\"d", {"ab cd"}},               // quoted and unquoted pieces join
      {"'say \"hi\"' x", {"say \"hi\"", "x"}},  // the other quote is ordinary inside
      {"a\\ b", {"a\\", "b"}},                // no escape character
      {"a\nb c", {"a\nb", "c"}},              // only space and tab separate
      {"'a\tb'", {"a\tb"}},
      {"中文 x", {"中文", "x"}},
      {std::string("a\xff") + "b", {"a\xEF\xBF\xBD" "b"}},  // invalid byte read as U+FFFD
  };
  // The input is streamed into the failure output so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(TokenizeArgs(c.In), c.Want) << "input: " << c.In;
}

// Every line here must be rejected. The wording, including the quoted offending word, is checked
// because users see it as typed here.
TEST(ParseMCPAdd, Errors) {
  struct Case {
    std::string Line;  // words after "add"
    std::string Want;
  };
  // A blank quoted name or a " =v" key is rejected like an empty one. "--http=" leaves no URL, so
  // the transport check fails rather than the missing-value check that a bare "--http" triggers.
  const std::vector<Case> cases = {
      {"", "mcp add: missing server name"},
      {"--http http://x", "mcp add: first argument must be the server name, got \"--http\""},
      {"' '", "mcp add: first argument must be the server name, got \" \""},
      {"docs --http=", "mcp add: need a command (stdio) or a --http/--sse URL"},
      {"docs", "mcp add: need a command (stdio) or a --http/--sse URL"},
      {"docs '' a", "mcp add: need a command (stdio) or a --http/--sse URL"},  // an empty command word
      {"docs --http", "mcp add: --http needs a value"},
      {"docs --env", "mcp add: --env needs a value"},
      {"docs --env =v node", "mcp add: --env expects KEY=VALUE, got \"=v\""},
      {"docs --header novalue node", "mcp add: --header expects KEY=VALUE, got \"novalue\""},
      {"docs --env ' =v' node", "mcp add: --env expects KEY=VALUE, got \" =v\""},
      {"docs --port=3 node", "mcp add: unknown flag \"--port=3\""},
      {"docs -y node", "mcp add: unknown flag \"-y\""},
      {"docs --http http://x node srv.js", "mcp add: specify a command OR a --http/--sse URL, not both"},
  };
  for (const auto& c : cases) {
    auto r = ParseMCPAdd(TokenizeArgs(c.Line));
    // ASSERT ends the case before error() could be read on a successful result.
    ASSERT_FALSE(r.has_value()) << c.Line;
    EXPECT_EQ(r.error().Message(), c.Want) << c.Line;
  }
}

TEST(ParseMCPAdd, Entries) {
  struct Case {
    std::string Line;
    config::PluginEntry Want;
  };
  // Builds the expected entry from all seven parsed fields. In the cases below, an empty Type goes
  // with a stdio command and an empty Url.
  auto entry = [](std::string name, std::string type, std::string cmd, Words args, config::StringMap env,
                  std::string url, config::StringMap headers) {
    config::PluginEntry e;
    e.Name = std::move(name);
    e.Type = std::move(type);
    e.Command = std::move(cmd);
    e.Args = std::move(args);
    e.Env = std::move(env);
    e.Url = std::move(url);
    e.Headers = std::move(headers);
    return e;
  };
  // The env cases show several rules. A later key replaces an earlier one (A ends as "2"). Only
  // the first '=' splits key from value ("x=y" stays whole). Both "--env K=V" and "--env=K=V" are
  // accepted.
  const std::vector<Case> cases = {
      // Flags after the command word are the command's arguments.
      {"docs npx -y server --port 3", entry("docs", "", "npx", {"-y", "server", "--port", "3"}, {}, "", {})},
      {"docs --env 'A=b c' node srv.js", entry("docs", "", "node", {"srv.js"}, {{"A", "b c"}}, "", {})},
      {"docs --env A= node", entry("docs", "", "node", {}, {{"A", ""}}, "", {})},
      {"docs --env A=1 --env=A=2 --env B=x=y node",
       entry("docs", "", "node", {}, {{"A", "2"}, {"B", "x=y"}}, "", {})},
      {"docs --http http://h/mcp --header 'Authorization=Bearer t'",
       entry("docs", "http", "", {}, {}, "http://h/mcp", {{"Authorization", "Bearer t"}})},
      {"docs --streamable-http=http://h", entry("docs", "http", "", {}, {}, "http://h", {})},
      // A later transport flag replaces an earlier one.
      {"docs --http http://a --sse http://b", entry("docs", "sse", "", {}, {}, "http://b", {})},
      // A flag's value is the next word whatever it looks like.
      {"docs --env --x=1 node", entry("docs", "", "node", {}, {{"--x", "1"}}, "", {})},
  };
  for (const auto& c : cases) {
    auto r = ParseMCPAdd(TokenizeArgs(c.Line));
    // On an unexpected rejection the parser's own message is printed next to the line.
    ASSERT_TRUE(r.has_value()) << c.Line << ": " << r.error().Message();
    EXPECT_EQ(*r, c.Want) << c.Line;
    // The parser never sets AutoStart or Tier, so an added server carries neither.
    EXPECT_FALSE(r->AutoStart.has_value());
    EXPECT_TRUE(r->Tier.empty());
  }
}

}  // namespace
}  // namespace penlark::cli
