#include "permission/shell_parse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "permission/shell_parse_worker.h"

namespace penlark::permission::internal {
namespace {

// A compact picture of what runs: each command as "word word ..." (a non-literal word in
// brackets), nested commands after "->", and the line's flags.
std::string picture(const Line& l) {
  std::string out = l.Ok ? "" : "!error ";
  if (l.Background) out += "!bg ";
  if (l.FileRedirect()) out += "!redirect ";
  if (l.Substitution) out += "!subst ";
  if (l.ProcessSubst) out += "!procsubst ";
  if (l.Control) out += "!control ";
  bool first = true;
  for (const Command* c : Flatten(l)) {
    if (!first) out += " / ";
    first = false;
    if (c->Assignments) out += "=" + std::to_string(c->Assignments) + " ";
    if (c->Opaque) out += "?opaque ";
    if (c->OpenTail) out += "+tail ";
    for (size_t i = 0; i < c->Words.size(); ++i) {
      const Word& w = c->Words[i];
      if (i) out += ' ';
      out += w.Literal ? w.Text : "[" + w.Text + "]";
    }
  }
  return out;
}

TEST(ShellParseTest, WordsAsBashPassesThem) {
  struct Case {
    std::string Line, Want;
  };
  const std::vector<Case> cases = {
      {"rm  -rf\tx", "rm -rf x"},
      {"\"rm\" 'x y' r\\m", "rm x y rm"},
      {"cat .e\"\"nv", "cat .env"},
      {"echo \"a\\$b\" 'c\\d'", "echo a$b c\\d"},
      {"echo $'\\x72\\155'", "echo [rm]"},
      {"echo $\"x\"", "echo [x]"},
      {"cat ~/notes $HOME/x", "cat /home/u/notes [/home/u/x]"},
      {"cat ~bob/x", "cat [~bob/x]"},
      {"echo $USER", "echo [$USER]"},
      {"echo 'a|b' \"c;d\" 'e>f'", "echo a|b c;d e>f"},
      {"ls *.md", "ls *.md"},
      // Separators, groups and bodies all reach the simple commands.
      {"ls; pwd && id || whoami | wc", "ls / pwd / id / whoami / wc"},
      {"(cd x && rm y)", "cd x / rm y"},
      {"{ rm y; }", "rm y"},
      {"if true; then rm y; fi", "!control true / rm y"},
      {"! rm y", "rm y"},
  };
  for (const auto& c : cases) EXPECT_EQ(picture(ParseLine(c.Line, "/home/u")), c.Want) << c.Line;
}

// The grammar is not bash; each known difference is read the way bash runs the line.
TEST(ShellParseTest, GrammarQuirks) {
  struct Case {
    std::string Line, Want;
  };
  const std::vector<Case> cases = {
      // A brace form is a plain word to the grammar; bash expands it to "-delete" and "".
      {"find . {-delete,}", "find . [{-delete,}]"},
      // "$9lete" is one variable to the grammar; bash reads "$9" (empty in "bash -c") then "lete".
      {"find . -de$9lete", "find . -delete"},
      {"find . -de$Xlete", "find . [-de$Xlete]"},
      // The redirect is attached to the whole list; it is still seen.
      {"echo a && echo b > out", "!redirect echo a / echo b"},
      // A brace form as the command is an ERROR node: not understood.
      {"rm x &", "!bg rm x"},
  };
  for (const auto& c : cases) EXPECT_EQ(picture(ParseLine(c.Line)), c.Want) << c.Line;
  // Anything the grammar could not parse fails closed.
  for (std::string bad :
       {"{rm,-rf,x}", "echo 'unclosed", "echo $(", "ls )", "if true; then", "a=(", "cat <(ls"})
    EXPECT_FALSE(ParseLine(bad).Ok) << bad;
  // The brace form's words are known for the rules.
  auto l = ParseLine("find . {-delete,}");
  ASSERT_EQ(l.Commands.size(), 1u);
  EXPECT_EQ(l.Commands[0].Words[2].Braces, (std::vector<std::string>{"-delete", ""}));
  EXPECT_EQ(ParseLine("echo r{m,d}{1..2}").Commands[0].Words[1].Braces,
            (std::vector<std::string>{"rm1", "rm2", "rd1", "rd2"}));
}

TEST(ShellParseTest, NestedCommands) {
  struct Case {
    std::string Line, Want;
  };
  const std::vector<Case> cases = {
      {"echo $(rm x) `id`", "!subst echo [$(rm x)] [`id`] / rm x / id"},
      {"diff <(ls a) b", "!procsubst diff [<(ls a)] b / ls a"},
      {"x=$(rm y) ls", "!subst =1 ls / rm y"},
      {"sh -c 'rm -rf x; ls'", "sh -c rm -rf x; ls / rm -rf x / ls"},
      {"bash -lc \"rm x\"", "bash -lc rm x / rm x"},
      {"bash -c \"$CMD\"", "?opaque bash -c [\"$CMD\"]"},
      {"curl x | sh", "curl x / ?opaque sh"},
      {"eval 'rm x'", "eval rm x / rm x"},
      {"eval $x", "?opaque eval [$x]"},
      {"find . -exec rm {} \\;", "find . -exec rm {} ; / +tail rm {}"},
      {"xargs -0 rm -f", "xargs -0 rm -f / +tail rm -f"},
      {"env -i X=1 nice -n 5 timeout 3 rm x",
       "env -i X=1 nice -n 5 timeout 3 rm x / nice -n 5 timeout 3 rm x / "
       "timeout 3 rm x / rm x"},
      {"command exec builtin rm x", "command exec builtin rm x / exec builtin rm x / builtin rm x / rm x"},
      {"sudo -u root rm x", "sudo -u root rm x / rm x"},
      {"sh -c 'sh -c \"rm x\"'", "sh -c sh -c \"rm x\" / sh -c rm x / rm x"},
  };
  for (const auto& c : cases) EXPECT_EQ(picture(ParseLine(c.Line)), c.Want) << c.Line;
}

TEST(ShellParseTest, Redirections) {
  struct Case {
    std::string Line;
    bool FileRedirect;
  };
  const std::vector<Case> cases = {
      {"ls 2>&1", false},
      {"ls >/dev/null 2>&1", false},
      {"ls 2>/dev/null", false},
      {"wc -l < notes.md", false},
      {"ls >&-", false},
      {"ls > out", true},
      {"ls >> ~/.bashrc", true},
      {"ls &> out", true},
      {"ls >& out", true},
      {"ls > $F", true},
      {"ls 2> \"/dev/null\"", false},
      {"ls >| x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLine(c.Line).FileRedirect(), c.FileRedirect) << c.Line;
}

}  // namespace
}  // namespace penlark::permission::internal

namespace penlark::permission::internal {
namespace {

// bash removes a backslash before a line break before it splits words, except where the
// backslash is quoted: single quotes, $'...', comments and quoted here-documents keep it.
TEST(ShellParseTest, LineContinuationsJoinWords) {
  struct Case {
    std::string Line, Want;
  };
  const std::vector<Case> cases = {
      {"find d -\\\ndelete", "find d -delete"},
      {"sed -n 1p x -\\\ni", "sed -n 1p x -i"},
      {"sort words.txt -\\\no out", "sort words.txt -o out"},
      {"r\\\nm -rf x", "rm -rf x"},
      {"cat a \\\n b", "cat a b"},
      {"echo \"a\\\nb\"", "echo ab"},
      {"echo 'a\\\nb'", "echo a\\\nb"},
      {"echo $(rm -\\\nrf x)", "!subst echo [$(rm -rf x)] / rm -rf x"},
      {"ls # note \\\nrm x", "ls / rm x"},
  };
  for (const auto& c : cases) EXPECT_EQ(picture(ParseLine(c.Line)), c.Want) << c.Line;
  // The words' own texts are those of the joined line.
  auto l = ParseLine("find d -\\\ndelete");
  ASSERT_EQ(l.Commands.size(), 1u);
  EXPECT_EQ(l.Commands[0].Words[2].Raw, "-delete");

  EXPECT_EQ(JoinContinuations("echo $'a\\\nb' c\\\nd"), "echo $'a\\\nb' cd");
  // A here-document with a quoted delimiter keeps its body as written; an unquoted one is read
  // with its continuations removed (so "E\\\nOF" does not end it, "EO\\\nF" does).
  EXPECT_EQ(JoinContinuations("cat <<'E'\na\\\nb\nE\nfind . -\\\ndelete"),
            "cat <<'E'\na\\\nb\nE\nfind . -delete");
  EXPECT_EQ(JoinContinuations("cat <<E\na\\\nb\nEO\\\nF\nE\nrm -\\\nr x"), "cat <<E\nab\nEOF\nE\nrm -r x");
  EXPECT_EQ(JoinContinuations("cat <<-E\n\tx\\\ny\n\tE\nls -\\\nl"), "cat <<-E\n\txy\n\tE\nls -l");
  // "<<" in arithmetic is a shift: the lines after it are no here-document.
  EXPECT_EQ(JoinContinuations("echo $((1<<2))\necho 'a\\\nb'"), "echo $((1<<2))\necho 'a\\\nb'");
}

// What bash -c LINE certainly passes as nothing: its positional parameters are empty.
TEST(ShellParseTest, CertainlyEmptyExpansionsAreRemoved) {
  struct Case {
    std::string Line, Want;
  };
  const std::vector<Case> cases = {
      {"less ~/.s$1sh/config", "less /home/u/.ssh/config"},
      {"cat .e${2}nv", "cat .env"},
      {"rm \"$@\" -rf x", "rm -rf x"},
      {"rm $* -rf x", "rm -rf x"},
      {"$1 rm x", "rm x"},
      {"echo \"$1\" x", "echo  x"},  // a quoted empty expansion is an empty word
      {"find . -de$9lete", "find . -delete"},
      // Not certainly empty: "$0", "$#", and a line that sets the parameters or defines a
      // function, or the script of a shell started with its own arguments.
      {"cat $0", "cat [$0]"},
      {"set -- .env; cat $1", "set -- .env / cat [$1]"},
      {"sh -c 'cat $1' sh .env", "sh -c cat $1 sh .env / cat [$1]"},
      {"eval 'cat .e$1nv'", "eval cat .e$1nv / cat .env"},
  };
  for (const auto& c : cases) EXPECT_EQ(picture(ParseLine(c.Line, "/home/u")), c.Want) << c.Line;
  auto l = ParseLine("cat .s$X/k`id`");
  ASSERT_FALSE(l.Commands.empty());
  EXPECT_EQ(l.Commands[0].Words[1].Shape, ".s*/k*");
}

// One parse must not depend on another: these inputs once gave a different structure when parsed
// after each other on one thread than on their own.
const std::vector<std::string>& unstableInputs() {
  using namespace std::string_literals;
  static const std::vector<std::string> kInputs = {
      "\x00\x00\x03\xff\xff\xff\xff\xff\xff\xff\xff\x53\xb9\x20\x31\x32\x28\x31\x2b\x32\x00\x00\x61\x61\x6c"
      "\x2e"
      "\x2e\xa0\x7c\xf0\xff\xff\xff\x3e\x3a"s,
      "\x61\x61\x3d\xdf\xdf\xdf\xdf\xdf\xdf\xdf\xff\xff\xff\xff\xff\xff\xff\xf8\xff\xff\xff\xff\xdf\xdf\xdf"
      "\xdf"
      "\xdf\xdf\xdf\xdf\x5f\x0a\x0a\x0a"s,
      "\x61\x2b\x33\x09\x1a\x61\x29\x5b\x1a\x09\xff\x30\x3c\x3c\x3c\x3c\xff\x3c\x3c\x3c\x3c\x3c\x3c\x3c\x3c"
      "\xff"
      "\xff\x5b\x7b\x00\x00\x20\xd8\x77\xb0\xd3\x43"s,
      "\x61\x60\x40\x24\x24\x28\x75\x20\x3d\x24\x7f\x23\x44\x73\x75\x64\x73\x75\x20\x3d\x24\x7f\x00\xce\xe2"
      "\x7c"
      "\x20\x74\x65\x9c"s,
      "\x69\x61\xeb\xbf\x50\xff\xff\xff\xff\x29\x96\x9e\xff\xff\x2a\xa1\x9e\xff\xff\x2a\xa1\xac\x9e\x9e\x24"
      "\xff"
      "\xb8\x28\x7e\x85"s,
      "cat <<A <<B\nx\nA\ny\nB\nls -l",
      "echo @(a|b) $((1+2)) \"${x#*}\"",
  };
  return kInputs;
}

// The picture of a line parsed by a thread that has parsed nothing else.
std::string freshPicture(const std::string& line) {
  std::string out;
  std::thread([&] { out = picture(ParseLine(line)); }).join();
  return out;
}

TEST(ShellParseTest, EachParseIsAPureFunctionOfTheLine) {
  const auto& inputs = unstableInputs();
  std::vector<std::string> fresh;
  for (const auto& in : inputs) fresh.push_back(freshPicture(in));
  for (size_t a = 0; a < inputs.size(); ++a) {
    for (size_t b = 0; b < inputs.size(); ++b) {
      (void)ParseLine(inputs[a]);
      EXPECT_EQ(picture(ParseLine(inputs[b])), fresh[b]) << "input " << b << " after input " << a;
    }
  }
}

// A parse that runs out of time leaves nothing for the next line to resume.
TEST(ShellParseTest, ATimedOutParseIsNotResumed) {
  std::string big;
  while (big.size() < 20000) big += "\"$(x)\" ";
  ParseLimits tiny;
  tiny.BudgetMicros = 1;
  EXPECT_FALSE(ParseLine(big, {}, tiny).Ok);
  EXPECT_EQ(picture(ParseLine("rm -rf victim")), "rm -rf victim");
  // A line far past the length bound is refused before parsing and spoils nothing either.
  std::string huge;
  while (huge.size() < 2 * 1024 * 1024) huge += "\"$(x)\" ";
  EXPECT_FALSE(ParseLine(huge).Ok);
  EXPECT_EQ(picture(ParseLine("rm -rf victim")), "rm -rf victim");
}

// Lines past the bounds are not understood; long but flat lines are, and nothing in reading
// them recurses once per operator.
TEST(ShellParseTest, BoundsOnWhatTheParserIsGiven) {
  EXPECT_FALSE(ParseLine(std::string(70000, '(')).Ok);
  EXPECT_FALSE(ParseLine(std::string(200, '(') + "ls" + std::string(200, ')')).Ok);
  EXPECT_FALSE(ParseLine(std::string(60000, '{')).Ok);
  EXPECT_FALSE(ParseLine("echo " + std::string(70 * 1024, 'a')).Ok);
  EXPECT_TRUE(ParseLine(std::string(100, '(') + "ls" + std::string(100, ')')).Ok);

  // The time budget is lifted here: these lines are within the bounds and must be read in
  // full, however slow the build.
  ParseLimits patient;
  patient.BudgetMicros = 600000000;
  patient.HardMicros = 600000000;
  std::string pipes = "ls";
  while (pipes.size() < 60000) pipes += " | ls";
  auto l = ParseLine(pipes, {}, patient);
  EXPECT_TRUE(l.Ok);
  EXPECT_GT(l.Commands.size(), 10000u);

  std::string ands = "ls";
  while (ands.size() < 60000) ands += "&&ls";
  EXPECT_TRUE(ParseLine(ands, {}, patient).Ok);

  std::string bangs;
  while (bangs.size() < 60000) bangs += "! ";
  (void)ParseLine(bangs + "ls");  // must not crash, whatever it reads

  std::string ifs;
  while (ifs.size() < 60000) ifs += "if a; then ";
  EXPECT_FALSE(ParseLine(ifs).Ok);

  // Brace groups in one word: a few are expanded, many are left unknown.
  EXPECT_EQ(ParseLine("echo {a,b}{c,d}").Commands[0].Words[1].Braces.size(), 4u);
  std::string groups = "echo ";
  for (int i = 0; i < 2000; ++i) groups += "{a,b}";
  auto g = ParseLine(groups, {}, patient);
  ASSERT_EQ(g.Commands.size(), 1u);
  EXPECT_FALSE(g.Commands[0].Words[1].Static);
}

// Lines of every shape the gate meets. A long line is read in a parse worker: what comes back is
// what the process itself reads, field by field.
TEST(ShellParseTest, AWorkerReadsALineAsTheProcessDoes) {
  const std::string pad = " # " + std::string(200, 'x');
  const std::vector<std::string> lines = {
      "git log --oneline -20 -- src/ | grep -v WIP | head -5" + pad,
      "cat <<'EOF' > out.txt 2>/dev/null\nhello $x\nEOF\nwc -l < in.txt" + pad,
      "sh -c 'rm -rf \"$1\"' _ a; env FOO=1 nice find . -name '*.md' -exec grep -l x {} +" + pad,
      "echo {a,b}{c,d} ~/n $HOME/x \"$(id)\" `pwd` <(ls) $UNSET '' & sleep 1" + pad,
      "for f in *.md; do [[ -f $f ]] && cat \"$f\"; done 2>&1 >> log" + pad,
      "ls | ! ! ! ls =$ | awk '" + pad,
      std::string(300, '('),
  };
  for (const auto& l : lines) {
    ASSERT_GT(l.size(), 128u) << l;
    const Line here = ParseHere(l, "/home/u", {});
    const Line there = ParseLine(l, "/home/u");
    EXPECT_FALSE(there.TooComplex) << l;
    EXPECT_EQ(EncodeLine(there), EncodeLine(here)) << l;
    EXPECT_EQ(picture(there), picture(here)) << l;
  }
  // The wire form refuses what it did not write.
  Line out;
  const std::string bytes = EncodeLine(ParseHere(lines[0], "/home/u", {}));
  EXPECT_TRUE(DecodeLine(bytes, out));
  EXPECT_FALSE(DecodeLine(bytes.substr(0, bytes.size() - 1), out));
  EXPECT_FALSE(DecodeLine(bytes + "x", out));
}

// What a process list shows of this process's children: the command name and the first
// argument of each.
std::vector<std::pair<std::string, std::string>> childNames() {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string parent = "PPid:\t" + std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(e.path() / "status");
    std::string name, line;
    bool child = false;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:\t")) name = line.substr(6);
      if (line == parent) child = true;
    }
    if (!child) continue;
    std::ifstream cmdline(e.path() / "cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    out.emplace_back(name, first);
  }
  return out;
}

// A worker kept for the next line shows in a process list under its own name.
TEST(ShellParseTest, AWorkerNamesItself) {
  const std::string l = "ls " + std::string(200, 'x');
  ASSERT_TRUE(ParseLine(l).Ok);
  const auto children = childNames();
  const std::pair<std::string, std::string> worker = {"penlark-parse", "penlark-parse"};
  EXPECT_NE(std::find(children.begin(), children.end(), worker), children.end());
  for (const auto& [name, first] : children) EXPECT_NE(name, "exe") << first;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A pipeline of short stages with runs of "!" and an unclosed quote: the parser's work grows
// about threefold with every stage, and past 20 stages it runs for hours, never reaching the
// points where it looks at its own budget.
std::string endlessLine(std::string_view stage) {
  return repeat(stage, 20) + "| " + repeat(stage, 20) + repeat("! ", 20) + repeat(stage, 10) +
         repeat("! ", 10) + "| ls =$ | awk '";
}

// Every line gets an answer within the hard bound: one the parser would never finish is given
// up there, the line is not understood, and the next line is read as ever; the other costly
// shapes (long pipelines with runs of "!", deep nesting, long alternations) are answered,
// whichever answer it is.
TEST(ShellParseTest, PathologicalLinesAreAnsweredWithinTheBound) {
  for (const auto& s : {endlessLine("ls | "), endlessLine("l | ")}) {
    const uint64_t before = AbandonedParses();
    const Line l = ParseLine(s);
    EXPECT_TRUE(l.TooComplex) << s;
    EXPECT_FALSE(l.Ok);
    EXPECT_TRUE(l.Commands.empty());
    EXPECT_EQ(AbandonedParses(), before + 1);
    const std::string next = "rm -rf victim " + std::string(100, 'v');
    EXPECT_EQ(picture(ParseLine(next)), next);
  }
  const std::vector<std::string> shapes = {
      repeat("ls | ", 3000) + repeat("! ", 1000) + "| ls =$ | awk '",
      repeat("ls | ! ! ! ", 400) + "ls =$ | awk '",
      // Nesting just within the bound on open brackets.
      repeat("(", 60) + repeat("$(", 60) + "ls" + repeat(")", 100),
      repeat("{ ", 40) + repeat("[[ a ", 40) + "ls",
      "case x in " + repeat("a|b|c|d|", 2000) + "e) ls;; esac",
      "echo @(" + repeat("a|", 5000) + "b)",
      repeat("a && ! b || ", 2000) + "c =$ '",
  };
  for (const auto& s : shapes) {
    const Line l = ParseLine(s);
    EXPECT_TRUE(!l.TooComplex || !l.Ok) << s.substr(0, 60);
  }
}

// A parse whose caller has given up ends at once, without an answer.
TEST(ShellParseTest, AParseStopsWhenItsCallerGivesUp) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  ParseLimits patient;
  patient.HardMicros = 600000000;
  const Line l = ParseLine(ctx, endlessLine("ls | "), {}, patient);
  EXPECT_TRUE(l.Canceled);
  EXPECT_FALSE(l.Ok);
  EXPECT_FALSE(l.TooComplex);
}

}  // namespace
}  // namespace penlark::permission::internal
