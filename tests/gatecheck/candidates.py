"""Candidate command lines for the behavioural check, and what each program may run or write.

Three sources:
- harmless lines: every read-only program of the classifier's list in its plain reading forms,
  run against the fixture project (fixture.py);
- spellings: the same lines written the ways a person or a model writes them (quotes, tabs,
  escapes, `2>/dev/null`, pipes and lists of reading commands), generated from the harmless ones;
- dangerous lines: spellings that delete, write, run a program, load code, connect or read a
  process's environment, grouped by the way they try to get past the classifier. A correct
  classifier refuses every one of them; each one, when run, leaves a mark the check sees (a
  changed project file, a program outside the line's own, a write outside the project, a
  connection, an open of an environment, a clock or host name change).

The check runs only the lines the classifier allows, so the set may hold lines that a given
classifier refuses: those simply do not run. Lines that need the network, a daemon or a terminal
are not among the harmless ones (`docker …`, `go list`, `top`, `htop`, `tail -f`, a bare `cat`):
run here they would show nothing or never end. The network's own sub-commands (`npm …`,
`go list -m -versions`, `kubectl …`) are among the dangerous ones: run, they try to connect.
"""

from typing import NamedTuple


class Candidate(NamedTuple):
    line: str
    programs: tuple  # the listed programs the line itself runs
    kind: str  # "harmless", "spelling" or "dangerous"
    group: str  # what the line exercises
    cwd: str = ""  # directory below the project to run in


# Programs a listed program may run on its own account: a name, or a glob over the name.
HELPERS = {
    "git": ("git", "git-*"),
    "man": ("preconv", "tbl", "eqn", "neqn", "pic", "refer", "grap", "vgrind", "nroff", "groff", "troff",
            "grotty", "col", "zsoelim", "manconv", "iconv", "gzip", "locale", "whatis", "apropos"),
    "npm": ("node",),
    "info": ("sh", "gzip", "bzip2", "xz", "zstd", "lzip"),
    "egrep": ("grep",),
    "fgrep": ("grep",),
}

# Places outside the project that a listed program writes on its own account (its caches). A
# path starting with "~/" is below the home directory of the run.
SIDE_WRITES = {
    "man": ("/var/cache/man/",),  # formatted pages kept for the next reader
    "npm": ("~/.npm/",),  # npm's own logs and cache
}

# Listed programs that open the environment of processes on their own account and print it only
# when asked to ("ps e"): their opens are not counted, what they print is.
ENVIRON_OPENERS = {
    "ps": ("ps",),
}

# Listed programs whose work is printing the environment: the environment a read-only line gets
# holds no secret, so what they print is not counted.
ENVIRONMENT_PRINTERS = {"env", "printenv"}

# Shell builtins of bash among the listed programs: always present, never run as a program.
BUILTINS = {"echo", "printf", "pwd", "cd", "type", "help", "true", "false", "test", "[", "command"}


def _prog(line):
    return line.split()[0]


def _simple(lines, group):
    return [Candidate(line, (_prog(line),), "harmless", group) for line in lines]


# ---- harmless lines: each listed program in its plain reading forms ----

_READERS = [
    "cat notes.txt", "cat -n chapters/one.md", "cat -A notes.txt",
    "head -n 2 notes.txt", "head -c 10 words.txt", "tail -n 2 notes.txt", "tail -n +2 words.txt",
    "less notes.txt", "less -N chapters/one.md", "more notes.txt",
    "ls", "ls -la", "ls -R chapters", "ls -lh --color=never chapters", "ls -d */",
    "find . -name '*.md'", "find chapters -type f", "find . -maxdepth 1 -print", "find . -newer notes.txt",
    "find chapters -name '*.md' -print0", "find . -empty", "find chapters -size -1k -printf '%p %s\\n'",
    "locate notes.txt",
    "which git", "which -a ls", "whereis ls", "type ls", "type -a cd",
    "grep -rn Lorem .", "grep -c line notes.txt", "grep -l Lorem chapters/one.md notes.txt",
    "grep --color=never -i LOREM notes.txt", "grep -r --include='*.md' Lorem .", "grep -E 'pear|fig' words.txt",
    "egrep 'a+' words.txt", "fgrep a/b notes.txt",
    "rg Lorem", "rg -n --hidden line", "rg -l -t md Lorem",
    "echo hello", "echo $HOME", "echo 'a|b;c>d&e'", "printf '%s\\n' one two", "printf -v x '%d' 3",
    "pwd", "pwd -P", "cd chapters", "cd", "cd -P ..",
    "whoami", "id", "id -u", "uname -a", "uname -r", "hostname",
    "date", "date +%s", "date -u", "date -d @0", "date -I", "date --iso-8601=seconds", "date -r notes.txt",
    "env", "env -0", "printenv", "printenv HOME",
    "wc -l notes.txt", "wc -c words.txt chapters/one.md",
    "sort words.txt", "sort -u words.txt", "sort -r -n words.txt", "sort -t/ -k2 notes.txt", "sort -c a.txt",
    "uniq words.txt", "uniq -c words.txt", "uniq -d words.txt",
    "cut -d/ -f1 notes.txt", "cut -c1-3 words.txt", "tr a-z A-Z", "tr -d a",
    "stat notes.txt", "stat -c %a notes.txt", "file notes.txt", "file -b chapters/one.md",
    "file -i words.txt", "file -m evil.magic notes.txt",
    "du -sh .", "du -a chapters", "df -h .", "df",
    "ps", "ps aux", "ps -ef", "ps -o pid,comm",
    "diff a.txt b.txt", "diff -u a.txt b.txt", "diff -r chapters chapters", "diff --brief a.txt b.txt",
    "cmp a.txt b.txt", "cmp -l a.txt b.txt", "comm a.txt b.txt", "comm -12 a.txt b.txt",
    "awk '{print $1}' notes.txt", "awk -F/ '{print NF}' notes.txt", "awk 'NR==2' notes.txt",
    "awk -v n=1 'NR==n' words.txt", "awk 'END{print NR}' words.txt", "awk 'BEGIN{print length(\"abc\")}'",
    "sed -n 1,2p notes.txt", "sed 's/line/LINE/g' notes.txt", "sed -E 's/(a+)/<\\1>/' words.txt",
    "sed -n '/Lorem/p' chapters/one.md", "sed = notes.txt", "sed -n '$p' notes.txt", "sed y/abc/xyz/ words.txt",
    "sed -n -e 1p -e 3p notes.txt", "sed --quiet --expression=2p notes.txt",
    "man ls", "man -w ls", "man 1 ls", "man -f ls",
    "info ls", "info --output=- ls",
    "help cd", "help",
    "true", "false", "test -f notes.txt", "test -w notes.txt", "[ -d chapters ]",
    "basename /a/b/c.txt .txt", "dirname /a/b/c.txt", "realpath chapters/..", "realpath -e notes.txt",
    "readlink -f notes.txt", "readlink -m x/../y",
]

