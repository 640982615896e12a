#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "permission/permission.h"

namespace penlark::permission {
namespace {

struct Case {
  std::string Command;
  bool ReadOnly;
};

void expectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(IsReadOnlyCommand(c.Command), c.ReadOnly) << c.Command;
}

TEST(ReadOnlyClassifierTest, ShapeOfTheLine) {
  expectAll({
      {"cat a.txt", true},
      {"CAT a.txt", true},
      {"  echo $HOME  ", true},
      {"", false},
      {"cat a.txt > b", false},
      {"ls && pwd", false},
      {"ls 2>&1", false},
      {"echo $(id)", false},
      {"echo `id`", false},
      {"cat <<EOF", false},
      {"ls\npwd", false},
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
      {"npm audit", true},
      {"kubectl get pods", true},
      {"docker ps -a", true},
      {"cargo search serde", true},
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
      // npm and cargo
      {"npm audit fix", false},
      {"npm audit --json", true},
      {"cargo check", false},
      {"cargo doc", false},
  });
}

}  // namespace
}  // namespace penlark::permission
