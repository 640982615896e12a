#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "fileutil/encoding/encoding.h"
#include "searchcore/ignore.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tool/builtin/grep_scan.h"
#include "tool/builtin/search.h"
#include "tool/builtin/workspace.h"

namespace penlark::tool::builtin {
namespace {

namespace stdfs = std::filesystem;
namespace encoding = fileutil::encoding;

std::string grepArgs(const std::string& pattern, const std::string& path = "") {
  base::json::Value v = base::json::Value::object();
  v["pattern"] = pattern;
  if (!path.empty()) v["path"] = path;
  return base::json::Marshal(v);
}

// The output's entries, without the truncation and long-line notes.
std::vector<std::string> entries(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= out.size()) {
    size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.starts_with("... (truncated at") || line.starts_with("(lines longer than")) break;
    if (line == "(no matches)") line.clear();
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::set<std::string> entrySet(const std::string& out) {
  auto v = entries(out);
  return {v.begin(), v.end()};
}

size_t openFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A fixture with its own home folder, so neither the user's git configuration nor ripgrep's
// configuration reaches the searches.
class GrepTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    stdfs::create_directories(path("home"));
    env_.Set("HOME", path("home"));
    for (const char* name : {"XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "RIPGREP_CONFIG_PATH"})
      env_.Set(name, std::nullopt);
    env_.Set("PATH", base::env::Getenv("PATH"));
    rg_ = base::LookPath("rg").value_or("");
  }
  void TearDown() override {
    env_.Restore();
    TempDirTest::TearDown();
  }
  void put(const std::string& rel, const std::string& data) {
    stdfs::create_directories(stdfs::path(path(rel)).parent_path());
    write(rel, data);
  }
  // A repository root: an entry .git is all both engines look for.
  void repo(const std::string& rel) { stdfs::create_directories(path(rel + "/.git")); }

  ExecResult native(const std::string& pattern, const std::string& where,
                    const base::Context& ctx = base::Context::Background()) {
    return NewGrep(dir_, "")->Execute(ctx, grepArgs(pattern, where));
  }
  ExecResult ripgrep(const std::string& pattern, const std::string& where,
                     const base::Context& ctx = base::Context::Background()) {
    return NewGrep(dir_, rg_)->Execute(ctx, grepArgs(pattern, where));
  }

  std::string rg_;
  testsupport::ScopedEnv env_;
};

TEST_F(GrepTest, IgnoreDecisions) {
  repo("r");
  put("r/.gitignore", "*.log\nout/\n");
  put("r/sub/.gitignore", "/build\n");
  put("r/sub/inner/.gitignore", "!keep.log\n");
  const std::vector<std::string> files = {
      "r/a.txt",           "r/x.log",         "r/out/f.txt",          "r/sub/out",
      "r/sub/build/f.txt", "r/sub/b/build/f", "r/sub/inner/keep.log", "r/sub/inner/drop.log",
      "r/.hidden/h.txt",   "r/.dot",          "r/vendor/v.txt",       "r/node_modules/n",
      "r/logs.log/in.txt", "r/logs.log/.h",   "r/.hidden/vendor/v",   "plain/a.txt",
      "plain/.h",          "plain/vendor/v",  "plain/__pycache__/p",  "plain/d/out/f"};
  for (const auto& f : files) put(f, "needle\n");
  put("plain/.gitignore", "*.txt\n");
  if (!searchcore::FindRepoRoot(path("plain")).empty())
    GTEST_SKIP() << "temporary folder inside a repository";

  struct Case {
    std::string Root;
    std::set<std::string> Want;  // relative to the fixture
  };
  const std::vector<Case> cases = {
      {"r", {"r/a.txt", "r/sub/out", "r/sub/b/build/f", "r/sub/inner/keep.log"}},
      // Started below the repository root: the outer ignore files still apply, re-anchored.
      {"r/sub", {"r/sub/out", "r/sub/b/build/f", "r/sub/inner/keep.log"}},
      // Started in a hidden or an ignored directory: nothing below is skipped.
      {"r/.hidden", {"r/.hidden/h.txt", "r/.hidden/vendor/v"}},
      {"r/logs.log", {"r/logs.log/in.txt", "r/logs.log/.h"}},
      // A file named directly is searched whatever the rules say of it.
      {"r/x.log", {"r/x.log"}},
      {"r/.dot", {"r/.dot"}},
      // Outside a repository: hidden entries and skipped folders only; no ignore file applies.
      {"plain", {"plain/a.txt", "plain/d/out/f"}},
  };
  for (const auto& c : cases) {
    auto res = native("needle", c.Root);
    ASSERT_FALSE(res.Err) << c.Root << ": " << res.Err->Message();
    std::set<std::string> got;
    for (const auto& e : entries(res.Output))
      got.insert(e.substr(dir_.size() + 1, e.find(":1:") - dir_.size() - 1));
    EXPECT_EQ(got, c.Want) << "search of " << c.Root;
  }
}

TEST_F(GrepTest, NativeAndRipgrepAgreeWhereTheirRulesAgree) {
  if (rg_.empty()) GTEST_SKIP() << "ripgrep is not installed";
  repo("r");
  put("r/.gitignore", "*.log\nbuild/\n!keep.log\n/top.txt\n");
  put("r/sub/.gitignore", "/gen\n*.tmp\n");
  put("r/a.txt", "one needle\ntwo\nneedle three\n");
  put("r/top.txt", "needle\n");
  put("r/sub/top.txt", "needle at depth\n");
  put("r/b.log", "needle\n");
  put("r/keep.log", "needle kept\n");
  put("r/build/x.txt", "needle\n");
  put("r/sub/gen/y.txt", "needle\n");
  put("r/sub/x/gen/z.txt", "needle deeper gen\n");
  put("r/sub/q.tmp", "needle\n");
  put("r/sub/deep/er/r.txt", "no\nno\nneedle\r\n");
  put("r/.hidden/h.txt", "needle\n");
  put("r/.dot.txt", "needle\n");
  put("r/u16.txt", encoding::Encode("utf16 needle\nplain\n", encoding::Kind::UTF16LEBOM));
  put("r/bin.dat", std::string("needle\0\1\2", 9));

  for (const std::string root : {"r", "r/sub", "r/a.txt", "r/.hidden"}) {
    auto n = native("ne+dle", root);
    auto g = ripgrep("ne+dle", root);
    ASSERT_FALSE(n.Err);
    ASSERT_FALSE(g.Err) << g.Err->Message();
    EXPECT_EQ(entrySet(n.Output), entrySet(g.Output)) << "search of " << root;
    EXPECT_FALSE(entries(n.Output).empty()) << root;
  }

  // Where they differ: ripgrep searches dependency folders, honours its own ignore files and
  // reads GB18030 bytes as they are.
  put("r/vendor/v.txt", "needle vendored\n");
  put("r/node_modules/m.txt", "needle module\n");
  put("r/.ignore", "*.md\n");
  put("r/notes.md", "needle noted\n");
  put("r/gb.txt", encoding::Encode("needle 中文\n", encoding::Kind::GB18030));
  const std::string r = dir_ + "/r/";
  auto n = entrySet(native("needle", "r").Output);
  auto g = entrySet(ripgrep("needle", "r").Output);
  std::set<std::string> only_native, only_rg;
  for (const auto& e : n) {
    if (!g.count(e)) only_native.insert(e.substr(r.size()));
  }
  for (const auto& e : g) {
    if (!n.count(e)) only_rg.insert(e.substr(r.size()));
  }
  EXPECT_EQ(only_native, (std::set<std::string>{"notes.md:1:needle noted", "gb.txt:1:needle 中文"}));
  EXPECT_EQ(only_rg,
            (std::set<std::string>{"vendor/v.txt:1:needle vendored", "node_modules/m.txt:1:needle module",
                                   "gb.txt:1:needle " + encoding::Encode("中文", encoding::Kind::GB18030)}));
}

TEST_F(GrepTest, HowFilesAreRead) {
  std::string straddle(8190, 'a');
  straddle += "\n中文 needle\n";  // the first character's bytes are 8191..8193: the head cuts it
  const std::string late_nul =
      "needle one\n" + std::string(9000, 'x') + "\nneedle two" + std::string(1, '\0') + "\nneedle three\n";
  std::string long_line = "needle before\n" + std::string((size_t{1} << 20) + 10, 'y') + "\nneedle after\n";
  struct Case {
    std::string Name;
    std::string Data;
    std::vector<std::string> Want;  // the "line:text" parts
  };
  const std::vector<Case> cases = {
      {"plain", "a\nneedle\nb needle", {"2:needle", "3:b needle"}},
      {"crlf", "needle\r\nx\r\n", {"1:needle"}},
      {"utf8bom", "\xEF\xBB\xBFneedle\n", {"1:\xEF\xBB\xBFneedle"}},
      {"utf16le", encoding::Encode("x\n中 needle\n", encoding::Kind::UTF16LEBOM), {"2:中 needle"}},
      {"utf16be", encoding::Encode("needle 文\n", encoding::Kind::UTF16BEBOM), {"1:needle 文"}},
      {"utf16-nobom", encoding::Encode("needle\n", encoding::Kind::UTF16LEBOM).substr(2), {}},
      {"gb18030", encoding::Encode("第一章\nneedle 在这里\n", encoding::Kind::GB18030), {"2:needle 在这里"}},
      {"nul-early", std::string("needle\0", 7), {}},
      {"nul-late", late_nul, {"1:needle one"}},
      {"utf8-straddle", straddle, {"2:中文 needle"}},
      {"long-line", long_line, {"1:needle before"}},
  };
  for (const auto& c : cases) {
    put(c.Name, c.Data);
    auto res = native("needle", c.Name);
    ASSERT_FALSE(res.Err) << c.Name;
    std::vector<std::string> got;
    for (const auto& e : entries(res.Output)) got.push_back(e.substr(path(c.Name).size() + 1));
    EXPECT_EQ(got, c.Want) << c.Name;
  }
}

// A line too long to examine is not passed over in silence: with its only match there, "no
// matches" would read as "no such text". Both engines name the file; the other files' matches stay.
TEST_F(GrepTest, LongLinesAreNamed) {
  const std::string huge = std::string((size_t{1} << 20) + 10, 'y') + " needle\n";
  put("long/a.txt", huge);
  put("long/b.txt", "short needle\n");
  put("only/a.txt", huge);
  for (bool rg : {false, true}) {
    if (rg && rg_.empty()) continue;
    SCOPED_TRACE(rg ? "ripgrep" : "native");
    auto run = [&](const std::string& where) {
      return rg ? ripgrep("needle", where) : native("needle", where);
    };
    auto res = run("only");
    ASSERT_FALSE(res.Err) << res.Err->Message();
    EXPECT_EQ(res.Output,
              "(no matches)\n(lines longer than 1 MiB were not searched in: " + path("only/a.txt") + ")");
    res = run("long");
    ASSERT_FALSE(res.Err) << res.Err->Message();
    EXPECT_EQ(entries(res.Output), std::vector<std::string>{path("long/b.txt") + ":1:short needle"});
    EXPECT_TRUE(
        res.Output.ends_with("(lines longer than 1 MiB were not searched in: " + path("long/a.txt") + ")"))
        << res.Output;
  }
}

// ripgrep keeps a file's whole output while it searches a folder: each file is held to what the
// result can show, so a large file whose every line matches costs ripgrep little memory. ripgrep
// runs under a small wrapper that records its peak.
TEST_F(GrepTest, RipgrepOnAFolderStaysSmall) {
  if (rg_.empty()) GTEST_SKIP() << "ripgrep is not installed";
  auto python = base::LookPath("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  std::string text;
  const std::string line = "tide and tide again, the sea comes in and out\n";
  while (text.size() < (size_t{48} << 20)) text += line;
  put("sea/big.txt", text);
  text.clear();
  text.shrink_to_fit();
  const std::string peak = path("peak");
  // ripgrep's output goes to a file first: the search is ended once the result is full, and the
  // peak must be written by then.
  put("measured-rg",
      "#!" + *python +
          "\nimport resource, subprocess, sys, tempfile\nwith tempfile.TemporaryFile() as out:\n"
          "    r = subprocess.run(['" +
          rg_ + "'] + sys.argv[1:], stdout=out)\n    open('" + peak +
          "', 'w').write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n"
          "    out.seek(0)\n    sys.stdout.buffer.write(out.read())\nsys.exit(r.returncode)\n");
  ASSERT_EQ(::chmod(path("measured-rg").c_str(), 0755), 0);
  auto res =
      NewGrep(dir_, path("measured-rg"))->Execute(base::Context::Background(), grepArgs("tide", "sea"));
  ASSERT_FALSE(res.Err) << res.Err->Message();
  EXPECT_EQ(entries(res.Output).size(), 200u);
  std::ifstream in(peak);
  long kb = 0;
  ASSERT_TRUE(in >> kb) << "the wrapper recorded no peak";
  EXPECT_LT(kb, 32 * 1024) << "ripgrep's peak, in KiB";
}

TEST_F(GrepTest, MatchLimitAndItsNote) {
  auto numbered = [](int n, const std::string& word) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += word + " " + std::to_string(i) + "\n";
    return s;
  };
  put("t/199.txt", numbered(199, "hit"));
  auto res = native("hit", "t");
  EXPECT_EQ(entries(res.Output).size(), 199u);
  EXPECT_EQ(res.Output.find("truncated"), std::string::npos);

  put("t/200.txt", numbered(1, "hit"));
  res = native("hit", "t");
  ASSERT_EQ(entries(res.Output).size(), 200u);
  EXPECT_TRUE(res.Output.ends_with("\n... (truncated at 200 matches)"))
      << res.Output.substr(res.Output.size() - 60);
  EXPECT_EQ(entries(res.Output).back(), path("t/200.txt") + ":1:hit 1");

  // A GB18030 file cut off by the limit: the first 200 lines, decoded, and nothing left open.
  put("gb.txt", encoding::Encode(numbered(5000, "章节"), encoding::Kind::GB18030));
  const size_t before = openFds();
  res = native("章节", "gb.txt");
  auto got = entries(res.Output);
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got[199], path("gb.txt") + ":200:章节 200");
  EXPECT_TRUE(res.Output.ends_with("(truncated at 200 matches)"));
  EXPECT_EQ(openFds(), before);

