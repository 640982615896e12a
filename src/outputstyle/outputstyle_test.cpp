/*
 * Tests listing, resolving and applying output styles against a throwaway home and working
 * directory. Each fixture test points HOME at a fresh temporary home folder and changes into a
 * fresh work folder, so Dirs() yields the eight style directories beneath them. Tests then write
 * style files, links and oversized files there and check which styles List and Resolve return, and
 * with what fields. Apply is tested without the fixture, on styles built in memory. TearDown
 * restores HOME and the previous working directory before deleting the tree, because both are
 * process-wide state that every later test depends on.
 */
#include "outputstyle/outputstyle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/fs.h"

namespace penlark::outputstyle {
namespace {

namespace stdfs = std::filesystem;

// A temporary home directory and working directory for each test.
class OutputStyleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/outputstyle_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in place and creates the directory; the ASSERT ends SetUp before
    // HOME or the working directory are touched when it fails.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    work_ = root_ / "work";
    stdfs::create_directories(home_);
    stdfs::create_directories(work_);
    // Kept as an optional so that TearDown can unset HOME again when it was unset, rather than
    // leaving it set to an empty string.
    saved_home_ = base::env::LookupEnv("HOME");
    base::env::Setenv("HOME", home_.string());
    saved_cwd_ = stdfs::current_path();
    stdfs::current_path(work_);
  }
  void TearDown() override {
    stdfs::current_path(saved_cwd_);
    if (saved_home_) {
      base::env::Setenv("HOME", *saved_home_);
    } else {
      base::env::Unsetenv("HOME");
    }
    stdfs::remove_all(root_);
  }

