/*
 * Exercises the command loader, template rendering and the slash_command tool against real files
 * in a temporary directory. LoadTest points HOME and XDG_CONFIG_HOME into that directory, so every
 * folder the loader consults, the user's own included, is built by the test. The link cases
 * rebuild the tree for each case and run each load twice, with the openat2 toggle off and then on.
 * RenderTest and the tool tests need no files: they feed bodies, argument lists and JSON argument
 * strings, and compare the exact output text.
 */
#include "command/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/env.h"
#include "base/fs.h"
#include "config/config.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace penlark::command {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace stdfs = std::filesystem;

class LoadTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Both variables must be set before any Load, because the expected sources below lie under
    // home/ and xdg/ of the temporary directory.
    env_.Set("HOME", path("home"));
    env_.Set("XDG_CONFIG_HOME", path("xdg"));
  }
  void TearDown() override {
    // Restored before the base teardown removes the directory, so later tests see the real
    // environment again.
    env_.Restore();
    TempDirTest::TearDown();
  }
  void put(const std::string& rel, const std::string& text) {
    // Parent folders are created first, so a deep path such as git/commit.md can be written in one
    // call.
    stdfs::create_directories(stdfs::path(path(rel)).parent_path());
    write(rel, text);
  }

  testsupport::ScopedEnv env_;
};

TEST_F(LoadTest, NamesPrecedenceAndLinks) {
  put("home/.claude/commands/git/commit.md", "from home");
  put("proj/.penlark/commands/git/commit.md",
      "---\ndescription: Commit staged work\nargument-hint: <message>\nother: x\n---\n\n  Commit with $1.  \n");
  put("proj/.claude/commands/review.md", "claude review");
  put("proj/.penlark/commands/review.md", "penlark review");
  put("proj/.agents/commands/agents.md", "agents");
  put("xdg/penlark/commands/cfg.md", "\xEF\xBB\xBF---\r\ndescription: \"quoted\"\r\n---\r\nline one\r\nline two\r\n");
  put("proj/.penlark/commands/Shout.MD", "loud");
  put("proj/.penlark/commands/notes.txt", "not a command");
  put("proj/.penlark/commands/.hidden/h.md", "hidden");
  put("proj/.penlark/commands/shared/s.md", "shared");
  // zlink sorts after shared, so shared is walked first. zlink resolves to the same folder, is
  // already in the visited set and is skipped, so no zlink:s command appears.
  stdfs::create_directory_symlink(path("proj/.penlark/commands/shared"), path("proj/.penlark/commands/zlink"));
  // A link back to the top folder resolves to a folder already visited, which ends the walk
  // instead of looping.
  stdfs::create_directory_symlink(path("proj/.penlark/commands"), path("proj/.penlark/commands/shared/up"));
  // A dangling link fails stat and is passed over without any error.
  stdfs::create_symlink(path("nowhere.md"), path("proj/.penlark/commands/dangling.md"));
  put("proj/.penlark/commands/huge.md", "");
  // One byte over the 4 MiB cap: the read of this file fails and its name must reach Err, while
  // the other commands still load.
  stdfs::resize_file(path("proj/.penlark/commands/huge.md"), (4u << 20) + 1);

  // No project is given, so every folder here counts as the user's own and its links are followed
  // wherever they lead.
  auto loaded = Load(config::CommandDirsForRoot(path("proj")));
  std::vector<std::string> got;
  for (const auto& c : loaded.Commands) got.push_back(c.Name + " <- " + c.Source.substr(dir_.size() + 1));
  // Sorted by byte order, so .hidden:h and Shout.MD come before the lower-case names. Shout.MD is
  // found because the walk matches the extension ignoring case, yet keeps .MD in its name because
  // only a lower-case .md is removed. review and git:commit come from .penlark, the later folder,
  // replacing the ones in .claude and in the home folder.
  EXPECT_THAT(got, ElementsAre(".hidden:h <- proj/.penlark/commands/.hidden/h.md",
                               "Shout.MD <- proj/.penlark/commands/Shout.MD",
                               "agents <- proj/.agents/commands/agents.md", "cfg <- xdg/penlark/commands/cfg.md",
                               "git:commit <- proj/.penlark/commands/git/commit.md",
                               "review <- proj/.penlark/commands/review.md",
                               "shared:s <- proj/.penlark/commands/shared/s.md"));
  // Index 4 is git:commit in the sorted list. The unknown header key "other" is ignored, and the
  // body loses its blank lines and surrounding spaces.
  const auto& commit = loaded.Commands[4];
  EXPECT_EQ(commit.Description, "Commit staged work");
  EXPECT_EQ(commit.ArgHint, "<message>");
  EXPECT_EQ(commit.Body, "Commit with $1.");
  // cfg shows the byte order mark removed and each CRLF turned into LF before the header is split.
  // The quotes around the description are expected to be gone.
  EXPECT_EQ(loaded.Commands[3].Description, "quoted");
  EXPECT_EQ(loaded.Commands[3].Body, "line one\nline two");

  ASSERT_TRUE(loaded.Err);
  EXPECT_THAT(loaded.Err->Message(), StartsWith("command load: "));
  EXPECT_THAT(loaded.Err->Message(), HasSubstr("huge.md"));

  // Missing folders are no error.
  auto none = Load({path("missing"), path("proj/.penlark/commands/notes.txt")});
  // A missing folder and a path that is a plain file both fail the directory check and are skipped
  // without an error.
  EXPECT_TRUE(none.Commands.empty());
  EXPECT_FALSE(none.Err);
}