  if (!rg_.empty()) {
    put("many.txt", numbered(5000, "hit"));
    res = ripgrep("hit", "many.txt");
    ASSERT_FALSE(res.Err);
    EXPECT_EQ(entries(res.Output).size(), 200u);
    EXPECT_TRUE(res.Output.ends_with("\n... (truncated at 200 matches)"));
  }
}

// Bytes this process has read so far (every read call counted).
size_t bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  size_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Long matching lines fill the result long before 200 matches: it holds what the model is shown
// whole, the last entry cut at a character's start, and the search stops there: the native engine
// reads no further into the file, and a ripgrep child is ended, also one that writes a line longer
// than any kept.
TEST_F(GrepTest, AFullResultStopsTheSearch) {
  std::string prose = "tide ";
  for (int i = 0; i < 3330; ++i) prose += "浪";  // three bytes each: a cut can fall inside one
  prose += "\n";
  std::string book;
  for (int i = 0; i < 1000; ++i) book += prose;  // 10 MB, every line a match
  put("book.txt", book);
  auto bounded = [&](const ExecResult& res) {
    ASSERT_FALSE(res.Err) << res.Err->Message();
    EXPECT_TRUE(
        res.Output.ends_with(base::Sprintf("\n... (truncated at %d bytes of matches)", kGrepMaxResultBytes)))
        << res.Output.substr(res.Output.size() - std::min<size_t>(res.Output.size(), 80));
    const auto got = entries(res.Output);
    ASSERT_GE(got.size(), 2u);
    size_t bytes = 0;
    for (const auto& e : got) {
      bytes += e.size() + 1;
      EXPECT_TRUE(e.starts_with(path("book.txt") + ":")) << e.substr(0, 80);
      const std::string text = e.substr(e.find(':', path("book.txt").size() + 1) + 1);
      EXPECT_EQ(text, prose.substr(0, text.size()));
      EXPECT_EQ((text.size() - 5) % 3, 0u) << "cut inside a character";
    }
    EXPECT_LE(bytes, kGrepMaxResultBytes);
    EXPECT_GT(bytes, kGrepMaxResultBytes - prose.size());
    EXPECT_LT(got.back().size(), got.front().size());
  };
  const size_t before = bytesRead();
  bounded(native("tide", "book.txt"));
  EXPECT_LT(bytesRead() - before, book.size() / 20) << "the native engine read on after the result was full";

  // Children that would write far more than a result holds, then leave a mark: the mark never
  // comes, for they are ended once the result is full. ripgrep ends a file's name with a zero byte.
  struct Child {
    const char* Name;
    std::string Print;  // run 3000 times, with $line 10000 bytes
  };
  for (const auto& c :
       std::vector<Child>{{"long lines", "printf '%s\\0%s\\n' '" + path("book.txt") + "' \"1:tide $line\""},
                          {"one line longer than any kept", "printf '%s' \"$line\""}}) {
    SCOPED_TRACE(c.Name);
    const std::string mark = path("finished");
    put("fake-rg", "#!/bin/bash\nline=" + std::string(10000, 'y') + "\nfor i in $(seq 3000); do " + c.Print +
                       "; done\necho done > '" + mark + "'\n");
    ASSERT_EQ(::chmod(path("fake-rg").c_str(), 0755), 0);
    auto res =
        NewGrep(dir_, path("fake-rg"))->Execute(base::Context::Background(), grepArgs("tide", "book.txt"));
    ASSERT_FALSE(res.Err) << res.Err->Message();
    EXPECT_LE(res.Output.size(), kGrepMaxResultBytes + 64);
    EXPECT_FALSE(stdfs::exists(mark)) << "the search child was left to write everything";
    stdfs::remove(mark);
  }
  if (!rg_.empty()) bounded(ripgrep("tide", "book.txt"));
}

TEST_F(GrepTest, Failures) {
  put("a.txt", "x\n");
  struct Case {
    std::string Rg;  // "" native, "rg" the installed ripgrep, else that path
    std::string Args;
    std::string WantPrefix;
  };
  const std::vector<Case> cases = {
      {"", "{\"pattern\": 3}", "invalid args: "},
      {"", grepArgs(""), "pattern is required"},
      {"", grepArgs("a(b"), "invalid pattern: missing ): a(b"},
      {"", grepArgs("x", "nope"), "grep " + path("nope") + ": "},
      {path("no-such-rg"), grepArgs("x"), "ripgrep: "},
      {"rg", grepArgs("a(b"), "ripgrep: "},
  };
  for (const auto& c : cases) {
    if (c.Rg == "rg" && rg_.empty()) continue;
    auto res = NewGrep(dir_, c.Rg == "rg" ? rg_ : c.Rg)->Execute(base::Context::Background(), c.Args);
    ASSERT_TRUE(res.Err) << c.Args;
    EXPECT_TRUE(res.Err->Message().starts_with(c.WantPrefix)) << res.Err->Message();
  }
  if (!rg_.empty()) {
    // Nothing found and nothing said: no error.
    EXPECT_EQ(ripgrep("zzz", "a.txt").Output, "(no matches)");
  }
}

// Below the search root no link is followed, to a file or a folder, inside the tree or out of it,
// by either engine; the root (or a file) named through a link is searched as named.
TEST_F(GrepTest, LinksBelowTheRootAreNotFollowed) {
  put("t/a.txt", "needle\n");
  put("t/sub/b.txt", "needle in sub\n");
  put("elsewhere/secret.txt", "needle secret\n");
  ASSERT_EQ(::symlink("a.txt", path("t/inside.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../elsewhere/secret.txt", path("t/leaving.txt").c_str()), 0);
  ASSERT_EQ(::symlink("missing.txt", path("t/dangling.txt").c_str()), 0);
  ASSERT_EQ(::symlink("sub", path("t/inner").c_str()), 0);
  ASSERT_EQ(::symlink("../elsewhere", path("t/outer").c_str()), 0);
  ASSERT_EQ(::symlink("..", path("t/up").c_str()), 0);  // a loop, unless links are left alone
  ASSERT_EQ(::symlink("t", path("t-link").c_str()), 0);
  struct Case {
    std::string Root;
    std::vector<std::string> Want;  // relative to the fixture
  };
  const std::vector<Case> cases = {
      {"t", {"t/a.txt:1:needle", "t/sub/b.txt:1:needle in sub"}},
      {"t-link", {"t-link/a.txt:1:needle", "t-link/sub/b.txt:1:needle in sub"}},
      {"t/inner", {"t/inner/b.txt:1:needle in sub"}},
      {"t/leaving.txt", {"t/leaving.txt:1:needle secret"}},
  };
  for (bool rg : {false, true}) {
    if (rg && rg_.empty()) continue;
    for (const auto& c : cases) {
      auto res = rg ? ripgrep("needle", c.Root) : native("needle", c.Root);
      ASSERT_FALSE(res.Err) << c.Root << ": " << res.Err->Message();
      std::vector<std::string> want;
      for (const auto& w : c.Want) want.push_back(path(w));
      auto got = entries(res.Output);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << c.Root << (rg ? " (ripgrep)" : " (native)");
    }
  }
}

// A place of secrets is judged by the real file it is: a folder of any name that a hidden link
// of the home leads to, penlark's own folder under a configuration home without a dot and a place
// the user named are passed over wherever the search starts, through whatever names lead there.
TEST_F(GrepTest, PlacesOfSecretsAreNotSearchedWhateverTheirNames) {
  put("home/notes.txt", "needle\n");
  put("home/dotfiles/readme.txt", "needle\n");
  put("home/dotfiles/ssh/id_ed25519", "needle key\n");
  put("home/dotfiles/aws/credentials", "needle cloud\n");
  put("home/dotfiles/npmrc", "needle token\n");
  put("home/conf/penlark/credentials", "needle own\n");
  put("home/conf/other.txt", "needle\n");
  put("home/diary/today.txt", "needle diary\n");
  ASSERT_EQ(::symlink("dotfiles/ssh", path("home/.ssh").c_str()), 0);
  ASSERT_EQ(::symlink("dotfiles/aws", path("home/.aws").c_str()), 0);
  ASSERT_EQ(::symlink("dotfiles/npmrc", path("home/.npmrc").c_str()), 0);
  ASSERT_EQ(::symlink("home/dotfiles", path("dots").c_str()), 0);
  env_.Set("XDG_CONFIG_HOME", path("home/conf"));
  struct Case {
    std::string Root;
    std::vector<std::string> Want;  // relative to the fixture
  };
  const std::vector<Case> cases = {
      {"home",
       {"home/conf/other.txt:1:needle", "home/dotfiles/readme.txt:1:needle", "home/notes.txt:1:needle"}},
      {".", {"home/conf/other.txt:1:needle", "home/dotfiles/readme.txt:1:needle", "home/notes.txt:1:needle"}},
      {"home/dotfiles", {"home/dotfiles/readme.txt:1:needle"}},
      {"dots", {"dots/readme.txt:1:needle"}},
      {"home/conf", {"home/conf/other.txt:1:needle"}},
      // A place named by the call itself was judged before the search: its own files are searched.
      {"home/dotfiles/ssh", {"home/dotfiles/ssh/id_ed25519:1:needle key"}},
  };
  for (bool rg : {false, true}) {
    if (rg && rg_.empty()) continue;
    for (const auto& c : cases) {
      auto res = NewGrep(dir_, rg ? rg_ : "", {path("home/diary")})
                     ->Execute(base::Context::Background(), grepArgs("needle", c.Root));
      ASSERT_FALSE(res.Err) << c.Root << ": " << res.Err->Message();
      std::vector<std::string> want;
      for (const auto& w : c.Want) want.push_back(path(w));
      auto got = entries(res.Output);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << c.Root << (rg ? " (ripgrep)" : " (native)");
    }
  }
}

TEST_F(GrepTest, FifosAndACancelledCall) {
  put("t/a.txt", "needle\n");
  ASSERT_EQ(::mkfifo(path("t/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("t/pipe", path("pipe-link").c_str()), 0);
  for (bool rg : {false, true}) {
    if (rg && rg_.empty()) continue;
    SCOPED_TRACE(rg ? "ripgrep" : "native");
    // Nobody ever writes to the FIFO: a search that opened it would wait until the deadline.
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::minutes(2));
    auto run = [&](const std::string& where) {
      return rg ? ripgrep("needle", where, ctx) : native("needle", where, ctx);
    };
    auto tree = run("t");
    ASSERT_FALSE(tree.Err) << tree.Err->Message();
    EXPECT_EQ(entries(tree.Output), (std::vector<std::string>{path("t/a.txt") + ":1:needle"}));
    // Named directly, or through a link, it is refused as read_file refuses it.
    for (const char* named : {"t/pipe", "pipe-link"}) {
      auto res = run(named);
      ASSERT_TRUE(res.Err) << named << ": " << res.Output;
      EXPECT_EQ(res.Err->Message(), "grep " + path(named) + ": not a regular file or folder");
    }
    EXPECT_FALSE(ctx.Err());
  }

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto res = native("needle", "t", ctx);
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(res.Output, "(no matches)");
}

// The whole-block search must find exactly the lines that match one by one, wherever the text is
// cut into pieces.
TEST(LinePatternTest, BlockSearchAgreesWithLineByLine) {
  const std::vector<std::string> patterns = {
      "^a", "b$",  "a\\sb", "[^x]+",  "\\bfoo\\b", "x*",           "^$",  "\\Aa",    "(?i)FOO", "a\\z",
      ".",  "\\D", "o$",    "^\\s*$", "a.b",       "[[:space:]]b", "\\n", "(a|^b)c", "c\\b"};
  const std::vector<std::string> texts = {"a\nb\n",
                                          "ab\na b\nfoo\n\nxfoo foo.\n",
                                          "a\r\nb\r\n\r\nfoo",
                                          "\n\n\n",
                                          "xx\nx\n",
                                          "a b\nbc\nac",
                                          "o",
                                          "foo\nab\nb",
                                          "b\n\na\tb\n"};
  for (const auto& p : patterns) {
    auto block = LinePattern::Compile(p, true);
    auto single = LinePattern::Compile(p, false);
    ASSERT_TRUE(block && single) << p;
    for (const auto& t : texts) {
      Matches want;
      LineScanner ref(**single, "f", want);
      ref.Feed(t);
      ref.Finish();
      for (size_t cut = 0; cut <= t.size(); ++cut) {
        Matches got;
        LineScanner scan(**block, "f", got);
        scan.Feed(t.substr(0, cut));
        scan.Feed(t.substr(cut));
        scan.Finish();
        EXPECT_EQ(got.Lines, want.Lines)
            << "pattern " << p << " text " << testing::PrintToString(t) << " cut " << cut;
      }
    }
  }
}

TEST_F(GrepTest, EngineChoice) {
  put("bin/rg", "#!/bin/sh\n");
  ::chmod(path("bin/rg").c_str(), 0755);
  put("other/my-rg", "#!/bin/sh\n");
  stdfs::create_directories(path("adir"));
  base::env::Setenv("PATH", path("bin"));
  struct Case {
    std::string Engine;
    std::string RgPath;
    std::string Want;
    bool Warned;
  };
  const std::vector<Case> cases = {
      {"", "", path("bin/rg"), false},
      {"  RG ", "", path("bin/rg"), false},
      {"native", "", "", false},
      {"Native", path("other/my-rg"), "", false},
      {"rg", path("other/my-rg"), path("other/my-rg"), false},
      {"", path("other/my-rg"), path("other/my-rg"), false},
      {"rg", path("adir"), "", true},
      {"rg", path("missing"), "", true},
      {"fast", path("missing"), "", false},
      {"fast", "", path("bin/rg"), false},
  };
  for (const auto& c : cases) {
    std::string warned;
    EXPECT_EQ(ResolveSearch(c.Engine, c.RgPath, [&](std::string_view s) { warned += s; }), c.Want)
        << c.Engine << " " << c.RgPath;
    EXPECT_EQ(!warned.empty(), c.Warned) << c.Engine << " " << c.RgPath;
    if (!warned.empty()) {
      EXPECT_EQ(
          warned,
          "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the native search engine\n");
    }
  }
  base::env::Setenv("PATH", path("nothing-here"));
  EXPECT_EQ(ResolveSearch("rg", "", {}), "");
}

TEST_F(GrepTest, BindingsCarryTheEngine) {
  auto tools = Workspace{.Root = dir_, .WriteRoots = {}, .RGPath = "/opt/rg"}.Tools({"grep", "glob", "ls"});
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"ls", "glob", "grep"}));
  EXPECT_NE(tools[2]->Description().find("ripgrep-backed"), std::string::npos);
  EXPECT_NE(ConfineSearch("")->Description().find("skips hidden files"), std::string::npos);
  EXPECT_NE(ConfineSearch("/opt/rg")->Description().find("ripgrep-backed"), std::string::npos);

  // The unbound search tools use paths as given.
  put("w/a.txt", "needle\n");
  stdfs::path here = stdfs::current_path();
  stdfs::current_path(path("w"));
  auto res = ConfineSearch("")->Execute(base::Context::Background(), grepArgs("needle"));
  stdfs::current_path(here);
  EXPECT_EQ(res.Output, "a.txt:1:needle");
}

}  // namespace
}  // namespace penlark::tool::builtin