  // The temporary ofstream is closed at the end of the statement, so the file is complete on disk
  // before List reads it.
  static void write(const stdfs::path& path, std::string_view text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // Compares names with their exact case, which lets a test tell which spelling survived a merge;
  // the pointer is valid only while styles lives.
  const OutputStyle* find(const std::vector<OutputStyle>& styles, std::string_view name) {
    for (const auto& s : styles) {
      if (s.Name == name) return &s;
    }
    return nullptr;
  }

  stdfs::path root_, home_, work_, saved_cwd_;
  std::optional<std::string> saved_home_;
};

TEST_F(OutputStyleTest, DirsRunFromHomeToWorkingDirectory) {
  const std::vector<std::string> want = {
      (home_ / ".claude/output-styles").string(), (home_ / ".agent/output-styles").string(),
      (home_ / ".agents/output-styles").string(), (home_ / ".penlark/output-styles").string(),
      (work_ / ".claude/output-styles").string(), (work_ / ".agent/output-styles").string(),
      (work_ / ".agents/output-styles").string(), (work_ / ".penlark/output-styles").string(),
  };
  EXPECT_EQ(Dirs(), want);
}

TEST_F(OutputStyleTest, BuiltinsWithoutFiles) {
  const auto styles = List(Dirs());
  // With no style files anywhere, only the three built-ins remain, ordered by byte comparison of
  // their names.
  ASSERT_EQ(styles.size(), 3u);
  EXPECT_EQ(styles[0].Name, "concise");
  EXPECT_EQ(styles[1].Name, "explanatory");
  EXPECT_EQ(styles[2].Name, "learning");
  for (const auto& s : styles) {
    EXPECT_TRUE(s.Builtin && s.KeepCoding && s.Path.empty()) << s.Name;
    EXPECT_TRUE(s.Body.starts_with("Communication style — ")) << s.Name;
  }
}

TEST_F(OutputStyleTest, FilesMergeByPrecedence) {
  // A project file overrides the built-in of the same name, whatever its letter case.
  write(work_ / ".penlark/output-styles/Concise.md", "\n  Short answers only.  \n\n");
  // The working directory beats the home directory, even its lowest convention directory.
  write(home_ / ".penlark/output-styles/poet.md", "---\ndescription: from home\n---\nhome body");
  write(work_ / ".claude/output-styles/poet.md", "---\ndescription: from project\n---\nproject body");
  // Within one directory the later file name wins for the same style name.
  write(work_ / ".agents/output-styles/a.md", "---\nname: Twin\n---\nfirst");
  write(work_ / ".agents/output-styles/b.md", "---\nname: twin\n---\nsecond");
  // Skipped: an empty body (the built-in stays), other extensions, a directory named *.md.
  write(work_ / ".agent/output-styles/learning.md", "---\ndescription: nothing here\n---\n \n");
  write(work_ / ".agent/output-styles/notes.txt", "not a style");
  stdfs::create_directories(work_ / ".agent/output-styles/dir.md");
  // A file over the size cap is not read at all (a sparse file: nothing is written to disk).
  write(work_ / ".agent/output-styles/huge.md", "---\nname: huge\n---\nbody");
  // Extending the file with resize_file pushes it one byte past the cap without writing data, so
  // the read fails on size alone and huge never appears.
  stdfs::resize_file(work_ / ".agent/output-styles/huge.md", base::fs::kConfigFileCap + 1);

  const auto styles = List(Dirs());
  std::vector<std::string> names;
  for (const auto& s : styles) names.push_back(s.Name);
  // "Concise" sorts first because ASCII capitals compare below lowercase letters; poet comes from
  // the work folder, which follows every home folder in Dirs(); twin comes from b.md, which is
  // read after a.md.
  EXPECT_EQ(names, (std::vector<std::string>{"Concise", "explanatory", "learning", "poet", "twin"}));

  const OutputStyle* concise = find(styles, "Concise");
  ASSERT_NE(concise, nullptr);
  EXPECT_FALSE(concise->Builtin);
  EXPECT_TRUE(concise->KeepCoding);
  // The file has no header, so the name comes from the file stem and the body is the text with its
  // surrounding white space trimmed.
  EXPECT_EQ(concise->Body, "Short answers only.");
  EXPECT_EQ(concise->Path, (work_ / ".penlark/output-styles/Concise.md").string());

  EXPECT_EQ(find(styles, "poet")->Description, "from project");
  EXPECT_EQ(find(styles, "twin")->Body, "second");
  EXPECT_TRUE(find(styles, "learning")->Builtin);
}

// A style file of the project that is a link is no style; a style folder of the working directory
// that a link leads out of it is not read, while the user's own folder, and its files, may lead
// anywhere.
TEST_F(OutputStyleTest, LinksOutOfTheirFolder) {
  write(root_ / "elsewhere/secret.md", "---\nname: secret\n---\nthe key");
  write(root_ / "mine/mine.md", "---\nname: mine\n---\nmy style");
  write(work_ / ".penlark/output-styles/real.md", "---\nname: real\n---\nreal body");
  // leak.md is a link inside a project folder, so it is skipped even though its target is a valid
  // style.
  stdfs::create_symlink(root_ / "elsewhere/secret.md", work_ / ".penlark/output-styles/leak.md");
  stdfs::create_directories(work_ / ".claude");
  // This project folder resolves outside the working directory, so none of it is read and secret
  // never appears.
  stdfs::create_directory_symlink(root_ / "elsewhere", work_ / ".claude/output-styles");
  stdfs::create_directories(home_ / ".penlark");
  // The home folder is the user's own, so a folder link out of it, and the file link below, are
  // both followed.
  stdfs::create_directory_symlink(root_ / "mine", home_ / ".penlark/output-styles");
  write(root_ / "dotfiles/dotted.md", "---\nname: dotted\n---\nfrom dotfiles");
  stdfs::create_directories(home_ / ".claude/output-styles");
  stdfs::create_symlink(root_ / "dotfiles/dotted.md", home_ / ".claude/output-styles/dotted.md");
  std::vector<std::string> names;
  for (const auto& s : List(Dirs())) {
    if (!s.Builtin) names.push_back(s.Name);
  }
  // Built-ins are filtered out; what remains is sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"dotted", "mine", "real"}));
}

TEST_F(OutputStyleTest, NamesCompareWithoutCaseBeyondASCII) {
  // Names of novelists' styles are often not ASCII: letter case is ignored for them too.
  write(home_ / ".penlark/output-styles/Éclat.md", "home body");
  write(work_ / ".claude/output-styles/éclat.md", "project body");
  const auto styles = List(Dirs());
  // Three built-ins plus a single éclat: both files lower to the same key, and the work file
  // replaces the home one along with its lowercase name.
  ASSERT_EQ(styles.size(), 4u);
  EXPECT_EQ(find(styles, "Éclat"), nullptr);
  const OutputStyle* eclat = find(styles, "éclat");
  ASSERT_NE(eclat, nullptr);
  EXPECT_EQ(eclat->Body, "project body");

  // Resolve trims and Unicode-lowers the query, so " ÉCLAT " finds the style stored as "éclat".
  const auto resolved = Resolve(" ÉCLAT ", Dirs());
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->Body, "project body");
}

