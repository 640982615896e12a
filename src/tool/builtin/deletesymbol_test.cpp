/*
 * Tests the Go declaration reader and the delete_symbol tool. GoOracleTest builds a small Go
 * program from the test data with the local toolchain and runs it over every source in kGoFiles.
 * ParseGoSymbols must then agree with that program, file by file and symbol by symbol, on errors,
 * names, kinds, parents, lines, byte offsets, doc starts and siblings. KnownRefusalsOfValidGo pins
 * the valid Go that the reader still refuses. DeleteSymbolTest drives the tool through Execute and
 * Preview on one file in a fresh temporary folder, checking the new text, the error messages, and
 * that a refused call leaves the file as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/gosource.h"

namespace penlark::tool::builtin {
namespace {

namespace stdfs = std::filesystem;

// Pins the grammar version the reader reports, so that a change of grammar also shows up here.
TEST(GoSourceTest, GrammarIsLanguageVersion14) { EXPECT_EQ(GoGrammarVersion(), 14u); }

// Go files the reader must judge and measure as Go's own parser does.
const std::vector<std::pair<std::string, std::string>> kGoFiles = {
    {"docs", R"(// Package p is a package.
package p

import "fmt"

// Hello says hello.
// Second line.
func Hello() { fmt.Println("hi") }

// Not a doc: a blank line follows.

func Bare() {}

/* Block doc
   over lines. */
func Block() {}

func A() {} // trailing
// Doc of B after a trailing comment.
func B() {}

func C() {} // trailing only
func D() {}

type T struct{ a int } // on the line
)"},
    {"methods", R"(package p

type Store struct{}
type G[K comparable] struct{}

// Close the store.
func (s *Store) Close() error { return nil }
func (s Store) Value() {}
func (g *G[K]) Get() {}
func (g G[K]) Put() {}
func (s (*Store)) Paren() {}
func () Empty() {}
func (Store) Anon() {}
func Close() {}
func External(x int) int
func Generic[T any](x T) T { return x }
)"},
    {"one-line groups", "package p\n\nconst (Q = 1; R = 2)\nvar (S = 1; T = 2)\nvar import_, types = 1, 2\n"},
    {"specs", R"(package p

// Group doc.
var (
	// a's doc.
	a = 1
	b = 2 // b's comment

	// c and d.
	c, d int = 3, 4
	e    string
)

// One doc.
const One = 1

const ( // paren comment
	X = iota
	Y
)

type (
	// I is an interface.
	I interface{ M() }
	Alias = int
	U     interface {
		N()
	}
)

// Solo type.
type Solo = struct{}
type GenT[T any] []T
var v1, v2 = 1, "two"
)"},
    {"semicolons", "package p; func F() {}; var X = 1; type T int\nfunc G() {\n}\n"},
    {"raw string", "package p\n\nvar R = `a\nb` // tail\n// doc\nvar Z int\n"},
    {"body error", "package p\n\nfunc F() {\n\tx := \n}\n\nfunc G() {}\n"},
    {"unbalanced", "package p\n\nfunc F() {\n\tif true {\n}\n"},
    {"bad expression", "package p\n\nfunc F() {\n\ty := 1 +* 2\n\t_ = y\n}\n"},
    {"stray token in body", "package p\n\nfunc F() {\n\treturn )\n}\n"},
    {"top-level statement", "package p\n\nx := 1\n"},
    {"top-level call", "package p\n\nfmt.Println()\n"},
    {"no package", "func F() {}\n"},
    {"import after declaration", "package p\n\nfunc F() {}\n\nimport \"fmt\"\n"},
    {"brace on next line", "package p\n\nfunc F()\n{\n}\n"},
    {"missing type body", "package p\n\ntype T struct {\n\ta int\n"},
    {"two declarations on a line", "package p\n\nfunc F() {} func G() {}\n"},
    {"NUL byte", std::string("package p\n\nvar s = \"a\0b\"\n", 24)},
    {"invalid UTF-8", "package p\n\nvar s = \"\xff\"\n"},
    {"bad var spec", "package p\n\nvar x int = \n"},
    {"keyword as name", "package p\n\nfunc func() {}\n"},
    // Rules of Go's scanner and parser that the grammar does not hold by itself.
    {"line breaks Go allows", R"(package p

import "fmt"

type S struct {
	A int `json:"a"`
	B []string
}

type I interface {
	M(a, b int) (n int, err error)
}

func F(a, b, c int, d ...string) (x, y int) {
	f := func() {
		fmt.Println(a,
			b)
	}
	f()
	v := []int{
		1,
		2,
	}
	s := S{A: 1,
		B: nil}
	_ = fmt.Sprint(v, s).
		String
	for iota := 0; iota < 3; iota++ {
	}
	switch {
	case a > 1:
		return
	default:
	}
	goto L
L:
	return c, len(d)
}
)"},
    {"names grouped before a type", "package p\n\nfunc F(a, b int, c, d string) {}\n"},
    {"mixed parameters", "package p\n\nfunc F(a int, string) {}\n"},
    {"mixed results", "package p\n\nfunc F() (n int, error) { return 0, nil }\n"},
    {"name without a type last", "package p\n\nfunc F(a int, b) {}\n"},
    {"newline inside an argument list", "package p\n\nfunc F() {\n\tprintln(1,\n\t\t2\n\t)\n}\n"},
    {"newline inside a composite literal", "package p\n\nvar v = []int{\n\t1,\n\t2\n}\n"},
    {"newline inside a parameter list", "package p\n\nfunc F(a\n\tint) {}\n"},
    {"newline after a method name", "package p\n\nfunc (s *S)\nM() {}\n"},
    {"send as a loop condition", "package p\n\nfunc F() {\n\tfor i := 0; i <- 3; i++ {\n\t}\n}\n"},
    {"expression left of :=", "package p\n\nfunc F() {\n\t*v, ok := 1, 2\n}\n"},
    {"two statements on a line",
     "package p\n\nfunc F() {\n\tswitch {\n\tcase true:\n\t\tx default:\n\t}\n}\n"},
    {"statement and brace", "package p\n\nfunc F() { x := 1; _ = x }\n"},
};