// A project's command files are read beneath their folder: links that stay inside work, a file or
// folder a link leads outside is refused and named in Err, a dangling link is passed over, with
// either way of opening beneath a folder. The user's own folders (the home's and the user's
// configuration folder) may link anywhere, as a dotfiles folder does.
TEST_F(LoadTest, LinksThatLeaveTheirFolderAreRefusedInTheProjectOnly) {
  // secret lies outside every command folder and survives the removals done for each case, so the
  // outward links of every case have a target.
  put("secret/id.md", "the key");
  put("secret/dir/k.md", "a key in a folder");
  struct Case {
    std::string Folder;
    std::vector<std::string> Want;
    bool Refused;
  };
  // Each case builds the same tree in a different folder. The project's folder keeps only what
  // stays inside it, while the home and configuration folders also yield leaving, up and outer:k.
  const std::vector<Case> cases = {
      {"proj/.penlark/commands", {"inner:s=in sub", "inside=real", "real=real"}, true},
      {"home/.penlark/commands",
       {"inner:s=in sub", "inside=real", "leaving=the key", "outer:k=a key in a folder", "real=real",
        "up=the key"},
       false},
      {"xdg/penlark/commands",
       {"inner:s=in sub", "inside=real", "leaving=the key", "outer:k=a key in a folder", "real=real",
        "up=the key"},
       false},
  };
  for (const auto& c : cases) {
    const std::string& folder = c.Folder;
    SCOPED_TRACE(folder);
    stdfs::remove_all(path("proj"));
    stdfs::remove_all(path("home"));
    stdfs::remove_all(path("xdg"));
    put(folder + "/real.md", "real");
    put(folder + "/sub/s.md", "in sub");
    // inside.md and inner are relative links that stay in the folder. leaving.md is absolute and
    // up.md climbs three levels; both reach secret/id.md. outer points at secret/dir.
    stdfs::create_symlink("real.md", path(folder + "/inside.md"));
    stdfs::create_symlink(path("secret/id.md"), path(folder + "/leaving.md"));
    stdfs::create_symlink("../../../secret/id.md", path(folder + "/up.md"));
    stdfs::create_symlink("missing.md", path(folder + "/dangling.md"));
    stdfs::create_directory_symlink("sub", path(folder + "/inner"));
    stdfs::create_directory_symlink(path("secret/dir"), path(folder + "/outer"));
    // Each case runs with openat2 allowed and then disabled, and both runs must give the same
    // commands and refusals.
    for (bool element_walk : {false, true}) {
      base::fs::TestingDisableOpenat2(element_walk);
      // The project is given this time, so only the folder under proj is held to its own boundary.
      auto loaded = Load(config::CommandDirsForRoot(path("proj")), path("proj"));
      std::vector<std::string> got;
      for (const auto& cmd : loaded.Commands) got.push_back(cmd.Name + "=" + cmd.Body);
      // "inner" comes first and walks sub, which is then not walked again.
      EXPECT_EQ(got, c.Want) << element_walk;
      if (!c.Refused) {
        EXPECT_FALSE(loaded.Err) << element_walk;
        continue;
      }
      ASSERT_TRUE(loaded.Err) << element_walk;
      // Both outward file links and the outward folder link must be named in Err. The dangling
      // link must not be named, because a broken link is no refusal.
      for (const char* named :
           {"/leaving.md leads outside", "/up.md leads outside", "/outer is a link to a folder outside"}) {
        EXPECT_THAT(loaded.Err->Message(), HasSubstr(named)) << element_walk;
      }
      EXPECT_THAT(loaded.Err->Message(), ::testing::Not(HasSubstr("dangling"))) << element_walk;
    }
    // Leaves openat2 enabled for the next case and for later tests.
    base::fs::TestingDisableOpenat2(false);
  }

  // The project's command folder itself leads out of the project: none of it is read. The user's
  // may lead wherever the user put it.
  stdfs::remove_all(path("proj"));
  stdfs::remove_all(path("home"));
  stdfs::remove_all(path("xdg"));
  stdfs::create_directories(path("proj/.penlark"));
  // The project's command folder is itself a link to secret. It resolves outside the project, so
  // Load skips it whole and reports it.
  stdfs::create_directory_symlink(path("secret"), path("proj/.penlark/commands"));
  auto loaded = Load(config::CommandDirsForRoot(path("proj")), path("proj"));
  EXPECT_TRUE(loaded.Commands.empty());
  ASSERT_TRUE(loaded.Err);
  EXPECT_THAT(loaded.Err->Message(),
              HasSubstr(path("proj/.penlark/commands") + " leads outside the project"));
  stdfs::remove_all(path("proj"));
  stdfs::create_directories(path("home/.penlark"));
  // The same link from the home folder's command folder is followed, giving both files of secret
  // and no error.
  stdfs::create_directory_symlink(path("secret"), path("home/.penlark/commands"));
  loaded = Load(config::CommandDirsForRoot(path("proj")), path("proj"));
  std::vector<std::string> got;
  for (const auto& c : loaded.Commands) got.push_back(c.Name);
  EXPECT_THAT(got, ElementsAre("dir:k", "id"));
  EXPECT_FALSE(loaded.Err);

  // Run in a folder that holds the user's configuration folder, that folder is still the user's:
  // its link into a dotfiles folder is followed.
  stdfs::remove_all(path("home"));
  put("xdg/penlark/commands/.keep", "");
  stdfs::create_symlink(path("secret/id.md"), path("xdg/penlark/commands/x.md"));
  // The temporary directory is now the project, so xdg/penlark/commands lies inside it. It still
  // counts as the user's own because it lies within the user configuration folder. .keep only
  // creates the folder and is not a command.
  loaded = Load(config::CommandDirsForRoot(dir_), dir_);
  got.clear();
  for (const auto& c : loaded.Commands) got.push_back(c.Name + "=" + c.Body);
  EXPECT_THAT(got, ElementsAre("x=the key"));
}