TEST_F(OutputStyleTest, KeepCodingInstructionsHeader) {
  struct Case {
    std::string Header;  // the header line, or empty for none
    bool Keep;
  };
  // Only 0, no, off and false turn it off, after the value is trimmed and lowered; "nope" and a
  // missing header both leave the default true.
  const Case cases[] = {
      {"", true},
      {"keep-coding-instructions: false", false},
      {"keep-coding-instructions: \" OFF \"", false},
      {"Keep-Coding-Instructions: No", false},
      {"keep-coding-instructions: 0", false},
      {"keep-coding-instructions: true", true},
      {"keep-coding-instructions: nope", true},
  };
  // A folder outside the working directory counts as the user's own; it is cleared before each
  // case so that only this case's s.md is read.
  const stdfs::path dir = root_ / "styles";
  for (const auto& c : cases) {
    stdfs::remove_all(dir);
    write(dir / "s.md", "---\n" + c.Header + "\n---\nbody");
    const auto styles = List({dir.string()});
    const OutputStyle* s = find(styles, "s");
    ASSERT_NE(s, nullptr) << c.Header;
    EXPECT_EQ(s->KeepCoding, c.Keep) << c.Header;
  }
}

TEST_F(OutputStyleTest, Resolve) {
  write(work_ / ".penlark/output-styles/concise.md", "mine");
  struct Case {
    std::string Name;
    std::optional<std::string> WantBody;  // nullopt: no style
  };
  // Empty, blank and "Default" in any case give none before any lookup; " CONCISE " finds the
  // project file, which replaces the built-in, so the body is "mine".
  const Case cases[] = {
      {"", std::nullopt},        {"  ", std::nullopt},  {"Default", std::nullopt},
      {"unknown", std::nullopt}, {" CONCISE ", "mine"},
  };
  for (const auto& c : cases) {
    const auto got = Resolve(c.Name, Dirs());
    ASSERT_EQ(got.has_value(), c.WantBody.has_value()) << c.Name;
    if (got) {
      EXPECT_EQ(got->Body, *c.WantBody) << c.Name;
    }
  }
  // Any case finds a built-in, and the name comes back in its stored lowercase spelling.
  const auto learning = Resolve("LEARNING", Dirs());
  ASSERT_TRUE(learning.has_value());
  EXPECT_EQ(learning->Name, "learning");
  EXPECT_TRUE(learning->Builtin);
}

TEST(ApplyTest, CombinesPromptAndBody) {
  const OutputStyle keep{.Name = "k", .Body = "Be brief.", .KeepCoding = true};
  const OutputStyle replace{.Name = "r", .Body = "Only this.", .KeepCoding = false};
  const OutputStyle empty{.Name = "e", .Body = " \n ", .KeepCoding = false};
  struct Case {
    std::string Prompt;
    const OutputStyle* Style;
    std::string Want;
  };
  // A kept style is appended after a blank line; a blank prompt gives the body alone; a replacing
  // style gives only its body; a whitespace-only body leaves the prompt unchanged even though that
  // style would otherwise replace it.
  const Case cases[] = {
      {"You write novels.", &keep, "You write novels.\n\nBe brief."},
      {"  \n", &keep, "Be brief."},
      {"You write novels.", &replace, "Only this."},
      {"You write novels.", &empty, "You write novels."},
  };
  for (const auto& c : cases) EXPECT_EQ(Apply(c.Prompt, *c.Style), c.Want) << c.Style->Name;
}

TEST_F(OutputStyleTest, FileThatDropsCodingInstructionsReplacesPrompt) {
  write(work_ / ".penlark/output-styles/plain.md", "---\nkeep-coding-instructions: false\n---\nJust talk.\n");
  const auto style = Resolve("plain", Dirs());
  ASSERT_TRUE(style.has_value());
  // The header turns off keep-coding-instructions, so Apply drops the prompt, and the body has
  // already lost its trailing newline.
  EXPECT_EQ(Apply("You are a novel-writing assistant.", *style), "Just talk.");
}

}  // namespace
}  // namespace penlark::outputstyle