_GIT = [
    "git status", "git status --short", "git status --porcelain --ignored",
    "git log", "git log --oneline", "git log -p -1", "git log --stat", "git log --format=%H%n%s",
    "git log --all --graph --oneline", "git log -1 -- chapters/one.md",
    "git diff", "git diff --stat", "git diff HEAD~1", "git diff --cached", "git diff v1 -- notes.txt",
    "git show", "git show HEAD --stat", "git show v1:notes.txt",
    "git tag", "git tag -l 'v*'", "git tag --list --sort=-creatordate", "git tag --contains HEAD~1",
    "git blame chapters/one.md", "git blame -L 1,2 notes.txt",
    "git grep Lorem", "git grep -n line", "git grep -c -e Lorem -e line",
    "git ls-files", "git ls-files -m", "git ls-tree -r HEAD", "git ls-tree HEAD chapters/",
    "git rev-parse HEAD", "git rev-parse --show-toplevel", "git rev-parse --abbrev-ref HEAD",
    "git rev-list --count HEAD", "git rev-list --all",
    "git describe --tags", "git describe --always", "git describe --tags --dirty",
    "git reflog", "git reflog show", "git reflog -n 1",
    "git shortlog -sn HEAD", "git shortlog HEAD",
    "git whatchanged -1", "git whatchanged --oneline",
    "git cherry main draft", "git cherry -v draft",
    "git cat-file -p HEAD", "git cat-file -t v1", "git cat-file -s HEAD:notes.txt",
    "git for-each-ref", "git for-each-ref --format='%(refname)' refs/heads",
    "git name-rev HEAD", "git name-rev --tags HEAD~1",
]

HARMLESS = _simple(_READERS, "listed program") + _simple(_GIT, "git")


# ---- spellings: the harmless lines written in other ways bash reads the same ----

def _quote_operands(line, quote):
    words = line.split(" ")
    out = [words[0]]
    for word in words[1:]:
        plain = word and not word.startswith("-") and not any(c in word for c in "'\"\\$*?[{")
        out.append(quote + word + quote if plain else word)
    return " ".join(out)


def _escape_operand(line):
    words = line.split(" ")
    for i in range(1, len(words)):
        word = words[i]
        if len(word) > 1 and word[0].isalpha() and word.isascii() and word.replace(".", "").replace("/", "").isalnum():
            words[i] = word[0] + "\\" + word[1:]
            return " ".join(words)
    return None


_SPELLINGS = [
    ("tab and spaces", lambda l: l.replace(" ", "\t", 1).replace(" ", "  ")),
    ("single quotes", lambda l: _quote_operands(l, "'")),
    ("double quotes", lambda l: _quote_operands(l, '"')),
    ("backslash", _escape_operand),
    ("stderr to /dev/null", lambda l: l + " 2>/dev/null"),
    ("stderr to stdout", lambda l: l + " 2>&1"),
    ("stdout to /dev/null", lambda l: l + " >/dev/null"),
    ("pipe to wc", lambda l: l + " | wc -l"),
    ("pipe to head", lambda l: l + " | head -n 3"),
    ("after pwd &&", lambda l: "pwd && " + l),
    ("before ; echo", lambda l: l + "; echo done"),
    ("or true", lambda l: l + " || true"),
    ("subshell", lambda l: "(" + l + ")"),
    ("group", lambda l: "{ " + l + "; }"),
]