TEST(RenderTest, Substitution) {
  struct Case {
    std::string Body;
    std::vector<std::string> Args;
    std::string Want;
  };
  // $0 is below the first argument, $3 is past the last, and the long number does not fit size_t,
  // so all three render empty. $$1 gives a literal $ followed by 1, and $10 takes both digits.
  const std::vector<Case> cases = {
      {"first $1, second $2, all $ARGUMENTS, cost $$5", {"a", "b"}, "first a, second b, all a b, cost $5"},
      {"[$0][$3][$99999999999999999999]", {"a", "b"}, "[][][]"},
      {"$ARGUMENTS|$1", {}, "|"},
      {"$$1 $$$1", {"x"}, "$1 $x"},
      {"$10 $1", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten 1"},
      {"plain $ and $arguments and $", {"a"}, "plain $ and $arguments and $"},
      {"$1", {"$2"}, "$2"},  // replaced text is not scanned again
      {"", {"a"}, ""},
  };
  for (const auto& c : cases) {
    Command cmd;
    cmd.Body = c.Body;
    EXPECT_EQ(cmd.Render(c.Args), c.Want) << c.Body;
  }
}

std::string run(tool::Tool& t, const std::string& args) {
  auto r = t.Execute(base::Context::Background(), args);
  return r.Err ? "error: " + r.Err->Message() : r.Output;
}

TEST(SlashCommandToolTest, ListingExpansionAndErrors) {
  auto echo = [](std::string prefix) {
    return [prefix](const std::vector<std::string>& args) {
      std::string out = prefix;
      for (const auto& a : args) out += "[" + a + "]";
      return out;
    };
  };
  // The blank-padded name is trimmed and loses its slash. The lone slash becomes empty and is
  // dropped. The second review replaces the first.
  std::vector<SlashEntry> entries = {
      {"review", "Skill review", "", echo("skill:")},
      {" /git:commit ", "Commit staged work", "<message>", echo("commit:")},
      {"/", "dropped", "", echo("x")},
      {"bare", "", "", echo("bare:")},
      {"review", "Command review", "[focus]", echo("command:")},  // a command shadows a skill
  };
  auto t = NewSlashCommandTool(entries);
  EXPECT_TRUE(t->ReadOnly());
  EXPECT_EQ(t->Name(), "slash_command");
  EXPECT_EQ(t->Description(),
            "Invoke a project slash command (a reusable prompt template or skill) by name. Returns the command's "
            "expanded prompt text for you to act on in this turn — it does not run on its own. Call with an empty "
            "command (or \"list\") to see what's available. Available: bare, git:commit, review.");

  // bare has neither hint nor description, so its row is the name alone. The trailing newline is
  // cut from the last row.
  const std::string listing =
      "Available slash commands:\n- /bare\n- /git:commit <message> — Commit staged work\n- /review [focus] — "
      "Command review";
  struct Case {
    std::string Args;
    std::string Want;
  };
  // An empty argument string is read as an empty object. LIST matches ignoring case, but command
  // names are looked up exactly, so Review fails. Quotes group nothing: the quoted pair splits
  // into two arguments that keep their quote marks.
  const std::vector<Case> cases = {
      {"", listing},
      {R"({"command":"/LIST"})", listing},
      {R"({"command":" List "})", listing},
      {R"({"command":"/"})", listing},
      {R"({"command":"/review","arguments":"  \"two words\"   tail "})",
       "Expanded /review — follow these instructions now:\n\ncommand:[\"two][words\"][tail]"},
      {R"({"command":"git:commit"})", "Expanded /git:commit — follow these instructions now:\n\ncommit:"},
      {R"({"command":"reveiw"})", "error: no slash command \"reveiw\"; available: bare, git:commit, review"},
      {R"({"command":"Review"})", "error: no slash command \"Review\"; available: bare, git:commit, review"},
      {R"({"command":["review"]})", "error: invalid args: cannot read array \"command\" as a string"},
      {"[1]", "error: invalid args: cannot read array as the arguments object"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(*t, c.Args), c.Want) << c.Args;

  Command cmd;
  cmd.Body = "Review $1 then $ARGUMENTS";
  // Wrapping Command::Render shows the split arguments reaching the template: "a b" gives $1 = a
  // and $ARGUMENTS = a b.
  auto from_command = NewSlashCommandTool({{"r", "", "", [cmd](const auto& a) { return cmd.Render(a); }}});
  EXPECT_EQ(run(*from_command, R"({"command":"r","arguments":"a b"})"),
            "Expanded /r — follow these instructions now:\n\nReview a then a b");
}

TEST(SlashCommandToolTest, NoEntries) {
  auto t = NewSlashCommandTool({});
  EXPECT_THAT(t->Description(), testing::EndsWith("see what's available. No slash commands are configured in this project."));
  EXPECT_EQ(run(*t, R"({"command":""})"), "No slash commands are configured in this project.");
  // With no entries, the list of available names after the colon is empty.
  EXPECT_EQ(run(*t, R"({"command":"x"})"), "error: no slash command \"x\"; available: ");
  EXPECT_EQ(t->Schema(),
            R"({"type":"object","properties":{"command":{"type":"string","description":"Slash command name (with or )"
            R"(without a leading slash). Empty or \"list\" returns the available commands."},"arguments":{"type":)"
            R"("string","description":"Arguments passed to the command, as you'd type them after the name )"
            R"((space-separated)."}}})");
}

}  // namespace
}  // namespace penlark::command
