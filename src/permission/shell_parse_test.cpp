#include "permission/shell_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      // "$9lete" is one variable to the grammar; bash reads "$9" then "lete". Not literal either way.
      {"find . -de$9lete", "find . [-de$9lete]"},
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