// Builds the oracle program (offline, with a private build cache) in work.
std::string oracle(const std::string& work) {
  // Without a go binary on the search path the function returns an empty path, and the test skips
  // instead of failing.
  auto go = base::LookPath("go");
  if (!go) return "";
  base::ProcessOptions opts;
  // Builds a single file from the test data into work, so the binary never lands in the source
  // tree.
  opts.Argv = {*go, "build", "-o", work + "/declspans",
               std::string(testsupport::kTestdataDir) + "/go/declspans.go"};
  // Merging stderr into stdout lets a failed build report its compiler messages through
  // StdoutText, as shown on failure below.
  opts.MergeStderr = true;
  std::vector<std::string> env;
  // Starts from the whole current environment, so that the toolchain still finds its own settings,
  // and then appends the overrides.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // Turns module mode off and disables the proxy, GOFLAGS and cgo, so the build neither fetches
  // anything nor needs a C compiler.
  for (const char* kv : {"GO111MODULE=off", "GOPROXY=off", "GOFLAGS=", "CGO_ENABLED=0"}) env.emplace_back(kv);
  // Cache and GOPATH both sit under work, so the temporary folder's cleanup removes them with it.
  env.push_back("GOCACHE=" + work + "/gocache");
  env.push_back("GOPATH=" + work + "/gopath");
  opts.Env = env;
  auto r = base::RunProcess(base::Context::Background(), opts);
  // A failed build is recorded as a test failure and still returns an empty path. The caller then
  // also skips the rest, so the failure shows without a cascade of mismatches.
  if (!r || r->ExitCode != 0) {
    ADD_FAILURE() << "go build: " << (r ? r->StdoutText : r.error().Message());
    return "";
  }
  return work + "/declspans";
}

// Fixture that only supplies the temporary folder (dir_) and the path() helper from TempDirTest.
class GoOracleTest : public testsupport::TempDirTest {};

