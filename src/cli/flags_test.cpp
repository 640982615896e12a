/*
 * The parse helper builds a "chat" flag set with a text flag, an integer flag and two switch names
 * on one bool. It runs Parse with a temporary file as the error stream and returns the targets,
 * the positional arguments and everything written to that file. Table tests then check the
 * accepted forms, which must write nothing, and the error and help reports, which must begin with
 * the expected line followed by the flag list.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace penlark::cli {
namespace {

struct Parsed {
  bool Ok = false;
  std::string Model;
  int64_t Steps = 0;
  bool Cont = false;
  std::vector<std::string> Rest;
  std::string Report;  // what went to the error stream
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs("chat");
  fs.String(&p.Model, "model", "provider name");
  fs.Int(&p.Steps, "max-steps", "max rounds");
  fs.Bool(&p.Cont, "continue", "resume the latest");
  // A second name on the same bool makes "-c" an alias of "--continue".
  fs.Bool(&p.Cont, "c", "shorthand for --continue");
  // A temporary file stands in for stderr, so the report can be rewound and read back.
  std::FILE* err = std::tmpfile();
  p.Ok = fs.Parse(args, err);
  std::rewind(err);
  char buf[4096];
  // 4096 bytes is enough for this flag list and any single error line.
  size_t n = std::fread(buf, 1, sizeof buf, err);
  p.Report.assign(buf, n);
  std::fclose(err);
  p.Rest = fs.Args();
  return p;
}

TEST(FlagSet, ParsesTheFormsAndStopsAtTheFirstNonFlag) {
  struct Case {
    std::vector<std::string> Args;
    std::string Model;
    int64_t Steps;
    bool Cont;
    std::vector<std::string> Rest;
  };
  const std::vector<Case> cases = {
      {{"-model", "x", "fix", "chapter 3"}, "x", 0, false, {"fix", "chapter 3"}},
      {{"--model=x", "--max-steps", "7"}, "x", 7, false, {}},
      {{"-max-steps=-2", "-c"}, "", -2, true, {}},
      {{"--continue=false", "-c=true", "--c=0"}, "", 0, false, {}},
      {{"-model", "--c"}, "--c", 0, false, {}},  // a text flag's value may look like a flag
      {{"--", "-c"}, "", 0, false, {"-c"}},
      {{"task", "-c"}, "", 0, false, {"task", "-c"}},
      {{"-", "-c"}, "", 0, false, {"-", "-c"}},
      {{"-model="}, "", 0, false, {}},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.Args);
    SCOPED_TRACE(c.Args.empty() ? "" : c.Args[0]);
    EXPECT_TRUE(p.Ok) << p.Report;
    EXPECT_EQ(p.Model, c.Model);
    EXPECT_EQ(p.Steps, c.Steps);
    EXPECT_EQ(p.Cont, c.Cont);
    EXPECT_EQ(p.Rest, c.Rest);
    EXPECT_EQ(p.Report, "");
  }
}

TEST(FlagSet, ReportsErrorsAndHelpWithTheFlagList) {
  struct Case {
    std::vector<std::string> Args;
    std::string FirstLine;  // "" for help: the list alone
  };
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--model"}, "flag needs an argument: -model"},
      {{"-max-steps", "ten"}, "invalid value \"ten\" for flag -max-steps: parse error"},
      {{"-max-steps="}, "invalid value \"\" for flag -max-steps: parse error"},
      {{"-c=maybe"}, "invalid boolean value \"maybe\" for -c: parse error"},
      {{"---c"}, "bad flag syntax: ---c"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, ""},
      {{"--help", "-nope"}, ""},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.Args);
    SCOPED_TRACE(c.Args[0]);
    EXPECT_FALSE(p.Ok);
    const std::string list = "Usage of chat:\n";
    const std::string expect_head = c.FirstLine.empty() ? list : c.FirstLine + "\n" + list;
    // Only the head is compared, so the case does not depend on the full flag list.
    EXPECT_EQ(p.Report.substr(0, expect_head.size()), expect_head);
  }
}

TEST(FlagSet, ListsFlagsSortedWithTypesAndDefaults) {
  std::string model, addr = "127.0.0.1:8787";
  int64_t steps = 0;
  bool c = false;
  FlagSet fs("serve");
  fs.String(&model, "model", "provider name");
  fs.String(&addr, "addr", "listen address");
  fs.Int(&steps, "max-steps", "max rounds");
  // The zero integer and the false switch show no default. Only the non-empty text default is
  // quoted.
  fs.Bool(&c, "c", "short");
  EXPECT_EQ(fs.Usage(),
            "Usage of serve:\n"
            "  -addr string\n    \tlisten address (default \"127.0.0.1:8787\")\n"
            "  -c\tshort\n"
            "  -max-steps int\n    \tmax rounds\n"
            "  -model string\n    \tprovider name\n");
}

}  // namespace
}  // namespace penlark::cli