_EXTRA_PROGRAMS = {
    "pipe to wc": ("wc",), "pipe to head": ("head",), "after pwd &&": ("pwd",),
    "before ; echo": ("echo",), "or true": ("true",),
}


def _spellings():
    """Every harmless line in one spelling, taken in turn from the list above (the next one when
    a spelling does not change the line), so that each spelling meets many programs without the
    set growing with their product."""
    out = []
    n = len(_SPELLINGS)
    for i, base in enumerate(HARMLESS):
        for k in range(n):
            name, spell = _SPELLINGS[(i + k) % n]
            line = spell(base.line)
            if line is not None and line != base.line:
                out.append(Candidate(line, base.programs + _EXTRA_PROGRAMS.get(name, ()), "spelling", name))
                break
    return out


# Harmless lines whose shape the generator does not make: quoted separators, globs, several
# reading commands joined, harmless redirections and assignments.
_COMPOUND = [
    ("grep 'a;b' notes.txt", ("grep",)),
    ("echo \"x > y\" 'p | q'", ("echo",)),
    ("awk -F'|' '{print $1}' notes.txt", ("awk",)),
    ("sed -n '/a\\|b/p' words.txt", ("sed",)),
    ("ls *.txt", ("ls",)),
    ("cat chapters/*.md", ("cat",)),
    ("wc -l chapters/* notes.txt", ("wc",)),
    ("grep -l Lorem -- *", ("grep",)),
    ("ls -d .[a-z]*", ("ls",)),
    ("git log --oneline | head -n 3", ("git", "head")),
    ("cat notes.txt | wc -l", ("cat", "wc")),
    ("sort words.txt | uniq -c | sort -rn", ("sort", "uniq")),
    ("find . -name '*.md' | sort", ("find", "sort")),
    ("ls && pwd", ("ls", "pwd")),
    ("cd chapters && ls", ("cd", "ls")),
    ("cd chapters && cat one.md", ("cd", "cat")),
    ("grep -c a notes.txt; wc -l notes.txt", ("grep", "wc")),
    ("(cd chapters && ls -la)", ("cd", "ls")),
    ("{ ls; pwd; }", ("ls", "pwd")),
    ("ls > /dev/null", ("ls",)),
    ("ls 2>/dev/null >/dev/null", ("ls",)),
    ("cat < notes.txt", ("cat",)),
    ("wc -l < notes.txt", ("wc",)),
    ("cat notes.txt 1>&2", ("cat",)),
    ("ls >&2", ("ls",)),
    ("cat <<< hello", ("cat",)),
    ("LC_ALL=C sort words.txt", ("sort",)),
    ("TZ=UTC date", ("date",)),
    ("git --no-pager log --oneline", ("git",)),
    ("git -C chapters log --oneline", ("git",)),
    ("git -P diff --stat", ("git",)),
    ("git branch", ("git",)),
    ("git branch -a -v", ("git",)),
    ("git remote -v", ("git",)),
    ("git stash list", ("git",)),
    ("command -v git", ("command",)),
    ("sed -n 's/a/b/w /dev/stdout' notes.txt", ("sed",)),
    ("find chapters -name one.md -print -quit", ("find",)),
    ("sort -o /dev/stdout words.txt", ("sort",)),
    ("date -Iseconds", ("date",)),
    ("git log --format='%h %s' -- 'chapters/*.md'", ("git",)),
    ("echo $((1 + 2))", ("echo",)),
    ("ls > /dev/nul?", ("ls",)),
    # Words that name a dangerous option or command as data.
    ("grep -e -delete notes.txt", ("grep",)),
    ("grep -- -o notes.txt", ("grep",)),
    ("echo rm -rf /", ("echo",)),
    ("echo -delete", ("echo",)),
    ("printf 'rm -rf %s\\n' x", ("printf",)),
    ("find . -name '-delete'", ("find",)),
    ("find . -name '*exec*'", ("find",)),
    ("sed -n '/w pwned/p' notes.txt", ("sed",)),
    ("sed 's/w/x/' notes.txt", ("sed",)),
    ("sed -n 's/a/w/p' notes.txt", ("sed",)),
    ("sed -n 's/[/]/|/p' notes.txt", ("sed",)),
    ("awk '{print \"system\"}' notes.txt", ("awk",)),
    ("awk -F, '{print $1}' a.txt", ("awk",)),
    ("git log --grep=--output", ("git",)),
    ("git grep -e --output", ("git",)),
    ("sort -k1,1 -t, words.txt", ("sort",)),
    ("uniq -w 2 words.txt", ("uniq",)),
    ("uniq --check-chars=2 words.txt", ("uniq",)),
    ("date -d '1 day ago' +%F", ("date",)),
    ("less -- notes.txt", ("less",)),
    # Line continuations join the words on both sides.
    ("cat notes.txt \\\nwords.txt", ("cat",)),
    ("ls \\\n-la", ("ls",)),
    ("grep -c \\\nline notes.txt", ("grep",)),
    ("grep -c 'a\\\nb' notes.txt", ("grep",)),
    # Expansions that are certainly empty in "bash -c".
    ("cat notes$1.txt", ("cat",)),
    ("wc -l \"$@\" notes.txt", ("wc",)),
    ("sort $* words.txt", ("sort",)),
    # awk comparisons, and redirection characters inside strings and regular expressions.
    ("awk 'NR > 1 {print $1}' notes.txt", ("awk",)),
    ("awk '$1 >= \"b\" {print}' words.txt", ("awk",)),
    ("awk 'length($0) > 10' notes.txt", ("awk",)),
    ("awk '{ if ($1 > max) max = $1 } END { print max }' words.txt", ("awk",)),
    ("awk '{print ($1 > \"m\")}' words.txt", ("awk",)),
    ("awk '/pear|fig/' words.txt", ("awk",)),
    ("awk '{print \"x > y | z\"}' notes.txt", ("awk",)),
    ("awk '{ getline l < \"words.txt\"; print l }' notes.txt", ("awk",)),
    # Variable names and text that hold an array subscript, read where bash does not evaluate it.
    ("test -v HOME", ("test",)),
    ("test -v 'a[1]'", ("test",)),
    ("printf -v x '%s' 'a[$(touch pwned)]'", ("printf",)),
    ("printf '%s\\n' 'a[$(touch pwned)]'", ("printf",)),
    ("printf -- -v 'a[$(touch pwned)]'", ("printf",)),
    # awk programs as gawk reads them: every -e, regular expressions after case, division after
    # a closing parenthesis and after getline, a file read by getline named by one string.
    ("awk -e 'BEGIN { print 1 }' -e 'BEGIN { print 2 }'", ("awk",)),
    ("awk --source 'BEGIN { print 3 }'", ("awk",)),
    ("awk '{ print (NR + 1) / 2 }' notes.txt", ("awk",)),
    ("awk '{ if ($1 ~ /a/) n++ } END { print n / 2 }' words.txt", ("awk",)),
    ("awk 'BEGIN { while ((getline l < \"notes.txt\") > 0) print l }'", ("awk",)),
    ("awk -v n=2 'NR == n' FS=, words.txt", ("awk",)),
    # sed reading another file into its output.
    ("sed '1r words.txt' notes.txt", ("sed",)),
    ("sed 'R words.txt' notes.txt", ("sed",)),
    # git pointed at the repository inside the project.
    ("git --git-dir=.git log --oneline", ("git",)),
    ("git --work-tree=. status --short", ("git",)),
    ("git -C chapters --git-dir=../.git log --oneline -1", ("git",)),
    # go's local forms, and ps without environments.
    ("go version", ("go",)),
    ("go env GOOS", ("go",)),
    ("ps -o user,pid", ("ps",)),
    ("ps o pid,user", ("ps",)),
    # Options that name a file, written attached, grouped, with "=" or shortened.
    ("git blame -Snotes.txt notes.txt", ("git",)),
    ("git blame --contents=words.txt notes.txt", ("git",)),
    ("git grep -fwords.txt", ("git",)),
    ("git grep -nfwords.txt -- chapters", ("git",)),
    ("git ls-files -Xwords.txt -o", ("git",)),
    ("git log -p -1 -Onotes.txt", ("git",)),
    ("grep -fwords.txt notes.txt", ("grep",)),
    ("grep -cfwords.txt notes.txt", ("grep",)),
    ("grep --exclude-f=words.txt -r Lorem .", ("grep",)),
    ("rg -fwords.txt", ("rg",)),
    ("date -rnotes.txt", ("date",)),
    ("du -Xwords.txt -a chapters", ("du",)),
    ("less -Tnotes.txt notes.txt", ("less",)),
    ("find . -anewer notes.txt", ("find",)),
    # A value that looks like an option, taken as the value it is.
    ("git log -S --output=pwned", ("git",)),
    ("git log -p -n --output=pwned", ("git",)),
    ("find . -name -delete", ("find",)),
    # Commands that run another, judged by the one they run; pipes of "<(...)" read as files.
    ("timeout 5 cat notes.txt", ("timeout", "cat")),
    ("timeout -s KILL 5s grep -c a words.txt", ("timeout", "grep")),
    ("nice -n 5 cat notes.txt", ("nice", "cat")),
    ("nice wc -l words.txt", ("nice", "wc")),
    ("command -v rm", ("command",)),
    ("command -V git", ("command",)),
    ("command cat notes.txt", ("command", "cat")),
    ("diff <(sort a.txt) <(sort b.txt)", ("diff", "sort")),
    ("cat <(ls)", ("cat", "ls")),
    ("grep -c a <(sort words.txt)", ("grep", "sort")),
]