TEST_F(GoOracleTest, SpansDocsAndErrorsMatchGoParser) {
  // Built in this test's folder, build cache included, so nothing is left behind.
  const std::string bin = oracle(dir_);
  // An empty path means either no toolchain or a build that already added its own failure.
  if (bin.empty()) GTEST_SKIP() << "no Go toolchain";
  std::vector<std::string> argv = {bin};
  // Every source goes to its own file, f0.go, f1.go and so on, in kGoFiles order. Since all are
  // passed in one run, the i-th output line belongs to kGoFiles[i].
  for (size_t i = 0; i < kGoFiles.size(); ++i) {
    const std::string p = path("f" + std::to_string(i) + ".go");
    ASSERT_TRUE(base::fs::WriteFile(p, kGoFiles[i].second));
    argv.push_back(p);
  }
  base::ProcessOptions opts;
  opts.Argv = argv;
  auto r = base::RunProcess(base::Context::Background(), opts);
  ASSERT_TRUE(r && r->ExitCode == 0) << (r ? r->StderrText : r.error().Message());
  std::vector<base::json::Value> want;
  size_t pos = 0;
  // Splits stdout at each line feed and parses every line as one JSON object. Text after the last
  // line feed is ignored.
  for (size_t nl; (nl = r->StdoutText.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    want.push_back(*base::json::Parse(r->StdoutText.substr(pos, nl - pos)));
  }
  // One line per file; a count mismatch would misalign every later comparison, so it stops the
  // test.
  ASSERT_EQ(want.size(), kGoFiles.size());
  for (size_t i = 0; i < kGoFiles.size(); ++i) {
    SCOPED_TRACE(kGoFiles[i].first);
    // Parses the same text in process; the expected values come only from the Go program's output.
    auto got = ParseGoSymbols(kGoFiles[i].second);
    const bool want_error = want[i]["error"].get<bool>();
    // The reader must fail exactly when Go's parser fails. On a mismatch the message shows either
    // "parsed" or the reader's own error.
    EXPECT_EQ(!got, want_error) << (got ? "parsed" : got.error().Message());
    // Symbols are compared only when both sides parsed the file.
    if (!got || want_error) continue;
    const auto& ws = want[i]["symbols"];
    // Same symbol count, in the same order; pairs are matched by position, not by name.
    ASSERT_EQ(got->size(), ws.size());
    for (size_t k = 0; k < ws.size(); ++k) {
      const GoSymbol& g = (*got)[k];
      const auto& w = ws[k];
      SCOPED_TRACE(w["name"].get<std::string>());
      EXPECT_EQ(g.Name, w["name"].get<std::string>());
      EXPECT_EQ(g.Kind, w["kind"].get<std::string>());
      EXPECT_EQ(g.Parent, w["parent"].get<std::string>());
      EXPECT_EQ(g.Line, w["line"].get<int64_t>());
      EXPECT_EQ(static_cast<int64_t>(g.Start), w["start"].get<int64_t>());
      // An absent doc comment is mapped to -1, which is how the expected output marks "no doc".
      EXPECT_EQ(g.DocStart ? static_cast<int64_t>(*g.DocStart) : -1, w["doc"].get<int64_t>());
      EXPECT_EQ(static_cast<int64_t>(g.End), w["end"].get<int64_t>());
      // Siblings are the other names declared in the same spec; they must match in order.
      EXPECT_EQ(g.Siblings, w["siblings"].get<std::vector<std::string>>());
    }
  }
}

// Where the grammar is stricter than Go: a group of one line followed by ")" on the
// same line, an empty statement, and a result list of a name followed by a map type (read as two
// names of an array type). Such files are refused as unparsable, so they are never changed.
TEST(GoSourceTest, KnownRefusalsOfValidGo) {
  // Each source here is valid Go that the reader must still reject: a one-line group closed on the
  // same line, an empty statement, and a result list the grammar misreads.
  for (const char* src : {"package p\n\nvar (S = 1)\n", "package p\n\ntype (T int)\n",
                          "package p\n\nfunc F() {\n\t; return\n}\n",
                          "package p\n\nfunc F() (N, map[int]N) { return 0, nil }\n"}) {
    EXPECT_FALSE(ParseGoSymbols(src)) << src;
  }
  // The same one-line group becomes acceptable once the spec ends with a semicolon before ")".
  EXPECT_TRUE(ParseGoSymbols("package p\n\nvar (S = 1;)\n"));
}

// Runs the delete_symbol tool on files in a temporary folder, which is its only write root and its
// working folder.
class DeleteSymbolTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The folder is replaced by its resolved real path before the tool is bound to it, so paths
    // the tool resolves compare equal to the root even when the temporary folder's path runs
    // through a symbolic link.
    dir_ = *base::fs::RealPath(dir_);
    tool_ = NewDeleteSymbol(BindRoots({dir_}), dir_);
  }
  // Builds the tool's JSON arguments. An empty kind or parent leaves the key out, so the call
  // behaves as if no filter was given.
  static std::string args(const std::string& file, const std::string& name, const std::string& kind = "",
                          const std::string& parent = "") {
    base::json::Value v = base::json::Value::object();
    v["path"] = file;
    v["name"] = name;
    if (!kind.empty()) v["kind"] = kind;
    if (!parent.empty()) v["parent"] = parent;
    return base::json::Marshal(v);
  }
  // The tool under test, created fresh for each test in SetUp.
  std::shared_ptr<Tool> tool_;
};

