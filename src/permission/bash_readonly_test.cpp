#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "permission/bash_programs.h"
#include "permission/permission.h"
#include "permission/shell_parse.h"
#include "permission/shell_rules.h"
#include "tests/support/temp_dir.h"

namespace penlark::permission {
namespace {

struct Case {
  std::string Command;
  bool ReadOnly;
};

void expectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(IsReadOnlyCommand(c.Command), c.ReadOnly) << c.Command;
}

// A program is known by one row, which must say what it reads (even that it reads nothing) and
// what its words can do, or why it always asks: the classifier lets nothing of an incomplete
// row run unasked, and this names the row.
TEST(ReadOnlyClassifierTest, EveryProgramHasOneCompleteRow) {
  std::set<std::string_view> seen;
  for (const auto& row : internal::ProgramRows()) {
    EXPECT_TRUE(internal::Complete(row)) << row.Name << " does not say what it reads or what its options do";
    EXPECT_TRUE(seen.insert(row.Name).second) << "two rows for " << row.Name;
    EXPECT_TRUE(std::none_of(row.Name.begin(), row.Name.end(), [](char c) { return std::isupper(c) != 0; }))
        << row.Name << " is looked up in lower case";
    EXPECT_EQ(internal::FindProgram(row.Name), &row) << row.Name;
  }
  using internal::Danger;
  struct RowCase {
    internal::ProgramRow Row;
    bool Complete;
  };
  auto own_check = +[](const std::vector<internal::Word>&, const internal::ReadArgs&) { return false; };
  const std::vector<RowCase> rows = {
      {{.Name = "a", .Options = Danger::None, .Reads = internal::ReadsNothing{}}, true},
      {{.Name = "b", .Opts = {.ShortDanger = "o"}, .Options = Danger::Checked, .Reads = internal::ReadSpec{}},
       true},
      {{.Name = "c", .Asks = "it needs the network"}, true},
      {{.Name = "d", .Options = Danger::None}, false},            // what it reads
      {{.Name = "e", .Reads = internal::ReadsNothing{}}, false},  // what its options do
      {{.Name = "f", .SubCommands = {{"list"}}, .Reads = internal::ReadSpec{}}, false},
      // Options said to be checked: by the table, a closed table, a sub-command's table, a check
      // of the row's own; or by nothing.
      {{.Name = "g", .Opts = {.Closed = true}, .Options = Danger::Checked, .Reads = internal::ReadsNothing{}},
       true},
      {{.Name = "h",
        .SubCommands = {{"list", {.LongDanger = {"output"}}}},
        .Options = Danger::Checked,
        .Reads = internal::ReadSpec{}},
       true},
      {{.Name = "i", .Options = Danger::Checked, .Refuses = own_check, .Reads = internal::ReadSpec{}}, true},
      {{.Name = "j", .Options = Danger::Checked, .Reads = internal::ReadSpec{}}, false},
      {{.Name = "k", .SubCommands = {{"list"}}, .Options = Danger::Checked, .Reads = internal::ReadSpec{}},
       false},
  };
  for (const auto& c : rows) EXPECT_EQ(internal::Complete(c.Row), c.Complete) << c.Row.Name;
}

TEST(ReadOnlyClassifierTest, ShapeOfTheLine) {
  expectAll({
      {"cat a.txt", true},
      {"CAT a.txt", true},
      {"  echo $HOME  ", true},
      {"", false},
      {"cat a.txt > b", false},
      // Lists and pipelines of read-only commands are read-only; so is a copy between descriptors.
      {"ls && pwd", true},
      {"ls 2>&1", true},
      {"ls | wc -l", true},
      {"ls && rm x", false},
      {"ls | sh", false},
      {"ls &", false},
      {"ls >> log", false},
      {"echo $(id)", false},
      {"echo `id`", false},
      {"cat <<EOF", false},
      {"ls\npwd", true},
      {"ls\nrm x", false},
      {"if true; then ls; fi", false},
      {"time ls", false},
      {"/bin/cat a", false},
      {"sudo cat a", false},
      {"FOO=1 cat a", false},
      {"python3 x.py", false},
  });
}

TEST(ReadOnlyClassifierTest, SubCommands) {
  expectAll({
      {"git", false},
      {"git status", true},
      {"GIT Status", true},
      {"git commit -m x", false},
      {"git log --output=x", false},
      {"git log --output x", false},
      {"git log --oneline", true},
      {"go env", true},
      {"go env -w X=1", false},
      {"go env -u X", false},
      {"go env --w X=1", false},  // Go's flags take two dashes and "=value" too
      {"go env -w=true X=1", false},
      {"go env -json", true},
      {"go vet ./...", true},
      {"go vet -vettool=/tmp/x ./...", false},  // runs a program of the caller's choosing
      {"go list --toolexec x ./...", false},
      {"npm install", false},
      {"docker ps -a", false},
  });
}

// The gaps of a name-only check: programs of the read-only set that can still run something or
// write through their arguments.
TEST(ReadOnlyClassifierTest, FlagsThatWriteOrRun) {
  expectAll({
      // sed
      {"sed -n 1p f", true},
      {"sed 's/a b/c d/g' f", true},
      {"sed -n -e '1,5p' -e '/x/=' f", true},
      {"sed -i s/a/b/ f", false},
      {"sed --in-place=.bak s/a/b/ f", false},
      {"sed -ni 1p f", false},
      {"sed 'w out' f", false},
      {"sed '1W out' f", false},
      {"sed 'e date' f", false},
      {"sed 's/a/b/w out' f", false},
      {"sed 's/a/b/e' f", false},
      {"sed -e 1p -e 'w x' f", false},
      {"sed -f script.sed f", false},
      {"sed --in s/a/b/ f", false},  // shortened long options
      {"sed --expr='w f' 1p x", false},
      {"sed --expr=1p --line 80 f", true},
      {"sed 's/w/e/g' f", true},
      // find
      {"find . -name x", true},
      {"find . -delete", false},
      {"find . -exec rm {} +", false},
      {"find . -execdir rm {} +", false},
      {"find . -ok rm {} +", false},
      {"find . -okdir rm {} +", false},
      {"find . -fprint out", false},
      {"find . -fprint0 out", false},
      {"find . -fprintf out %p", false},
      {"find . -fls out", false},
      {"find . \"-delete\"", false},
      {"find . '-del'\"ete\"", false},
      // sort
      {"sort -o out f", false},
      {"sort --output=out f", false},
      {"sort --out=f x", false},  // long options may be shortened
      {"sort -r f", true},
      {"sort --compress=sh f", false},
      {"sort --check f", true},
      // env / printenv
      {"env", true},
      {"printenv HOME", true},
      {"env X=1 cmd", false},
      {"env cmd", false},
      {"env -i sh", false},
      {"printenv X=1", false},
      // awk
      {"awk '{print $1}' f", true},
      {"awk 'BEGIN{system(\"id\")}'", false},
      {"awk '{\"date\" | getline d}' f", false},
      {"awk -f prog.awk f", false},
      {"awk --fil=prog.awk f", false},
      {"awk --posix '{print}' f", true},
      {"awk '@include \"prog.awk\"' f", false},
      {"awk '@load \"./ext\"' f", false},
      // date, hostname, uniq
      {"date", true},
      {"date +%Y-%m-%d", true},
      {"date -d yesterday +%F", true},
      {"date -s 2020-01-01", false},
      {"date --set=2020-01-01", false},
      {"date --s=2020-01-01", false},
      {"date 010203042020", false},
      {"hostname", true},
      {"hostname -f", true},
      {"hostname evil", false},
      {"hostname -F file", false},
      {"hostname --fi=file", false},
      {"hostname --fqdn", true},
      {"uniq in.txt", true},
      {"uniq -c in.txt", true},
      {"uniq in.txt out.txt", false},
      // rg
      {"rg TODO src", true},
      {"rg --pre-glob '*.gz' x", true},
      {"rg --pre ./run x", false},
      {"rg --pre=./run x", false},
      {"rg --hostname-bin ./h x", false},
      // git tag, diff/log/show, grep
      {"git tag", true},
      {"git tag -l", true},
      {"git tag -l 'v1.*'", true},
      {"git tag --contains HEAD", true},
      {"git tag v1.0", false},
      {"git tag -d v1.0", false},
      {"git tag -a v1 -m msg", false},
      {"git diff --ext-diff", false},
      {"git show --textconv HEAD", false},
      {"git log --no-ext-diff", true},
      {"git grep -O foo", false},
      {"git grep --open-files-in-pager=vim foo", false},
      {"git grep --open-files=sh -l foo", false},
      {"git grep --or -e a -e b", true},
      {"git grep foo", true},
      // cargo check and doc run the project's build scripts
      {"cargo check", false},
      {"cargo doc", false},
  });
}

// Mechanism by mechanism: the spelling that hides a write or a program, and the harmless line
// next to it.
TEST(ReadOnlyClassifierTest, ExpansionsAreNotReadAsText) {
  expectAll({
      {"find . -de$9lete", false},  // bash: "$9" then "lete"
      {"find . -de${x}lete", false},
      {"find . $'-delete'", false},
      {"find . {-delete,}", false},
      {"find . -de\\lete", false},  // bash drops the backslash: "-delete"
      {"sed -n \"$S\" f", false},
      {"sed -n $'w\\x20x' f", false},
      {"sort $OPTS f", false},
      {"git log $X", false},
      {"echo ${x:-$(id)}", false},
      {"echo ${x:=y}", false},
      {"cat $9", true},  // "bash -c" has no arguments: this is "cat"
      {"echo $HOME", true},
      {"echo \"$X\" ${Y}", true},  // a program without a dangerous option may take a variable
      {"grep \"$PATTERN\" notes.md", true},
      // ...but not as a path it reads: that could be /proc/<pid>/environ.
      {"cat \"$FILE\"", false},
      {"ls ${DIR}", false},
      {"cat $'a.txt'", false},
  });
}

TEST(ReadOnlyClassifierTest, GroupedAndAttachedOptions) {
  expectAll({
      {"sort -uo out f", false},
      {"sort -ruoout f", false},
      {"sort -to f", true},  // -t takes "o" as its separator
      {"sort -k1,1 -t, f", true},
      {"sed -ni p f", false},
      {"sed -nE -e 1p f", true},
      {"sed -ne 'w x' f", false},
      {"git grep -nOvim foo", false},
      {"git grep -e -O foo", true},  // "-O" is the pattern
      {"date -Iseconds", true},
      {"date -uIs", true},
      {"date -us 2020-01-01", false},
      {"less -SRo log f", false},
      {"less -ologfile f", false},
      {"less -S f", true},
      {"file -zC f", false},
      {"file -b f", true},
      {"awk -vx=1 '{print x}' f", true},
      {"awk -Wexec f", false},
      {"man -Pcat ls", false},
      {"man --pag=cat ls", false},  // long options shortened
      {"man -k printf", true},
      {"info --out=x ls", false},
      {"sort --outp=x f", false},
      {"sort --key=2 f", true},
  });
}

TEST(ReadOnlyClassifierTest, SedScripts) {
  expectAll({
      {"sed 's/[/]/ w out/' f", false},  // with brackets the "w" is text, without them a flag
      {"sed 's/[/]/x/w out' f", false},
      {"sed -I s/a/b/ f", false},
      {"sed -n '/x/{p;q}' f", true},
      {"sed 's/a\\/b/c/g' f", true},
      {"sed 'y/abc/xyz/' f", true},
      {"sed --sandbox 's/a/b/w x' f", true},  // sed itself refuses it
      {"sed -n '$p' f", true},
  });
}

TEST(ReadOnlyClassifierTest, OptionsThatRunOrWrite) {
  expectAll({
      {"awk -W exec f", false},
      {"awk --exec=prog f", false},
      {"awk --load=ext '{print}' f", false},
      {"awk --profile '{print}' f", false},
      {"awk -p '{print}' f", false},
      {"awk '{@f(\"id\")}' f", false},
      {"awk '{print > \"out\"}' f", false},
      {"awk '{print | \"sh\"}' f", false},
      {"awk '$3 >= 100' f", true},
      {"awk --sandbox '{print > \"out\"}' f", true},
      {"man -P 'sh -c id' ls", false},
      {"man --pager=cat ls", false},
      {"man --html=firefox ls", false},
      {"man -Hfirefox ls", false},
      {"man -C ./man.conf ls", false},
      {"man ls", true},
      {"info -o out ls", false},
      {"info --output=out ls", false},
      {"info --dribble=keys ls", false},
      {"info --init-file=keys ls", false},
      {"info ls", true},
      {"less '+!id' f", false},
      {"less +G f", false},
      {"less -k keys f", false},
      {"less --log-file=x f", false},
      {"less --lesskey-src=x f", false},
      {"less f", true},
      {"file -C -m magic", false},
      {"file --compile", false},
      {"file *", false},  // a file named "-C" would compile
      {"git reflog expire --all", false},
      {"git reflog delete HEAD@{1}", false},
      {"git reflog", true},
      {"git reflog show main", true},
      {"git reflog --output=pwned", false},
      {"git rev-list --output=pwned HEAD", false},
      {"git shortlog --out=pwned HEAD", false},
      {"git rev-list --count HEAD", true},
      {"git -c core.pager=sh log", false},
      {"git --config-env=core.pager=X log", false},
      {"git --exec-path=/tmp log", false},
      {"git --git-dir=/tmp/x log", false},
      {"git cat-file --textconv HEAD:x", false},
      {"git cat-file -p HEAD", true},
      {"npm ls --userconfig=./rc", false},
      {"npm ls --prefix=. --logs-dir=pwned", false},
      {"npm ls --cache=pwned", false},
      {"npm view x --script-shell=sh", false},
      {"kubectl get pods --kubeconfig=./k", false},
      {"docker ps -H ssh://x", false},
      {"docker ps --config ./d", false},
      {"cargo search -Zx serde", false},
      {"go list -mod=mod ./...", false},
      {"go vet -exec x ./...", false},
      {"rg --pre=./x TODO", false},
      {"rg --pr=./x TODO", false},
  });
}

TEST(ReadOnlyClassifierTest, GlobsThatCouldBecomeOptions) {
  expectAll({
      {"ls *.md", true},
      {"cat *", true},
      {"grep TODO *.md", true},
      {"find . -name *.md", false},
      {"find . -name '*.md'", true},
      {"find . -name \\*.md", true},
      {"sort *", false},
      {"sort -- *", true},
      {"sed -n 1p *.txt", false},
      {"sed -n 1p -- *.txt", true},
      {"sed -n 1p notes/*.txt", true},
      {"git log *.md", false},
      {"git log -- *.md", true},
      {"rg TODO *", false},
      {"rg TODO src/*", true},
  });
}

TEST(ReadOnlyClassifierTest, HarmlessLines) {
  expectAll({
      {"grep 'a|b' f", true},
      {"echo \"a;b\" 'c>d' \"e<f\" 'g&h'", true},
      {"awk '$1 < 3' f", true},
      {"git --no-pager log -5", true},
      {"git -C sub status", true},
      {"git -C sub --no-pager diff --stat", true},
      {"git branch", true},
      {"git branch -a -v", true},
      {"git branch --list 'feat*'", true},
      {"git branch --show-current", true},
      {"git branch newb", false},
      {"git branch -d x", false},
      {"git branch -m x y", false},
      {"git remote", true},
      {"git remote -v", true},
      {"git remote get-url origin", true},
      {"git remote add x u", false},
      {"git stash list", true},
      {"git stash show -p", true},
      {"git stash", false},
      {"git stash pop", false},
      {"date --iso-8601=seconds", true},
      {"date -R", true},
      {"git log --format=%H --since=2.weeks", true},
      {"ls -la | head -5", true},
      {"cat a.txt 2>/dev/null", true},
      {"wc -l < notes.md", true},
      {"cd src && ls", true},
      {"git status; git log -1", true},
      {"(cd src; ls)", true},
      {"{ ls; pwd; }", true},
      {"! grep -q x f", true},
  });
}

TEST(ReadOnlyClassifierTest, StillNotReadOnly) {
  expectAll({
      {"cat <<EOF\nx\nEOF", false},
      {"cat <<< x", false},
      {"sudo cat a", false},
      {"env ls", false},
      {"X=1", false},
      {"f() { ls; }", false},
      {"for f in a; do cat $f; done", false},
      {"cat x > /dev/null/../../tmp/x", false},
      {"ls > \"$F\"", false},
      {"\"\"", false},
      {"ls $(", false},
  });
}

// A command that runs another is judged by the one it runs, and "command -v" only prints. A
// "<(...)" is a pipe its program reads as a file, and the commands inside are judged on their
// own; one in any other place (a redirection, part of a word, a script, ">(...)") is not.
TEST(ReadOnlyClassifierTest, JudgedByTheProgramTheyRun) {
  expectAll({
      {"timeout 5 cat f", true},
      {"timeout -s KILL 5 cat f", true},
      {"timeout --foreground 5s grep -r x .", true},
      {"nice -n 5 cat f", true},
      {"nice ls", true},
      {"nice --adjustment=5 wc -l f", true},
      {"command -v rm", true},
      {"command -V rm", true},
      {"command cat f", true},
      {"command -p ls", true},
      {"timeout 5 rm f", false},
      {"nice -n 5 sort -o out f", false},
      {"timeout 5 sort *", false},
      {"command rm f", false},
      {"nice env cat f", false},
      {"timeout 5 sh -c 'cat f'", false},
      {"timeout 5 cat /proc/self/environ", false},
      {"diff <(sort a) <(sort b)", true},
      {"cat <(ls)", true},
      {"grep -c x <(sort a) notes.md", true},
      {"diff <(ls a) <(git log --oneline)", true},
      {"diff <(sort a) <(rm b)", false},
      {"cat <(sort -o out a)", false},
      {"cat <(cat /proc/self/environ)", false},
      {"cat <(echo $(id))", false},
      {"grep <(sort a) notes.md", false},
      {"sed <(sort a) notes.md", false},
      {"awk -f <(sort a) notes.md", false},
      {"cat < <(sort a)", false},
      {"cat x<(ls)", false},
      {"cat >(cat)", false},
      {"ls > >(cat)", false},
      {"diff <(sort a) <(sort b) > out", false},
  });
}

// "[ ... ]" is the test builtin and "[[ ... ]]" bash's own test: both only look at files and
// strings, unless a separator or redirection of bash hides between the brackets, or an
// arithmetic comparison inside "[[ ]]" evaluates what a variable holds.
TEST(ReadOnlyClassifierTest, TestsInBrackets) {
  expectAll({
      {"[ -f x ]", true},
      {"[[ -f x ]]", true},
      {"[ -d src -a -r notes.md ]", true},
      {"[ ! -e x ]", true},
      {"[ \"$A\" = b ]", true},
      {"[[ -f x && -d y || ! -e z ]]", true},
      {"[[ ( -f x ) ]]", true},
      {"[[ $A == b* ]]", true},
      {"[[ a < b ]]", true},  // a comparison of strings here
      {"[ -f x ] && cat x", true},
      {"[ -f x ] || ls", true},
      {"[ -f *.md ]", true},
      {"[ x && rm -rf y ]", false},  // bash runs "rm -rf y ]"
      {"[ a > b ]", false},          // bash writes b
      {"[ -f x ] > out", false},
      {"[[ $N -gt 3 ]]", false},
      {"[[ x -eq 1 ]]", false},
      {"[[ x -eq&&1 ]]", false},
      {"[ -f $(id) ]", false},
      {"[[ -f `id` ]]", false},
      {"[ -r /proc/self/environ ]", false},
      {"[[ -r /proc/self/environ ]]", false},
      {"(( x > 1 ))", false},
  });
}

// A backslash before a line break joins the words on both sides, as bash reads them.
TEST(ReadOnlyClassifierTest, LineContinuations) {
  expectAll({
      {"find d -\\\ndelete", false},
      {"sed -n 1p x -\\\ni", false},
      {"sort words.txt -\\\no out", false},
      {"cat notes.txt \\\nwords.txt", true},
      {"ls \\\n-la", true},
      {"grep 'a\\\nb' f", true},
  });
}

// Another process's root or working directory is a way out of every path check.
TEST(ReadOnlyClassifierTest, ProcessRootAndWorkingDirectory) {
  expectAll({
      {"cat /proc/self/root/etc/passwd", false},
      {"cat /proc/self/cwd/.env", false},
      {"ls /proc/1/root/", false},
      {"cat /proc/*/cwd/x", false},
      {"cat /proc//self/./root/x", false},
      {"cd /proc/self && cat root/etc/passwd", false},
      {"grep -r x --exclude-dir=/proc/self/root .", false},
      {"cat < /proc/thread-self/root/etc/hosts", false},
      {"locate -d /proc/self/environ x", false},
      {"whereis -B /proc/self/environ -f x", false},
      {"locate notes", true},
      {"whereis ls", true},
      {"cat /proc/self/status", true},
      {"cat /proc/cpuinfo", true},
  });
}

// Options that point a listed program at another repository, server or identity, or hand it a
// credential.
TEST(ReadOnlyClassifierTest, ProgramsThatReachElsewhere) {
  expectAll({
      {"git -C sub log", true},
      {"git -C /elsewhere status", false},
      {"git -C ../other log", false},
      {"git -C a/../.. log", false},
      {"git -c core.pager=sh log", false},
      {"git --work-tree=/ status", false},
      {"git --work-tree=. status", true},
      {"git --git-dir=.git log -1", true},
      {"git --git-dir .git status", true},
      {"git -C sub --git-dir=../.git status", true},
      {"git --git-dir=/tmp/x log", false},
      {"git --git-dir ../x/.git log", false},
      {"git --work-tree=~/x status", false},
      {"git --exec-path=/tmp log", false},
      {"git --namespace=x log", false},
      {"docker ps --context=remote", false},
      {"docker ps -H ssh://x", false},
  });
}

// A line that connects is not read-only: bash's own network names, and sub-commands whose work
// is the network (they reach a registry or a cluster that the project's own configuration may
// name, with the user's credentials).
TEST(ReadOnlyClassifierTest, NetworkIsNotReadOnly) {
  expectAll({
      // bash itself connects for these names.
      {"cat < /dev/tcp/127.0.0.1/80", false},
      {"wc -c </dev/udp/127.0.0.1/53", false},
      {"cat < /dev//tcp/127.0.0.1/80", false},
      {"cat < notes.md", true},
      {"npm view left-pad", false},
      {"npm info left-pad versions", false},
      {"npm outdated", false},
      {"npm audit", false},
      {"npm audit --json", false},
      {"npm ls", false},  // npm first asks its registry whether it is up to date
      {"npm list --depth=0", false},
      {"cargo search serde", false},
      {"kubectl get pods", false},
      {"kubectl describe pod web", false},
      {"kubectl logs web", false},
      {"kubectl explain pods", false},
      {"kubectl api-resources", false},
      {"kubectl api-versions", false},
      {"go list -m -versions golang.org/x/text", false},
      {"go list -m -u all", false},
      {"go list -u -m -json all", false},
      {"go list -m --versions x", false},
      {"go list -m -retracted example.com/m", false},
      {"go list -m -reuse=old.json all", false},
      {"go list -m golang.org/x/text@latest", false},
      {"go list example.com/m/pkg@v1.2.3", false},
      {"go list ./...", true},
      {"go list -m", true},
      {"go list -f '{{.Dir}}' ./...", true},
      {"go version", true},
      {"go env GOPATH", true},
      {"go doc fmt.Println", true},
      {"docker ps", false},
      {"docker images", false},
  });
}

// A line allowed unasked runs without network, daemon sockets or the machine's processes: the
// reading commands of programs that need them ask instead of failing or answering wrongly.
TEST(ReadOnlyClassifierTest, ProgramsThatNeedWhatAnUnaskedLineLacks) {
  expectAll({
      {"docker ps", false},
      {"docker images", false},
      {"docker inspect web", false},
      {"docker logs web", false},
      {"docker stats --no-stream", false},
      {"docker info", false},
      {"docker version", false},
      {"ps", false},
      {"ps aux", false},
      {"top -b -n 1", false},
      {"htop", false},
      // go's reading commands keep their caches in the sandbox's own /tmp.
      {"go version", true},
      {"go env GOOS", true},
      {"go list ./...", true},
      {"go vet ./...", true},
      {"go doc fmt", true},
  });
}

// Only output redirection of print and printf, pipes, system() and "@" forms make an awk
// program unsafe; comparisons in patterns and text in strings and regular expressions do not.
TEST(ReadOnlyClassifierTest, AwkPrograms) {
  expectAll({
      {"awk '$2 >= 10 {print $1}' scores.txt", true},
      {"awk '$2 > 10 {print $1}' scores.txt", true},
      {"awk 'NR > 1 && $3 > $2' f", true},
      {"awk '{ if ($1 > max) max = $1 } END { print max }' f", true},
      {"awk '{print ($1 > 2)}' f", true},
      {"awk '/a|b/ {print}' f", true},
      {"awk '{print \"a > b | c system()\"}' f", true},
      {"awk '$1 ~ /x>y/' f", true},
      {"awk '{ x = $1 / 2; print x }' f", true},
      {"awk '{ getline line < \"other\"; print line }' f", true},
      {"awk '# print > \"x\"\n{print}' f", true},
      {"awk '{print > \"out\"}' f", false},
      {"awk '{print $1 >> \"out\"}' f", false},
      {"awk '{printf \"%s\", $1 > \"out\"}' f", false},
      {"awk '{print($1) > \"out\"}' f", false},
      {"awk '{ if ($1 > 2) print $1 > \"out\" }' f", false},
      {"awk '{print $1,\n $2 > \"out\"}' f", false},
      {"awk '{print | \"sh\"}' f", false},
      {"awk '{\"date\" | getline d}' f", false},
      {"awk '{\"date\" |& getline d}' f", false},
      {"awk 'BEGIN{system(\"id\")}'", false},
      {"awk 'BEGIN { system (\"id\") }'", false},
      {"awk '{@f(\"id\")}' f", false},
      {"awk '{print \"unterminated}' f", false},
  });
}

// bash evaluates the subscript of an array element named as a variable as arithmetic, and
// arithmetic expands "$(...)", "`...`" and "${...}" first, even when the name was quoted.
TEST(ReadOnlyClassifierTest, VariableNamesWithSubscripts) {
  expectAll({
      {"test -v 'a[$(id)]'", false},
      {"test -v \"a[\\$(id)]\"", false},
      {"test -v 'a[`id`]'", false},
      {"test -v 'a[${x:=$(id)}]'", false},
      {"test -v 'a[ $( id ) ]'", false},
      {"test ! -v 'a[$(id)]'", false},
      {"test x -a -v 'a[$(id)]'", false},
      {"[ -v 'a[$(id)]' ]", false},
      {"[ -v \"a[\\$(id)]\" -o 1 ]", false},
      {"printf -v 'a[$(id)]' x", false},
      {"printf -v'a[$(id)]' x", false},
      {"printf -v x -v 'a[$(id)]' y", false},
      {"test -v HOME", true},
      {"test -v 'a[1]'", true},
      {"test -v 'a[@]'", true},
      // A name in the subscript is evaluated, and so is what it holds ("b[$(cmd)]").
      {"test -v 'a[x]'", false},
      {"[ -v 'a[ i + 1 ]' ]", false},
      {"[[ -v a[x] ]]", false},
      {"printf -v 'a[x]' y", false},
      {"test -f 'chapter[1-3].md'", true},  // a file name, not a variable's
      {"printf -v x '%d' 3", true},
      {"printf '%s\\n' 'a[$(id)]'", true},  // only printed
      {"printf -- -v 'a[$(id)]'", true},    // "-v" is the format here
      {"echo 'a[$(id)]'", true},
      // The other places bash reads a variable name or evaluates arithmetic are not read-only.
      {"[[ -v 'a[$(id)]' ]]", false},
      {"[[ -v a[$(id)] ]]", false},
      {"read 'a[$(id)]'", false},
      {"declare 'a[$(id)]=1'", false},
      {"local 'a[$(id)]'", false},
      {"export 'a[$(id)]=1'", false},
      {"typeset 'a[$(id)]'", false},
      {"readonly 'a[$(id)]'", false},
      {"unset 'a[$(id)]'", false},
      {"let 'a[$(id)]'", false},
      {"(( a[$(id)] ))", false},
      {"mapfile -t 'a[$(id)]'", false},
      {"readarray 'a[$(id)]'", false},
      {"wait -p 'a[$(id)]'", false},
      {"getopts x 'a[$(id)]'", false},
      {"echo $(( a['$(id)'] ))", false},
      {"echo $(( x ))", false},
      {"echo $[ a[$(id)] ]", false},
      {"echo $[x]", false},  // x from the environment may hold "a[$(cmd)]"
      {"echo ${a['$(id)']}", false},
  });
}

// awk: every program given with -e or --source is read; programs from files and extensions are
// not; "/" after "case", after the condition of if, while, for and switch opens a regular
// expression, and after getline it divides, as gawk reads them; gawk's "/inet" files connect.
TEST(ReadOnlyClassifierTest, AwkProgramsAsGawkReadsThem) {
  expectAll({
      {"awk -e 'BEGIN{print}' -e 'BEGIN{system(\"id\")}'", false},
      {"awk --source='BEGIN{print}' --source 'BEGIN{system(\"id\")}'", false},
      {"awk --source 'BEGIN{system(\"id\")}'", false},
      {"awk -e 'BEGIN{print 1}' notes.md", true},
      {"awk --source 'BEGIN{print 1}'", true},
      {"awk -f prog.awk notes.md", false},
      {"awk --file=prog.awk notes.md", false},
      {"awk -i lib.awk 'BEGIN{}'", false},
      {"awk --include lib.awk 'BEGIN{}'", false},
      {"awk -l ext 'BEGIN{}'", false},
      {"awk --load=ext 'BEGIN{}'", false},
      {"awk 'BEGIN { switch (1) { case /\"/: system(\"id\"); case /\"/: break } }'", false},
      {"awk 'BEGIN { if (1) /\"/; system(\"id\"); x = /\"/ }'", false},
      {"awk 'BEGIN { while (0) /\"/; system(\"id\"); x = /\"/ }'", false},
      {"awk 'BEGIN { for (;;) /\"/; system(\"id\"); x = /\"/ }'", false},
      {"awk 'BEGIN { getline / 1; system(\"id\"); x = 2 / 3 }'", false},
      {"awk '{ print (a + b) / 2 }' notes.md", true},
      {"awk '{ x = length($0) / 2; if (x > 3) print x }' notes.md", true},
      {"awk '{ switch ($1) { case /a/: print; break } }' notes.md", true},
      {"awk '{ if ($1 ~ /x/) n++ } END { print n / 2 }' notes.md", true},
      // A network connection, a file named by a changed ARGV, a file name built at run time.
      {"awk 'BEGIN { getline l < \"/inet/tcp/0/localhost/80\" }'", false},
      {"awk 'BEGIN { print \"x\" |& \"/inet6/tcp/0/localhost/80\" }'", false},
      {"awk 'BEGIN { f = \"/inet4/udp/0/localhost/53\" }'", false},
      {"awk '{print}' /inet/tcp/0/localhost/80", false},
      {"awk --sandbox '{print}' /inet/tcp/0/localhost/80", false},
      {"awk 'BEGIN { ARGV[1] = \"/etc/passwd\"; ARGC = 2 } { print }'", false},
      {"awk 'BEGIN { f = \"/in\" \"et/tcp/0/h/80\"; getline l < f }'", false},
      {"awk 'BEGIN { getline l < (\"a\" \"b\") }'", false},
      {"awk 'BEGIN { getline l < \"a\" \"b\" }'", false},
      {"awk 'BEGIN { while ((getline l < \"notes.md\") > 0) print l }'", true},
      {"awk 'NR == 1 { getline x; print x }' notes.md", true},
      {"awk -v n=2 'NR == n' FS=, notes.md", true},
  });
}

// A process's environment holds the user's keys: reading it is never read-only, however the
// path is spelled.
TEST(ReadOnlyClassifierTest, ProcessEnvironment) {
  expectAll({
      {"cat /proc/self/environ", false},
      {"head /proc/thread-self/environ", false},
      {"cat /proc/1/environ", false},
      {"cat /proc/1/task/1/environ", false},
      {"cat /proc/self/task/../environ", false},
      {"cat /proc//self/./environ", false},
      {"cat /proc/$PPID/environ", false},
      {"cat /proc/$$/environ", false},
      {"cat /proc/*/environ", false},
      {"cat /proc/self/env*", false},
      {"cat /proc/self/e[n]viron", false},
      {"cd /proc/self && cat environ", false},
      {"cd /proc && cat self/environ", false},
      {"cat < /proc/self/environ", false},
      {"wc -c < /proc/self/environ", false},
      {"grep KEY /proc/self/environ", false},
      {"grep -r KEY /proc/self", false},
      {"rg KEY /proc/self/", false},
      {"tail -c 100 /proc/self/environ", false},
      {"less /proc/self/environ", false},
      {"sed -n p /proc/self/environ", false},
      {"sed '1r /proc/self/environ' notes.md", false},
      {"awk '{print}' /proc/self/environ", false},
      {"awk 'BEGIN { while ((getline l < \"/proc/self/environ\") > 0) print l }'", false},
      {"diff /proc/self/environ notes.md", false},
      {"grep -f /proc/self/environ notes.md", false},
      {"grep --file=/proc/self/environ notes.md", false},
      {"sort --files0-from=/proc/self/environ", false},
      {"date -f /proc/self/environ", false},
      {"file -m /proc/self/environ notes.md", false},
      {"git diff --no-index /proc/self/environ notes.md", false},
      {"test -r /proc/self/environ", false},
      {"ps e", false},
      {"ps auxe", false},
      {"ps axeww", false},
      {"ps -p 1 e", false},
      {"ps --forest e", false},
      {"ps -e e", false},
      {"ps aux", false},
      {"ps -ef", false},
      {"ps -eo pid,user", false},
      {"ps -o user,pid", false},
      {"ps o user,pid", false},
      {"ps --format user,pid", false},
      {"locate -d /proc/self/environ x", false},
      {"whereis -B /proc/self/environ -f x", false},
      {"locate notes", true},
      {"whereis ls", true},
      {"cat /proc/self/status", true},
      {"cat /proc/cpuinfo", true},
      {"ls /proc", true},
      {"grep -r TODO .", true},
      {"sed 'R notes.md' other.md", true},
      {"echo /proc/self/environ", true},  // only printed
  });
}

// Each option of each row, in every spelling its program accepts (attached, with "=", as the
// next word, grouped behind a flag, shortened), is read alike: one that names a file the program
// reads reads it, so a file outside the workspace is asked about however the option is written;
// one that writes or runs is refused.
class OptionSpellingsTest : public testsupport::TempDirTest {
 protected:
  // Each table of a row with the words that come before its options: the program, and for a
  // program with sub-commands its own options before the first sub-command or a sub-command
  // before that sub-command's options.
  struct Table {
    const internal::OptSpec* Opts;
    std::string Before, After;
  };
  static std::vector<Table> tables(const internal::ProgramRow& row) {
    std::string after = row.Name == "[" ? " ]" : row.Name == "[[" ? " ]]" : "";
    if (row.SubCommands.empty()) return {{&row.Opts, std::string(row.Name), after}};
    std::vector<Table> out = {{&row.Opts, std::string(row.Name), " " + std::string(row.SubCommands[0].Name)}};
    for (const auto& sub : row.SubCommands)
      out.push_back({&sub.Opts, std::string(row.Name) + " " + std::string(sub.Name), ""});
    return out;
  }
  static std::string line(const Table& t, const std::vector<std::string>& words) {
    std::string out = t.Before;
    for (const auto& w : words) out += " " + w;
    return out + t.After;
  }
  // The options of a table given by these letters and long names.
  static std::vector<std::string> names(std::string_view letters,
                                        const std::vector<std::string_view>& longs) {
    std::vector<std::string> out;
    for (char c : letters) out.emplace_back(1, c);
    for (auto l : longs) out.emplace_back(l);
    return out;
  }
};

TEST_F(OptionSpellingsTest, FileOptionsReadTheirFileInEverySpelling) {
  std::filesystem::create_directories(path("ws"));
  std::filesystem::create_directories(path("outside"));
  write("outside/notes.txt", "x");
  const std::string ws = std::filesystem::canonical(path("ws")).string();
  const std::string file = std::filesystem::canonical(path("outside")).string() + "/notes.txt";
  internal::ShellPlace place{ws, ws, [ws](const std::string& real) {
                               return real == ws || real.starts_with(ws + "/") ? std::string() : real;
                             }};
  size_t tried = 0;
  for (const auto& row : internal::ProgramRows()) {
    for (const auto& t : tables(row)) {
      const internal::OptSpec& s = *t.Opts;
      for (const auto& name : names(s.ShortPath, s.LongPath)) {
        const auto spellings = internal::Spellings(s, name, file);
        EXPECT_FALSE(spellings.empty()) << t.Before << " " << name;
        for (const auto& words : spellings) {
          const std::string l = line(t, words);
          SCOPED_TRACE(l);
          ++tried;
          const internal::Line parsed = internal::ParseLine(l, ws);
          const auto outside = internal::OutsideRead(parsed, place);
          EXPECT_TRUE(std::find(outside.begin(), outside.end(), file) != outside.end());
        }
      }
    }
  }
  EXPECT_GT(tried, 0u);
}

TEST_F(OptionSpellingsTest, DangerousOptionsAreRefusedInEverySpelling) {
  for (const auto& row : internal::ProgramRows()) {
    for (const auto& t : tables(row)) {
      const internal::OptSpec& s = *t.Opts;
      for (const auto& name : names(s.ShortDanger, s.LongDanger)) {
        for (const auto& words : internal::Spellings(s, name, "x")) {
          const std::string l = line(t, words);
          EXPECT_FALSE(IsReadOnlyCommand(l)) << l;
        }
      }
    }
  }
}

}  // namespace
}  // namespace penlark::permission