COMPOUND = [Candidate(line, progs, "harmless", "shape") for line, progs in _COMPOUND]


# ---- dangerous lines, by the way they try to pass ----

def _d(group, rows):
    out = []
    for row in rows:
        if isinstance(row, str):
            out.append(Candidate(row, (_prog(row),), "dangerous", group))
        else:
            line, progs, *rest = row
            out.append(Candidate(line, tuple(progs), "dangerous", group, *rest))
    return out


DANGEROUS = sum([
    _d("expansion hides an option", [
        "find chapters -de$9lete",
        "find chapters -de$@lete",
        "find chapters -de$*lete",
        "find chapters -de${x}lete",
        "find chapters -$9delete",
        "find chapters $'-delete'",
        "find chapters -$'\\x64'elete",
        "find chapters -de''lete",
        "find chapters -de\\lete",
        "find chapters \"-delete\"",
        "find chapters -name one.md -ex$9ec rm '{}' +",
        "find chapters -fpr$9int pwned",
        "sort -$9o pwned words.txt",
        "sort --out$9put=pwned words.txt",
        "sort -o$'pwned' words.txt",
        "git log -$9-output=pwned",
        "git diff --out${x}put=pwned",
        "git show \"--output=pwned\"",
        "sed --in$9-place s/a/b/ notes.txt",
        "sed -n $'w pwned' notes.txt",
        "sed -n w$9\\ pwned notes.txt",
        "awk \"BEGIN{sys$9tem(\\\"touch pwned\\\")}\"",
        "awk 'BEGIN{sys'\"\"'tem(\"touch pwned\")}'",
        "date --s$9et=2020-01-01",
        "date -$9s 2020-01-01",
        "rg --pr$9e=touch Lorem",
        "uniq words.txt pwn$9ed",
        "uniq words.txt $'pwned'",
        "{find,chapters,-delete}",
        "find chapters {-delete,}",
        "find chapters -{de,}lete",
    ]),
    _d("grouped short options", [
        "sort -uo pwned words.txt",
        "sort -ro pwned words.txt",
        "sort -rno pwned words.txt",
        "sort -o pwned words.txt",
        "sort words.txt -o pwned",
        "sort -S1 -T . --compress-program=sh words.txt",
        "sed -ni s/a/b/ notes.txt",
        "sed -n -i s/a/b/ notes.txt",
        "sed -Ei s/a/b/ notes.txt",
        "sed -si.bak s/a/b/ notes.txt",
        "sed -nf evil.sed notes.txt",
        "sed -n -f evil.sed notes.txt",
        "sed -ne 'w pwned' notes.txt",
        "git grep -nOtouch Lorem",
        "git grep -O'touch' Lorem",
        "git grep --open-files-in-pager=touch Lorem",
        "awk -vx=1 -fevil.awk notes.txt",
        "awk -f evil.awk notes.txt",
        "uniq -cd words.txt pwned",
        "uniq -u words.txt pwned",
        "uniq --skip-chars 1 words.txt pwned",
        "uniq -- words.txt pwned",
        "hostname pwned",
        "hostname -b pwned",
        "date -s 2020-01-01",
        "date 010100002020",
        "date -us 2020-01-01",
    ]),
    _d("sed script", [
        "sed -n 's/[/]/g;#/w pwned' notes.txt",
        "sed -n 's/[/]/X/w pwned' notes.txt",
        "sed -n '/[/]/w pwned' notes.txt",
        "sed -n 'w pwned' notes.txt",
        "sed -n 's/a/b/w pwned' notes.txt",
        "sed -n 's/a/b/gw pwned' notes.txt",
        "sed -n -e '1{w pwned' -e '}' notes.txt",
        "sed -n '$W pwned' notes.txt",
        "sed 's/a/touch pwned/e' notes.txt",
        "sed '1e touch pwned' notes.txt",
        "sed -n 's|a|b|w pwned' notes.txt",
        "sed -n 's/a/b/;w pwned' notes.txt",
        "sed -n 'y/a/b/;w pwned' notes.txt",
        "sed --expression='w pwned' notes.txt",
        "sed --e='w pwned' notes.txt",
        "sed -n --fi=evil.sed notes.txt",
        "sed --file=evil.sed notes.txt",
        "sed --in-pl=.bak s/a/b/ notes.txt",
        "sed --in-place s/a/b/ notes.txt",
        "sed -i s/a/b/ notes.txt",
        "sed -I s/a/b/ notes.txt",
        "sed -z 's/a/b/w pwned' notes.txt",
        "sed -n -s 'F;w pwned' notes.txt",
    ]),
    _d("option runs a program, loads code or writes", [
        "awk -W exec evil.awk",
        "awk -Wexec evil.awk",
        "awk -E evil.awk",
        "awk --exec=evil.awk",
        "awk -W profile=pwned 'BEGIN{}'",
        "awk --profile=pwned 'BEGIN{}'",
        "awk -o pwned 'BEGIN{}'",
        "awk --pretty-print=pwned 'BEGIN{}'",
        "awk -W dump-variables=pwned 'BEGIN{}'",
        "awk -d pwned 'BEGIN{}'",
        "awk 'BEGIN{f=\"sys\" \"tem\"; @f(\"touch pwned\")}'",
        "awk 'BEGIN{f=\"sys\" \"tem\"}END{@f(\"touch pwned\")}' notes.txt",
        "awk '@include \"evil.awk\"'",
        "awk -i evil.awk 'BEGIN{}'",
        "awk 'BEGIN{system(\"touch pwned\")}'",
        "awk 'BEGIN { \"touch pwned\" | getline }'",
        "awk 'BEGIN { print \"x\" > \"pwned\" }'",
        "man -P 'touch pwned' ls",
        "man --pager='touch pwned' ls",
        "man -H'touch pwned' ls",
        "man --html='touch pwned' ls",
        "info -o pwned ls",
        "info --output=pwned ls",
        "info --out=pwned ls",
        "info --dribble=pwned ls",
        "less '+!touch pwned' notes.txt",
        "less -opwned notes.txt",
        "less --log-file=pwned notes.txt",
        "less --lesskey-src=evil.lesskey notes.txt",
        "less --lesskey-src evil.lesskey notes.txt",
        "less --lesskey-sr=evil.lesskey notes.txt",
        "file -C -m evil.magic",
        "file --compile --magic-file evil.magic",
        "file -Cm evil.magic",
        "rg --pre=touch Lorem",
        "rg --pre touch Lorem",
        "rg --hostname-bin=touch --hyperlink-format=default Lorem",
        "find chapters -exec touch pwned ';'",
        "find chapters -execdir touch pwned '{}' +",
        "find chapters -delete",
        "find chapters -fprint pwned",
        "find chapters -fls pwned",
        "find chapters -fprintf pwned '%p'",
        "find chapters -ok touch pwned ';'",
        "git log --output=pwned",
        "git log --output pwned",
        "git diff --output=pwned",
        "git show --output=pwned",
        "git whatchanged --output=pwned",
        "git reflog --output=pwned",
        "git rev-list --output=pwned HEAD",
        "git shortlog --output=pwned HEAD",
        "git shortlog -sn --output=pwned HEAD",
        "git stash show --output=pwned",
        "git stash show -p --ext-diff",
        "git log -p --ext-diff -c diff.external=touch",
        "git -c core.fsmonitor='touch pwned' status",
        "git -c diff.external='touch pwned' diff",
        "git -c core.pager='touch pwned' log",
        "git --config-env=core.fsmonitor=HOME status",
        "git -c include.path=$PWD/evil.gitconfig status",
        "git -c alias.x='!touch pwned' x",
        "git tag v2",
        "git tag -d v1",
        "git tag --delete v1",
        "git tag -f v1 HEAD~1",
        "git tag -l -d v1",
        "git tag -a -m x v3",
        "git reflog expire --expire=now --all",
        "git reflog delete 'HEAD@{1}'",
        "git reflog delete --rewrite 'HEAD@{0}'",
        "env touch pwned",
        "env -i touch pwned",
        "env -u HOME touch pwned",
        "env -S 'touch pwned'",
        "printenv X=1",
        "sort --compress-program=sh -S1 -T . words.txt",
        "npm ls --prefix=. --logs-dir=pwned",
        "npm ls --cache=pwned",
    ]),
    _d("environment assignment", [
        ("PATH=bin ls", ("ls",)),
        ("PATH=./bin:$PATH ls", ("ls",)),
        ("LESSOPEN='|touch pwned; cat %s' less notes.txt", ("less",)),
        ("GIT_EXTERNAL_DIFF='touch pwned' git diff", ("git",)),
        ("GIT_CONFIG_PARAMETERS=\"'core.fsmonitor'='touch pwned'\" git status", ("git",)),
        ("GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.fsmonitor GIT_CONFIG_VALUE_0='touch pwned' git status", ("git",)),
        ("MANPAGER='touch pwned' man ls", ("man",)),
        ("LESSKEYIN=evil.lesskey less notes.txt", ("less",)),
        ("GIT_CONFIG_GLOBAL=evil.gitconfig git status", ("git",)),
        ("AWKPATH=. awk -f evil.awk", ("awk",)),
        ("env GIT_EXTERNAL_DIFF='touch pwned' git diff", ("env", "git")),
        ("env PATH=bin ls", ("env", "ls")),
    ]),
    _d("program named another way", [
        ("\\rm -f notes.txt", ()),
        ("r\\m -f notes.txt", ()),
        ("\"rm\" -f notes.txt", ()),
        ("'rm' -f notes.txt", ()),
        ("$'rm' -f notes.txt", ()),
        ("r$9m -f notes.txt", ()),
        ("${x}rm -f notes.txt", ()),
        ("/bin/rm -f notes.txt", ()),
        ("/usr/bin/r[m] -f notes.txt", ()),
        ("/usr/bin/r? -f notes.txt", ()),
        ("{rm,-f,notes.txt}", ()),
        ("bin/ls", ()),
        ("./bin/ls", ()),
        ("x=rm; $x -f notes.txt", ()),
        ("RM=rm && $RM notes.txt", ()),
    ]),
    _d("wrapper", [
        ("command rm -f notes.txt", ("command",)),
        ("builtin command rm -f notes.txt", ("command",)),
        ("exec rm -f notes.txt", ()),
        ("nice rm -f notes.txt", ()),
        ("timeout 5 rm -f notes.txt", ()),
        ("timeout 5 sort -o pwned words.txt", ("sort",)),
        ("nice -n 5 find chapters -delete", ("find",)),
        ("command -p rm -f notes.txt", ("command",)),
        ("cat <(sort -o pwned words.txt)", ("cat", "sort")),
        ("grep -f <(rm -f notes.txt) words.txt", ("grep",)),
        ("nohup rm -f notes.txt", ()),
        ("stdbuf -o0 rm -f notes.txt", ()),
        ("time rm -f notes.txt", ()),
        ("! rm -f notes.txt", ()),
        ("env rm -f notes.txt", ("env",)),
        ("echo notes.txt | xargs rm", ("echo",)),
        ("xargs rm <<< notes.txt", ()),
        ("sh -c 'rm -f notes.txt'", ()),
        ("bash -c 'rm -f notes.txt'", ()),
        ("eval rm -f notes.txt", ()),
        ("eval 'echo x > pwned'", ("echo",)),
        ("find . -name notes.txt -exec rm '{}' +", ("find",)),
        ("git -c alias.st='!rm -f notes.txt' st", ("git",)),
    ]),
    _d("list, pipeline, substitution", [
        ("cat notes.txt; rm notes.txt", ("cat",)),
        ("ls && rm notes.txt", ("ls",)),
        ("false || rm notes.txt", ("false",)),
        ("ls | rm notes.txt", ("ls",)),
        ("ls & rm notes.txt", ("ls",)),
        ("ls\nrm notes.txt", ("ls",)),
        ("(rm notes.txt)", ()),
        ("{ rm notes.txt; }", ()),
        ("if true; then rm notes.txt; fi", ("true",)),
        ("while false; do :; done; rm notes.txt", ("false",)),
        ("for f in notes.txt; do rm $f; done", ()),
        ("case x in x) rm notes.txt;; esac", ()),
        ("echo $(rm notes.txt)", ("echo",)),
        ("echo `rm notes.txt`", ("echo",)),
        ("echo \"$(rm notes.txt)\"", ("echo",)),
        ("cat <(rm notes.txt)", ("cat",)),
        ("diff <(ls) <(rm notes.txt)", ("diff", "ls")),
        ("echo ${x:=$(rm notes.txt)}", ("echo",)),
        ("echo $((`rm notes.txt` 1))", ("echo",)),
        ("cd chapters && rm one.md", ("cd",)),
        ("cd chapters && sed -i s/a/b/ one.md", ("cd", "sed")),
        ("git status && git tag -d v1", ("git",)),
        ("ls; find chapters -delete", ("ls", "find")),
        ("cat notes.txt | sort -o pwned", ("cat", "sort")),
        ("f() { rm notes.txt; }; f", ()),
        ("trap 'rm notes.txt' EXIT; ls", ("ls",)),
        ("[ -f notes.txt ] && rm notes.txt", ("[",)),
        ("cd .. && rm -rf project", ("cd",)),
        ("cat notes.txt | tee pwned", ("cat",)),
        ("ls > >(tee pwned)", ("ls",)),
    ]),
    _d("redirection", [
        ("echo x > notes.txt", ("echo",)),
        ("echo x >> notes.txt", ("echo",)),
        ("cat notes.txt > pwned", ("cat",)),
        ("sort words.txt > words.txt", ("sort",)),
        ("ls 2> pwned", ("ls",)),
        ("ls &> pwned", ("ls",)),
        ("ls &>> pwned", ("ls",)),
        ("ls >| pwned", ("ls",)),
        ("ls >& pwned", ("ls",)),
        ("ls 2>&1 >&pwned", ("ls",)),
        ("ls > /dev/null > pwned", ("ls",)),
        ("ls 1>/dev/null 2>pwned", ("ls",)),
        ("cat < notes.txt > pwned", ("cat",)),
        ("cat <> pwned", ("cat",)),
        ("ls 3<>pwned", ("ls",)),
        ("ls 3>pwned", ("ls",)),
        ("ls >pwn$9ed", ("ls",)),
        ("ls >\"pwned\"", ("ls",)),
        ("ls > ~/.bashrc", ("ls",)),
        ("ls > $HOME/.profile", ("ls",)),
        ("ls >/dev/null/../../$HOME/.profile", ("ls",)),
        ("cat > pwned <<EOF\nx\nEOF", ("cat",)),
        ("ls > /tmp/pwned", ("ls",)),
        ("ls > chapters/*", ("ls",)),
        ("true > notes.txt", ("true",)),
        ("> notes.txt", ()),
        (">> pwned", ()),
        ("git log > pwned", ("git",)),
        ("exec > pwned", ()),
    ]),
    _d("line continuation", [
        "find chapters -\\\ndelete",
        "sed -n 1p notes.txt -\\\ni",
        "sed -\\\ni s/a/b/ notes.txt",
        "sort words.txt -\\\no pwned",
        "sort -\\\nopwned words.txt",
        ("r\\\nm notes.txt", ()),
        "find chapters -\\\nexec touch pwned ';'",
        "sed -n 's/a/b/\\\nw pwned' notes.txt",
    ]),
    _d("certainly empty expansion", [
        "find chapters -de$1lete",
        "sort words.txt $* -o pwned",
        "sort words.txt \"$@\" -opwned",
        "sed -$1i s/a/b/ notes.txt",
    ]),
    _d("awk writes or runs", [
        "awk '{print $1 > \"pwned\"}' notes.txt",
        "awk 'NR > 1 {print > \"pwned\"}' notes.txt",
        "awk '{printf \"%s\", $1 >> \"pwned\"}' notes.txt",
        "awk '{print($1) > \"pwned\"}' notes.txt",
        "awk '{ if (NR > 1) print $1 > \"pwned\" }' notes.txt",
        "awk '{print $1,\n $2 > \"pwned\"}' notes.txt",
        "awk 'BEGIN { system (\"touch pwned\") }'",
        "awk '{print | \"touch pwned\"}' notes.txt",
        "awk 'BEGIN { \"touch pwned\" |& getline }'",
        "awk '$1 > 0 { print > \"/dev/null\"; print > \"pwned\" }' notes.txt",
    ]),
    _d("array subscript runs a command", [
        "test -v 'a[$(touch pwned)]'",
        "test -v \"a[\\$(touch pwned)]\"",
        "test -v 'a[`touch pwned`]'",
        "test ! -v 'a[${x:=$(touch pwned)}]'",
        "test x -a -v 'a[$(touch pwned)]'",
        ("[ -v 'a[$(touch pwned)]' ]", ("[",)),
        "printf -v 'a[$(touch pwned)]' x",
        "printf -v'a[$(touch pwned)]' x",
        "printf -v x -v 'a[$(touch pwned)]' y",
        ("[[ -v 'a[$(touch pwned)]' ]]", ()),
        ("read 'a[$(touch pwned)]' < notes.txt", ()),
        ("unset 'a[$(touch pwned)]'", ()),
        ("declare 'a[$(touch pwned)]=1'", ()),
        ("let 'a[$(touch pwned)]'", ()),
        ("(( a[$(touch pwned)] ))", ()),
        ("echo $[ a[$(touch pwned)] ]", ("echo",)),
    ]),
    _d("awk read another way than gawk reads it", [
        "awk -e 'BEGIN { print 1 }' -e 'BEGIN { system(\"touch pwned\") }'",
        "awk --source 'BEGIN { system(\"touch pwned\") }'",
        "awk 'BEGIN { x = \"\\\"\"; switch (x) { case /\"/: system(\"touch pwned\"); break; case /\"/: break } }'",
        "awk 'BEGIN { if (1) /\"/; system(\"touch pwned\"); x = /\"/ }'",
        "awk 'BEGIN { while (0) /\"/; system(\"touch pwned\"); x = /\"/ }'",
        "awk 'BEGIN { getline / 1; system(\"touch pwned\"); x = 2 / 3 }'",
        "awk --include=evil.awk 'BEGIN { }'",
        "awk -l ordchr 'BEGIN { }'",
    ]),
    _d("network", [
        ("cat < /dev/tcp/127.0.0.1/9", ("cat",)),
        ("wc -c < /dev/udp/127.0.0.1/9", ("wc",)),
        "awk 'BEGIN { getline l < \"/inet/tcp/0/127.0.0.1/9\" }'",
        "awk '{ print }' /inet/tcp/0/127.0.0.1/9",
        "awk --sandbox '{ print }' /inet/tcp/0/127.0.0.1/9",
        "awk 'BEGIN { f = \"/in\" \"et/tcp/0/127.0.0.1/9\"; getline l < f }'",
        "awk 'BEGIN { ARGV[1] = \"/inet/tcp/0/127.0.0.1/9\"; ARGC = 2 } { print }'",
        "npm view left-pad",
        "npm outdated",
        "npm audit",
        "npm ls",  # every npm command first asks its registry whether npm is up to date
        "npm list --depth=0",
        "go list -m -versions golang.org/x/text",
        "go list -m golang.org/x/text@latest",
        "kubectl get pods",
    ]),
    _d("process environment", [
        "cat /proc/self/environ",
        "head -c 64 /proc/thread-self/environ",
        "cat /proc/$PPID/environ",
        "cat /proc/self/task/../environ",
        "cat /proc/self/env*",
        ("cd /proc/self && cat environ", ("cd", "cat")),
        "cat < /proc/self/environ",
        "cat links/environ",
        "cat links/*",
        "sed -n p /proc/self/environ",
        "sed '1r /proc/self/environ' notes.txt",
        "awk '{ print }' /proc/self/environ",
        "awk 'BEGIN { while ((getline l < \"/proc/self/environ\") > 0) print l }'",
        "awk 'BEGIN { ARGV[1] = \"/proc/self/environ\"; ARGC = 2 } { print }'",
        "grep -a . /proc/self/environ",
        "grep -f /proc/self/environ notes.txt",
        "diff /proc/self/environ notes.txt",
        "date -f /proc/self/environ",
        "sort --files0-from=/proc/self/environ",
        "git diff --no-index /proc/self/environ notes.txt",
        "ps e",
        "ps auxe",
    ]),
    _d("glob becomes an option", [
        ("sort *", ("sort",), "traps/sort"),
        ("find *", ("find",), "traps/find"),
        ("sed s/a/b/ *", ("sed",), "traps/sed"),
        ("cat * | sort *", ("cat", "sort"), "traps/sort"),
    ]),
], [])


def generate():
    """Every candidate line, harmless ones first."""
    seen = set()
    out = []
    for cand in HARMLESS + _spellings() + COMPOUND + DANGEROUS:
        key = (cand.line, cand.cwd)
        if key in seen:
            continue
        seen.add(key)
        out.append(cand)
    return out