// Holds a method and a function that share the name Close, each with its own doc comment, so a
// lookup by name alone is ambiguous.
const std::string kStore = R"(package p

type Store struct{}

// Close closes the store.
func (s *Store) Close() error {
	return nil
}

// Close is the package's own.
func Close() {}
)";

// Each case writes Source to x.go, calls the tool with the parsed Args, and checks either the
// resulting file or the error text.
TEST_F(DeleteSymbolTest, Cases) {
  struct Case {
    std::string Name;
    std::string Source;
    std::string Args;  // name, kind, parent separated by '|'
    std::string Want;  // the new text, or the error when WantErr
    bool WantErr = false;
  };
  // In the method deletions, the span removed runs from the doc comment through the closing brace
  // and its line feed. The blank lines before and after it stay, which is why "struct{}" is
  // followed by three line feeds.
  const std::vector<Case> cases = {
      {"ambiguous name lists the candidates", kStore, "Close",
       "Multiple matches for \"Close\" \u2014 disambiguate with kind/parent:\n"
       "  line 6: method Close (on Store)\n  line 11: func Close\n",
       true},
      {"kind method selects the method", kStore, "Close|method",
       "package p\n\ntype Store struct{}\n\n\n// Close is the package's own.\nfunc Close() {}\n"},
      {"parent selects the method", kStore, "Close||Store",
       "package p\n\ntype Store struct{}\n\n\n// Close is the package's own.\nfunc Close() {}\n"},
      {"kind func selects the function", kStore, "Close|func",
       "package p\n\ntype Store struct{}\n\n// Close closes the store.\nfunc (s *Store) Close() error {\n"
       "\treturn nil\n}\n\n"},
      {"unknown name", kStore, "Open", "symbol \"Open\" not found in ", true},
      {"kind that no candidate has", kStore, "Close|var", "symbol \"Close\" with kind \"var\" not found",
       true},
      {"parent that no candidate has", kStore, "Close|method|Other",
       "symbol \"Close\" (kind=\"method\" parent=\"Other\") not found", true},
      {"kind type does not select an interface", "package p\n\ntype R interface{ Read() }\n", "R|type",
       "symbol \"R\" with kind \"type\" not found", true},
      {"kind interface does", "package p\n\ntype R interface{ Read() }\n", "R|interface", "package p\n\n"},
      {"multi-name spec is refused", "package p\n\nvar a, b = 1, 2\n", "a",
       "var \"a\" is declared in a multi-name var spec with a, b; delete_symbol refuses to remove it because "
       "that would also delete sibling symbols",
       true},
      {"own spec in a group", "package p\n\nvar (\n\ta = 1\n\tb = 2\n)\n", "a",
       "package p\n\nvar (\n\tb = 2\n)\n"},
      {"trailing comment and doc go, detached comment stays",
       "package p\n\n// detached\n\n// T is a type.\ntype T int // trailing\n\nvar x = 1\n", "T",
       "package p\n\n// detached\n\n\nvar x = 1\n"},
      {"generic receiver has no parent", "package p\n\ntype G[K any] struct{}\n\nfunc (g *G[K]) M() {}\n",
       "M||G", "symbol \"M\" (kind=\"\" parent=\"G\") not found", true},
      {"generic receiver found by name and kind",
       "package p\n\ntype G[K any] struct{}\n\nfunc (g *G[K]) M() {}\n", "M|method",
       "package p\n\ntype G[K any] struct{}\n\n"},
      {"last declaration without a final line feed", "package p\n\nfunc F() {}", "F", "package p\n\n"},
      {"syntax error in another body", "package p\n\nfunc F() {}\n\nfunc G() {\n\tx := \n}\n", "F", "parse ",
       true},
      {"statement at top level", "package p\n\nfunc F() {}\n\nx := 1\n", "F", "parse ", true},
  };
  // Every case overwrites the same x.go, so no case sees a file left by an earlier one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    write("x.go", c.Source);
    // Splits Args at '|' into name, kind and parent. For example, "Close||Store" gives name Close,
    // an empty kind and parent Store. The case strings use at most two separators.
    std::vector<std::string> parts = {"", "", ""};
    size_t k = 0;
    for (char ch : c.Args) {
      if (ch == '|') {
        ++k;
      } else {
        parts[k] += ch;
      }
    }
    // The path is relative; the tool resolves it against the folder it was bound to.
    auto r = tool_->Execute(base::Context::Background(), args("x.go", parts[0], parts[1], parts[2]));
    if (c.WantErr) {
      ASSERT_TRUE(r.Err);
      // Only the first Want.size() characters are compared. Expected messages that end at " in "
      // therefore match whatever path the tool appends.
      EXPECT_EQ(r.Err->Message().substr(0, c.Want.size()), c.Want);
      // A refused call must leave the file byte for byte as it was.
      EXPECT_EQ(*base::fs::ReadFile(path("x.go")), c.Source);
    } else {
      ASSERT_FALSE(r.Err) << r.Err->Message();
      EXPECT_EQ(*base::fs::ReadFile(path("x.go")), c.Want);
      // A successful call reports a unified diff; "@@" is the start of a hunk header.
      EXPECT_NE(r.Output.find("@@"), std::string::npos);
    }
  }
}

// Checks the argument checks, the extension rule, Preview, and that a deletion keeps the file's
// permission bits.
TEST_F(DeleteSymbolTest, ExtensionsArgumentsAndPreview) {
  // The upper-case ".GO" is accepted further down, so the extension check does not care about
  // case.
  write("main.GO", "package main\n\nfunc F() {}\n");
  write("notes.md", "x\n");
  write("Makefile", "x\n");
  // Reduces a call to its error message, or "ok" when it succeeded.
  auto run = [&](const std::string& a) {
    auto r = tool_->Execute(base::Context::Background(), a);
    return r.Err ? r.Err->Message() : std::string("ok");
  };
  EXPECT_EQ(run(args("notes.md", "x")),
            "delete_symbol only supports Go files \u2014 use delete_range for .md files");
  EXPECT_EQ(run(args("Makefile", "x")),
            "delete_symbol only supports Go files \u2014 use delete_range for  files");
  EXPECT_EQ(run(R"({"name":"x"})"), "path is required");
  EXPECT_EQ(run(R"({"path":"a.go"})"), "name is required");
  EXPECT_EQ(run(R"({"path":1})").substr(0, 13), "invalid args:");
  // The path outside the root is refused before the extension rule runs, so the message does not
  // come from delete_symbol's own checks.
  EXPECT_EQ(run(args("/etc/x.go", "F")).find("delete_symbol"), std::string::npos);  // confinement first

  auto* pv = dynamic_cast<Previewer*>(tool_.get());
  ASSERT_NE(pv, nullptr);
  // Preview gives the extension error without the delete_range hint that Execute adds.
  auto bad = pv->Preview(args("notes.md", "x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "delete_symbol only supports Go files");
  // Preview returns the new text but writes nothing, as the read-back after it shows.
  auto ch = pv->Preview(args("main.GO", "F"));
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ(ch->NewText, "package main\n\n");
  EXPECT_EQ(*base::fs::ReadFile(path("main.GO")), "package main\n\nfunc F() {}\n");

  // The file is set to 0600 so the check after the deletion shows its mode was kept rather than
  // reset to a default.
  ASSERT_EQ(::chmod(path("main.GO").c_str(), 0600), 0);
  EXPECT_EQ(run(args("main.GO", "F")), "ok");
  struct stat st {};
  ASSERT_EQ(::stat(path("main.GO").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A missing file is reported as a parse error, with the "parse " prefix.
  EXPECT_EQ(run(args("missing.go", "F")).substr(0, 6), "parse ");
}

}  // namespace
}  // namespace penlark::tool::builtin
