/*
 * Tests the edit setters' validation and normalisation against Default(), then EditFile and the
 * whole-file save against real files in a temporary home. The file tests check that an edit
 * rewrites only the lines of the keys it changes and keeps comments, layout, file mode and
 * symbolic links. They also check that nothing is written when the file fails to load or the
 * change fails, and that no temporary file is left behind, even after a writer is killed half way.
 * Line comparisons go through diffLines, and tomlChanges runs python's tomllib as a second,
 * independent reader of the same files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "config/config.h"
#include "config/test_home.h"
#include "permission/permission.h"

namespace penlark::config {
namespace {

// Default() is expected to hold the provider used below. The rejected "yes" leaves the value set
// by " ASK ", and each message quotes the text as it was passed, before trimming.
TEST(EditTest, SimpleSetters) {
  Config c = Default();
  ASSERT_TRUE(c.SetAutoPlan(" ASK "));
  EXPECT_EQ(c.Agent.AutoPlan, "on");
  EXPECT_EQ(c.SetAutoPlan("yes").error().Message(), "auto_plan \"yes\": must be off|on");
  EXPECT_EQ(c.Agent.AutoPlan, "on");

  // AUTO folds to auto, which stores the empty value.
  ASSERT_TRUE(c.SetLanguage("AUTO"));
  EXPECT_EQ(c.Language, "");
  ASSERT_TRUE(c.SetLanguage(" En "));
  EXPECT_EQ(c.Language, "en");
  EXPECT_EQ(c.SetLanguage("fr").error().Message(), "language \"fr\": must be auto|en|zh");
  EXPECT_EQ(c.SetDesktopLanguage("fr").error().Message(), "desktop language \"fr\": must be auto|en|zh");

  ASSERT_TRUE(c.SetProviderEffort("deepseek-pro", " MAX "));
  EXPECT_EQ(c.Provider("deepseek-pro")->Effort, "max");
  EXPECT_EQ(c.SetProviderThinking("nope", "on").error().Message(),
            "set provider thinking: no provider \"nope\"");
}

// Commands typed through an input method often carry a full-width (U+3000) or no-break
// (U+00A0) space, and effort or thinking texts may hold letters outside ASCII.
TEST(EditTest, TrimsUnicodeSpaceAndFoldsCase) {
  Config c = Default();
  // The leading U+3000 and the trailing U+00A0 are removed, and the accented capitals fold to
  // lower case.
  ASSERT_TRUE(c.SetProviderEffort("deepseek-pro", "\u3000\u00c9LEV\u00c9\u00a0"));
  EXPECT_EQ(c.Provider("deepseek-pro")->Effort, "\u00e9lev\u00e9");
  ASSERT_TRUE(c.SetProviderThinking("deepseek-pro", "\u00a0\u00c4N "));
  EXPECT_EQ(c.Provider("deepseek-pro")->Thinking, "\u00e4n");
  ASSERT_TRUE(c.SetLanguage("\u3000EN\u3000"));
  EXPECT_EQ(c.Language, "en");
  ASSERT_TRUE(c.SetAutoPlan("on\u3000"));
  EXPECT_EQ(c.Agent.AutoPlan, "on");
  ASSERT_TRUE(c.AddPermissionRule("\u00a0Allow", "bash(git *)\u3000"));
  EXPECT_EQ(c.Permissions.Allow, (std::vector<std::string>{"bash(git *)"}));
  ASSERT_TRUE(c.SetSkillEnabled("\u3000review\u3000", false));
  EXPECT_EQ(c.Skills.DisabledSkills, (std::vector<std::string>{"review"}));
  PluginEntry p;
  p.Name = "remote";
  p.Type = "\u3000HTTP";
  p.Url = "\u3000";
  EXPECT_EQ(c.UpsertPlugin(p).error().Message(),
            "plugin \"remote\": url is required for a \u3000HTTP server");
}

TEST(EditTest, UpsertProvider) {
  Config c = Default();
  ProviderEntry e;
  e.Name = "deepseek-pro";
  e.Kind = "openai";
  e.BaseUrl = "https://x";
  e.Model = "m";
  // Default() holds four providers with this one second, so the upsert replaces index 1 without
  // adding an entry.
  ASSERT_TRUE(c.UpsertProvider(e));
  ASSERT_EQ(c.Providers.size(), 4u);
  EXPECT_EQ(c.Providers[1], e);  // replaced whole: fields left empty are empty now
  EXPECT_FALSE(c.Providers[1].Price.has_value());
  // Names match case-sensitively, so a different spelling appends a fifth entry.
  e.Name = "DeepSeek-Pro";
  ASSERT_TRUE(c.UpsertProvider(e));
  EXPECT_EQ(c.Providers.size(), 5u);

  struct Case {
    ProviderEntry Entry;
    std::string Want;
  };
  auto entry = [](std::string name, std::string kind, std::string url, std::string model) {
    ProviderEntry p;
    p.Name = std::move(name);
    p.Kind = std::move(kind);
    p.BaseUrl = std::move(url);
    p.Model = std::move(model);
    p.Models = {"listed"};
    return p;
  };
  // "p " only has to be non-empty after trimming; the message shows it untrimmed.
  const std::vector<Case> cases = {
      {entry(" ", "openai", "u", "m"), "provider: name is required"},
      {entry("p ", " ", "u", "m"), "provider \"p \": kind is required"},
      {entry("p", "openai", "", "m"), "provider \"p\": base_url is required"},
      {entry("p", "openai", "u", ""), "provider \"p\": model is required"},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.UpsertProvider(tc.Entry).error().Message(), tc.Want);
  // Validation runs before any lookup, so the failed upserts add nothing.
  EXPECT_EQ(c.Providers.size(), 5u);
}

TEST(EditTest, PluginsAndRules) {
  Config c = Default();
  PluginEntry p;
  p.Name = "remote";
  // The type matches after folding, so Streamable-HTTP is accepted.
  p.Type = "Streamable-HTTP";
  p.Url = "https://x";
  ASSERT_TRUE(c.UpsertPlugin(p));
  // The rejections below return before the lookup, so the accepted remote entry is not touched by
  // them.
  p.Type = "ws";
  EXPECT_EQ(c.UpsertPlugin(p).error().Message(),
            "plugin \"remote\": unknown type \"ws\" (want stdio|http|sse)");
  p.Type = "sse";
  p.Url = " ";
  EXPECT_EQ(c.UpsertPlugin(p).error().Message(), "plugin \"remote\": url is required for a sse server");
  PluginEntry s;
  s.Name = "local";
  // No type means stdio, which needs a command.
  EXPECT_EQ(c.UpsertPlugin(s).error().Message(), "plugin \"local\": command is required for a stdio server");
  s.Command = "srv";
  ASSERT_TRUE(c.UpsertPlugin(s));
  EXPECT_TRUE(c.RemovePlugin("remote"));
  EXPECT_FALSE(c.RemovePlugin("remote"));
  // Only the stdio entry named local is left.
  ASSERT_EQ(c.Plugins.size(), 1u);

  // List name and rule are both trimmed, so the second call finds the same text already there and
  // adds nothing.
  ASSERT_TRUE(c.AddPermissionRule(" Allow ", " bash(git *) "));
  ASSERT_TRUE(c.AddPermissionRule("allow", "bash(git *)"));
  EXPECT_EQ(c.Permissions.Allow, (std::vector<std::string>{"bash(git *)"}));
  EXPECT_EQ(c.AddPermissionRule("block", "bash").error().Message(),
            "unknown permission list \"block\" (want allow|ask|deny)");
  // The rule is quoted after trimming.
  EXPECT_EQ(c.AddPermissionRule("deny", " (x) ").error().Message(),
            "invalid permission rule \"(x)\" (want \"ToolName\" or \"ToolName(glob)\")");

  // Set directly, bypassing the setter, with a duplicate and an invalid name; a single
  // SetSkillEnabled call leaves one review.
  c.Skills.DisabledSkills = {"review", "bad name", "review"};
  ASSERT_TRUE(c.SetSkillEnabled(" review ", false));
  EXPECT_EQ(c.Skills.DisabledSkills, (std::vector<std::string>{"review"}));
  ASSERT_TRUE(c.SetSkillEnabled("review", true));
  EXPECT_TRUE(c.Skills.DisabledSkills.empty());
  // The space makes the name invalid.
  EXPECT_FALSE(c.SetSkillEnabled("bad name", false));
}

class EditFileTest : public testing::TempHomeTest {};

TEST_F(EditFileTest, RagSettersSave) {
  write(projectFile(), "default_model = \"keep\"\n");
  // The mode is set so that the end of the test can check the setters keep it.
  ASSERT_EQ(::chmod(projectFile().c_str(), 0644), 0);
  Config c = LoadForEdit("penlark.toml");
  // Each RAG setter writes the file itself, so reading the file back with LoadForEdit shows what
  // was saved.
  EXPECT_EQ(c.SetRAGTopK(0).error().Message(), "top_k must be between 1 and 50, got 0");
  EXPECT_FALSE(c.SetRAGTopK(51));
  // The rejected values reached neither memory nor the file, which has no rag section and reads
  // back top_k 0.
  EXPECT_EQ(LoadForEdit("penlark.toml").Rag.TopK, 0);
  ASSERT_TRUE(c.SetRAGTopK(50));
  EXPECT_EQ(LoadForEdit("penlark.toml").Rag.TopK, 50);

  write(project_ + "/corpus/a.txt", "x");
  // An existing file is not a directory.
  EXPECT_EQ(c.SetRAGLocalPath("corpus/a.txt").error().Message(),
            "path \"corpus/a.txt\" is not a valid directory");
  // Resolved against the working directory, the project folder here; the saved path is absolute,
  // with "./" and the trailing slash gone.
  ASSERT_TRUE(c.SetRAGLocalPath("./corpus/"));
  Config back = LoadForEdit("penlark.toml");
  EXPECT_EQ(back.Rag.LocalPath, project_ + "/corpus");
  EXPECT_EQ(back.Rag.Mode, "local");
  EXPECT_TRUE(back.Rag.Enabled);
  // Keys outside rag survive the setter's write.
  EXPECT_EQ(back.DefaultModel, "keep");
  ASSERT_TRUE(c.SetRAGEndpoint(" https://kb "));
  // The endpoint keeps its spaces, since it is stored untrimmed.
  EXPECT_EQ(LoadForEdit("penlark.toml").Rag.Endpoint, " https://kb ");
  EXPECT_EQ(LoadForEdit("penlark.toml").Rag.Mode, "remote");
  EXPECT_EQ(mode(projectFile()), 0644u);
}

// The file's keys as TOML text in one canonical form.
std::string canonical(const std::string& text) {
  std::ostringstream os;
  os << toml::toml_formatter{toml::parse(text)};
  return os.str();
}

PluginEntry stdioPlugin(std::string name, std::string command) {
  PluginEntry p;
  p.Name = std::move(name);
  p.Command = std::move(command);
  return p;
}

// An edit writes what the change altered and nothing else: no defaults (a project file holding
// them would override the user's own settings), the file's other keys and entries as they were.
TEST_F(EditFileTest, EditFileWritesOnlyTheChange) {
  struct Case {
    std::string Name;
    std::optional<std::string> Before;  // nullopt: no file
    std::function<base::Status(Config&)> Change;
    std::string Want;
  };
  // Two plugin entries, one with an inline headers table, below an agent table: enough to see that
  // an edit of one entry leaves the other entry and the surrounding keys as they were.
  const std::string two = "[agent]\nmax_steps = 9\n\n[[plugins]]\nname = \"a\"\ncommand = \"x\"\ntier = \"lazy\"\n"
                          "headers = { Authorization = \"Bearer t\", Accept = \"text/plain\" }\n\n"
                          "[[plugins]]\nname = \"b\"\ncommand = \"y\"\n";
  // Throws instead of returning a reference to nothing when no plugin has the name, so a wrong
  // case fails loudly.
  auto plugin = [](Config& c, const std::string& name) -> PluginEntry& {
    for (auto& p : c.Plugins) {
      if (p.Name == name) return p;
    }
    throw std::runtime_error("no plugin " + name);
  };
  const std::vector<Case> cases = {
      {"one entry's tier", two,
       [&](Config& c) {
         plugin(c, "a").Tier = "eager";
         return base::Ok();
       },
       "[agent]\nmax_steps = 9\n[[plugins]]\nname = \"a\"\ncommand = \"x\"\ntier = \"eager\"\n"
       "headers = { Authorization = \"Bearer t\", Accept = \"text/plain\" }\n"
       "[[plugins]]\nname = \"b\"\ncommand = \"y\"\n"},
      {"a header dropped", two,
       [&](Config& c) {
         plugin(c, "a").Headers.erase("Authorization");
         return base::Ok();
       },
       "[agent]\nmax_steps = 9\n[[plugins]]\nname = \"a\"\ncommand = \"x\"\ntier = \"lazy\"\n"
       "headers = { Accept = \"text/plain\" }\n[[plugins]]\nname = \"b\"\ncommand = \"y\"\n"},
      {"an entry removed", two,
       [](Config& c) { return c.RemovePlugin("a") ? base::Ok() : base::Fail("no a"); },
       "[agent]\nmax_steps = 9\n[[plugins]]\nname = \"b\"\ncommand = \"y\"\n"},
      {"an entry added to a missing file", std::nullopt,
       [](Config& c) { return c.UpsertPlugin(stdioPlugin("new", "z")); },
       "[[plugins]]\nname = \"new\"\ncommand = \"z\"\n"},
      {"a section switch", "default_model = \"keep\"\n",
       [](Config& c) {
         c.Codegraph.Enabled = false;
         return base::Ok();
       },
       "default_model = \"keep\"\n[codegraph]\nenabled = false\n"},
      {"a value set to what the file holds", two, [](Config&) { return base::Ok(); }, two},
      // The setter writes the whole tree itself before the edit settles what stays.
      {"a setter that saves itself", "default_model = \"keep\"\n", [](Config& c) { return c.SetRAGTopK(7); },
       "default_model = \"keep\"\n[rag]\ntop_k = 7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from nothing, so a case with no Before runs against a missing file.
    std::filesystem::remove(projectFile());
    if (c.Before) {
      write(projectFile(), *c.Before);
      ASSERT_EQ(::chmod(projectFile().c_str(), 0644), 0);
    }
    // EditFile hands Change the file's own configuration; only what Change alters may reach the
    // file.
    ASSERT_TRUE(EditFile(projectFile(), c.Change));
    // Fields the renderer spells out for an entry (its type, say) may join the changed entry.
    std::string got = canonical(read(projectFile()));
    // Erases every occurrence, since more than one entry might gain the field.
    for (const std::string extra : {"type = 'stdio'\n"}) {
      for (size_t at; (at = got.find(extra)) != std::string::npos;) got.erase(at, extra.size());
    }
    EXPECT_EQ(got, canonical(c.Want));
    // A file the edit creates is private; one that was there keeps its mode.
    EXPECT_EQ(mode(projectFile()), c.Before ? 0644u : 0600u);
  }
}

// The user's own choices survive an edit of the project file.
TEST_F(EditFileTest, EditOfTheProjectFileKeepsTheUserSettings) {
  // The user file holds choices that the project file does not; had the edit written defaults into
  // the project file, loading would show those instead.
  write(userFile(), "default_model = \"mine\"\nlanguage = \"en\"\n[permissions]\nmode = \"allow\"\n");
  write(projectFile(), "[[plugins]]\nname = \"p\"\ncommand = \"x\"\n");
  ASSERT_TRUE(EditFile(projectFile(), [](Config& c) {
    c.Plugins[0].Tier = "background";
    return base::Ok();
  }));
  // The loaded result must carry the user's three values and the project's new tier.
  auto cfg = LoadUnfilteredForRoot(".");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->DefaultModel, "mine");
  EXPECT_EQ(cfg->Language, "en");
  EXPECT_EQ(cfg->Permissions.Mode, "allow");
  ASSERT_EQ(cfg->Plugins.size(), 1u);
  EXPECT_EQ(cfg->Plugins[0].Tier, "background");
}

TEST_F(EditFileTest, EditFileLeavesAFileThatDoesNotLoad) {
  // An unclosed table header, so the file does not parse.
  const std::string broken = "[[plugins]\nname = ";
  write(projectFile(), broken);
  bool called = false;
  // Loading fails, so EditFile returns an error before Change runs, and the file keeps its bytes.
  EXPECT_FALSE(EditFile(projectFile(), [&](Config&) {
    called = true;
    return base::Ok();
  }));
  EXPECT_FALSE(called);
  EXPECT_EQ(read(projectFile()), broken);
  // A change that fails writes nothing either.
  write(projectFile(), "default_model = \"x\"\n");
  // The change's own error is returned as it is.
  EXPECT_EQ(EditFile(projectFile(), [](Config&) { return base::Fail("no"); }).error().Message(), "no");
  EXPECT_EQ(read(projectFile()), "default_model = \"x\"\n");
}

// A configuration file kept elsewhere (a dotfiles folder) and linked into place stays linked
// after a save, the file it leads to gets the new text, and a file keeps the mode it had: a
// penlark.toml shared with the team stays readable by it. Only a file penlark creates is 0600.
TEST_F(EditFileTest, ASaveWritesTheLinkedFileAndKeepsItsMode) {
  struct Case {
    std::string Name;
    bool User;                     // the user's config.toml, else the project's penlark.toml
    bool Linked;                   // the path is a link into another folder
    std::optional<unsigned> Mode;  // nullopt: no file yet (for a link: the link leads nowhere yet)
    unsigned Want;
  };
  // Each file that existed keeps its mode, 0640 and 0644 alike; only a file the write creates,
  // through a dangling link or at a new path, gets 0600.
  const std::vector<Case> cases = {
      {"a linked config.toml", true, true, 0640, 0640},
      {"a linked penlark.toml shared with others", false, true, 0644, 0644},
      {"a penlark.toml shared with others", false, false, 0644, 0644},
      {"a link whose file is not there yet", true, true, std::nullopt, 0600},
      {"a new penlark.toml", false, false, std::nullopt, 0600},
  };
  // The two ways a file is written: an edit of what changed (/effort, /language) and a whole save
  // (a remembered permission rule, the MCP manager).
  const std::vector<std::pair<std::string, std::function<base::Status(const std::string&)>>> writers = {
      {"edit",
       [](const std::string& path) {
         return EditFile(path, [](Config& c) { return c.SetProviderEffort("deepseek-pro", "max"); });
       }},
      {"save",
       [](const std::string& path) {
         // A whole save: load, change, then SaveTo the same path.
         Config c = LoadForEdit(path);
         if (auto st = c.SetProviderEffort("deepseek-pro", "max"); !st) return st;
         return c.SaveTo(path);
       }},
  };
  // Link targets live here, outside both configuration folders.
  const std::string dotfiles = root_ + "/dotfiles";
  for (const auto& [how, save] : writers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(how + ": " + c.Name);
      const std::string path = c.User ? userFile() : projectFile();
      // For a linked case the file itself sits in dotfiles under the same name, and path becomes a
      // symbolic link to it.
      const std::string target =
          c.Linked ? dotfiles + "/" + std::filesystem::path(path).filename().string() : path;
      // Clean state for each case: no link, target or folder is left from the previous one.
      std::filesystem::remove_all(dotfiles);
      std::filesystem::remove(path);
      std::filesystem::create_directories(dotfiles);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      if (c.Mode) {
        write(target, "default_model = \"keep\"\n");
        ASSERT_EQ(::chmod(target.c_str(), *c.Mode), 0);
      }
      // Created even when target is missing, which gives the link that leads nowhere.
      if (c.Linked) std::filesystem::create_symlink(target, path);

      ASSERT_TRUE(save(path));
      // The save must write through the link, not replace it with a plain file.
      EXPECT_EQ(std::filesystem::is_symlink(path), c.Linked);
      EXPECT_EQ(mode(target), c.Want);
      const std::string text = read(target);
      // The change reached the target, and when a file was there before, its old key survived as
      // well.
      EXPECT_NE(text.find("effort"), std::string::npos) << text;
      if (c.Mode) {
        EXPECT_NE(text.find("default_model = \"keep\""), std::string::npos) << text;
      }
      // Nothing is left beside the link or beside the file.
      for (const auto& dir : {std::filesystem::path(path).parent_path().string(), dotfiles}) {
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
          const std::string name = e.path().filename().string();
          EXPECT_FALSE(base::fs::TempFileOwner(name).has_value()) << name;
        }
      }
    }
  }
}

// Installed as the replace-step hook in the child process; SIGKILL at the step named "half
// written" ends the process at once, so no cleanup of its temporary file runs.
void killHalfWay(std::string_view step) {
  if (step == "half written") ::raise(SIGKILL);
}

// An edit killed half way leaves the file as it was and a temporary file named after its writer;
// the next edit removes it (another process's that still runs stays), and nothing else is left.
TEST_F(EditFileTest, TheNextEditRemovesWhatAKilledEditLeft) {
  const std::string before = "language = \"en\"\ndefault_model = \"mine\"\n";
  write(userFile(), before);
  const std::string dir = xdg_ + "/penlark";
  // A temporary file whose name says pid 1 wrote it; pid 1 is running, so the next edit must keep
  // the file.
  const std::string running = dir + "/" + base::fs::TempNameOf("config.toml", 1, 9);  // pid 1 runs
  write(running, "another writer's");
  auto edit = [&](std::string_view language) {
    return EditFile(userFile(), [&](Config& c) { return c.SetLanguage(language); });
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> names_before = names();
  // The kill happens in a forked child so the test process survives; the child reaches _exit only
  // if the hook never fired.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    base::fs::TestingSetReplaceStepHook(killHalfWay);
    (void)edit("zh");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A normal exit or any other signal means the edit finished or failed before half way, and the
  // rest of the test would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the edit never reached half way";
  // The kill came before the file was replaced, so its text is unchanged.
  EXPECT_EQ(read(userFile()), before);
  const auto left = names();
  // Exactly one leftover temporary file must name the dead child as its writer.
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [&](const std::string& n) { return base::fs::TempFileOwner(n) == pid; }),
            1)
      << "the killed edit's temporary file is not known by its writer: " << ::testing::PrintToString(left);

  // This edit, run in the test process, finds the child's file, whose writer no longer runs, and
  // removes it; pid 1's file stays, so the folder matches names_before.
  ASSERT_TRUE(edit("zh"));
  EXPECT_NE(read(userFile()).find("language = \"zh\""), std::string::npos);
  EXPECT_EQ(names(), names_before);
}

// The lines only a has and the lines only b has, by a longest common subsequence of lines.
struct LineDiff {
  std::vector<std::string> Removed;
  std::vector<std::string> Added;
};

// std::getline drops each "\n" but keeps a "\r", and a final line break adds no empty line; blank
// lines inside the text become empty strings.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

LineDiff diffLines(const std::string& a_text, const std::string& b_text) {
  const auto a = splitLines(a_text);
  const auto b = splitLines(b_text);
  // lcs[i][j] is the length of the longest common subsequence of a from i on and b from j on; the
  // last row and column stay 0.
  std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  // i-- > 0 runs i from a.size()-1 down to 0 without the unsigned index wrapping inside the body.
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  LineDiff d;
  size_t i = 0, j = 0;
  // At a mismatch the walk takes b's line as added when skipping it keeps the common part at least
  // as long, and a's line as removed otherwise. For a = {x, y} and b = {x, z}: x matches, then
  // lcs[1][2] = 0 >= lcs[2][1] = 0, so z is added and y removed after it.
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i, ++j;
    } else if (j < b.size() && (i == a.size() || lcs[i][j + 1] >= lcs[i + 1][j])) {
      d.Added.push_back(b[j++]);
    } else {
      d.Removed.push_back(a[i++]);
    }
  }
  return d;
}

// What a second reader (python's tomllib) sees change from before to each of the after files:
// one "key: old -> new" line per value, [[name]] entries keyed by their name; one text per file,
// or nullopt without python. One run for all files: python starts slowly.
std::optional<std::vector<std::string>> tomlChanges(const std::string& before, const std::vector<std::string>& after) {
  // The script flattens each file to dotted keys, turns a list of tables that all have a name into
  // one key per name, such as plugins[web].url, prints each differing key in sorted order, and
  // prints "--" after each after file.
  static const std::string kScript = R"~(
import json, sys, tomllib
def flat(v, path, out):
    if isinstance(v, dict):
        for k, x in v.items():
            flat(x, f"{path}.{k}" if path else k, out)
    elif isinstance(v, list) and v and all(isinstance(x, dict) and "name" in x for x in v):
        for x in v:
            flat(x, f"{path}[{x['name']}]", out)
    else:
        out[path] = v
    return out
show = lambda d, k: json.dumps(d[k], ensure_ascii=False) if k in d else "absent"
a = flat(tomllib.load(open(sys.argv[1], "rb")), "", {})
for name in sys.argv[2:]:
    b = flat(tomllib.load(open(name, "rb")), "", {})
    for k in sorted(set(a) | set(b)):
        if a.get(k) != b.get(k) or (k in a) != (k in b):
            print(f"{k}: {show(a, k)} -> {show(b, k)}")
    print("--")
)~";
  base::ProcessOptions opts;
  // With -c, sys.argv[1] is before and the after files follow it.
  opts.Argv = {"python3", "-c", kScript, before};
  opts.Argv.insert(opts.Argv.end(), after.begin(), after.end());
  auto r = base::RunProcess(base::Context::Background(), opts);
  // A failed start or a non-zero exit, python without tomllib failing its import included, gives
  // nullopt.
  if (!r || r->ExitCode != 0) return std::nullopt;
  // out starts with one empty text, and each "--" starts the next, so the last "--" leaves an
  // empty text that pop_back drops: two files print "A\n--\nB\n--", which gives {A, B, empty} and
  // then {A, B}.
  std::vector<std::string> out(1);
  for (const auto& line : splitLines(r->StdoutText)) {
    if (line == "--") {
      out.emplace_back();
    } else {
      out.back() += line + "\n";
    }
  }
  out.pop_back();
  return out;
}

// A file as a person keeps it: comments above and beside keys, blank lines, inline tables, a
// multi-line array with a comment inside, [[providers]] and [[plugins]] entries.
const std::string kCommented = R"~(# penlark settings for this novel, kept by hand.
default_model = "deepseek-flash"   # the quick one
language = "zh"   # interface

[agent]
# How far a turn may go.
max_steps = 40        # generous
compact_ratio = 0.8
subagent_models = { review = "deepseek-flash" }   # one override

[permissions]
mode = "ask"
allow = [
  "bash(git status*)",   # harmless
]

[skills]
disabled_skills = ["review"]   # too chatty

[[providers]]
name = "deepseek-flash"
kind = "openai"
base_url = "https://api.deepseek.com"
model = "deepseek-v4-flash"
api_key_env = "DEEPSEEK_API_KEY"
price = { cache_hit = 0.02, input = 1, output = 2, currency = "¥" }   # per million

# Tool servers
[[plugins]]
name = "notes"   # my notes server
command = "notes-mcp"
args = ["--stdio"]

[[plugins]]
name = "web"
type = "http"
url = "https://example.invalid/mcp"
headers = { Authorization = "Bearer ${WEB_TOKEN}" }

[rag]
# a local corpus
mode = "local"
)~";

// Turns the Result of ClearPluginAuthentication into the Status an edit callback returns.
base::Status clearSignIn(Config& c, const std::string& name) {
  auto r = c.ClearPluginAuthentication(name);
  return r ? base::Ok() : base::Fail(r.error());
}

// Same as the lambda in EditFileWritesOnlyTheChange: throws when no plugin has the name.
PluginEntry& pluginNamed(Config& c, const std::string& name) {
  for (auto& p : c.Plugins) {
    if (p.Name == name) return p;
  }
  throw std::runtime_error("no plugin " + name);
}

// Each edit penlark makes to a configuration file changes the lines of the keys it changes and
// no other byte, and the file reads back with exactly that change.
TEST_F(EditFileTest, AnEditKeepsEveryOtherLineOfACommentedFile) {
  struct Case {
    std::string Name;
    std::function<base::Status(Config&)> Change;
    std::vector<std::string> Removed;
    std::vector<std::string> Added;
    std::string Changes;  // as tomlChanges prints them
  };
  // Removed and Added are the exact lines diffLines must find. A new allow rule joins the array's
  // first line, keeping its comment; enabling the only disabled skill removes that key's whole
  // line, while disabling another one rewrites the line and keeps its comment. Removing a plugin
  // takes its header and keys but leaves "# Tool servers", and a new plugin comes with a blank
  // line and aligned equal signs.
  const std::vector<Case> cases = {
      {"/language", [](Config& c) { return c.SetLanguage("en"); }, {R"~(language = "zh"   # interface)~"},
       {R"~(language = "en"   # interface)~"}, "language: \"zh\" -> \"en\"\n"},
      {"/effort", [](Config& c) { return c.SetProviderEffort("deepseek-flash", "max"); }, {},
       {R"~(effort = "max")~"}, "providers[deepseek-flash].effort: absent -> \"max\"\n"},
      {"/auto-plan and config auto-plan", [](Config& c) { return c.SetAutoPlan("on"); }, {},
       {R"~(auto_plan = "on")~"}, "agent.auto_plan: absent -> \"on\"\n"},
      {"/rag (a setter that writes the file itself)", [](Config& c) { return c.SetRAGTopK(7); }, {},
       {"top_k = 7"}, "rag.top_k: absent -> 7\n"},
      {"an always-allow rule", [](Config& c) { return c.AddPermissionRule("allow", "bash(npm test)"); },
       {R"~(  "bash(git status*)",   # harmless)~"}, {R"~(  "bash(git status*)", "bash(npm test)",   # harmless)~"},
       "permissions.allow: [\"bash(git status*)\"] -> [\"bash(git status*)\", \"bash(npm test)\"]\n"},
      {"the skill manager enables a skill", [](Config& c) { return c.SetSkillEnabled("review", true); },
       {R"~(disabled_skills = ["review"]   # too chatty)~"}, {},
       "skills.disabled_skills: [\"review\"] -> absent\n"},
      {"the skill manager disables a skill", [](Config& c) { return c.SetSkillEnabled("draft", false); },
       {R"~(disabled_skills = ["review"]   # too chatty)~"}, {R"~(disabled_skills = ["review", "draft"]   # too chatty)~"},
       "skills.disabled_skills: [\"review\"] -> [\"review\", \"draft\"]\n"},
      {"mcp add", [](Config& c) { return c.UpsertPlugin(stdioPlugin("later", "srv")); }, {},
       {"", "[[plugins]]", R"~(name    = "later")~", R"~(command = "srv")~"},
       "plugins[later].command: absent -> \"srv\"\nplugins[later].name: absent -> \"later\"\n"},
      {"mcp remove", [](Config& c) { return c.RemovePlugin("notes") ? base::Ok() : base::Fail("no notes"); },
       {"[[plugins]]", R"~(name = "notes"   # my notes server)~", R"~(command = "notes-mcp")~", R"~(args = ["--stdio"])~"},
       {},
       "plugins[notes].args: [\"--stdio\"] -> absent\nplugins[notes].command: \"notes-mcp\" -> absent\n"
       "plugins[notes].name: \"notes\" -> absent\n"},
      {"the MCP manager turns a server off",
       [](Config& c) {
         // A field the entry did not have becomes one new line inside the web entry.
         pluginNamed(c, "web").AutoStart = false;
         return base::Ok();
       },
       {}, {"auto_start = false"}, "plugins[web].auto_start: absent -> false\n"},
      {"the MCP manager clears a sign-in", [](Config& c) { return clearSignIn(c, "web"); },
       {R"~(headers = { Authorization = "Bearer ${WEB_TOKEN}" })~"}, {},
       "plugins[web].headers.Authorization: \"Bearer ${WEB_TOKEN}\" -> absent\n"},
      {"/theme adds a table",
       [](Config& c) {
         // A table the file lacks is appended, with a blank line before its header.
         c.Ui.Theme = "dark";
         return base::Ok();
       },
       {}, {"", "[ui]", R"~(theme = "dark")~"}, "ui.theme: absent -> \"dark\"\n"},
      {"a ratio is written in its shortest form",
       [](Config& c) {
         // The value must be written as 0.8, its shortest form.
         c.Agent.SoftCompactRatio = 0.8;
         return base::Ok();
       },
       {}, {"soft_compact_ratio = 0.8"}, "agent.soft_compact_ratio: absent -> 0.8\n"},
  };
  // The unedited text is written once for the python comparison; each case then starts again from
  // kCommented.
  const std::string before = project_ + "/before.toml";
  write(before, kCommented);
  std::vector<std::string> edited;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    write(projectFile(), kCommented);
    auto st = EditFile(projectFile(), c.Change);
    ASSERT_TRUE(st) << st.error().Message();
    const std::string got = read(projectFile());
    const LineDiff d = diffLines(kCommented, got);
    EXPECT_EQ(d.Removed, c.Removed) << got;
    EXPECT_EQ(d.Added, c.Added) << got;
    // Each edited text is kept under its own name, so a single python run compares all of them.
    edited.push_back(project_ + "/after-" + std::to_string(edited.size()) + ".toml");
    write(edited.back(), got);
  }
  const auto changes = tomlChanges(before, edited);
  // The line checks above have already run; only the second reader's comparison is skipped.
  if (!changes) GTEST_SKIP() << "python3 with tomllib is missing: the second reader's check is skipped";
  // One text per case, in order, each listing its keys sorted, which is why command comes before
  // name for mcp add.
  ASSERT_EQ(changes->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*changes)[i], cases[i].Changes) << cases[i].Name;
}

// Files shaped in the other ways TOML allows: the new key follows the file's own form.
TEST_F(EditFileTest, AnEditFollowsTheFilesOwnForm) {
  struct Case {
    std::string Name;
    std::string Before;
    std::function<base::Status(Config&)> Change;
    std::string Want;
  };
  // Both changes touch keys that the files lack or hold in another form, so each result shows
  // where and how a new key is written.
  auto auto_plan = [](Config& c) { return c.SetAutoPlan("on"); };
  auto english = [](Config& c) { return c.SetLanguage("en"); };
  // A new key takes the file's form: it follows a dotted key as a dotted key, an existing key in
  // other capitals is updated in place, CRLF stays CRLF, a missing final line break is supplied,
  // and a new top-level key goes above the first table's comment, after a blank line.
  const std::vector<Case> cases = {
      {"dotted keys", "agent.max_steps = 9   # a dotted key\n", auto_plan,
       "agent.max_steps = 9   # a dotted key\nagent.auto_plan = \"on\"\n"},
      {"a table spelt in capitals", "[Agent]\nMax_Steps = 9\nAuto_Plan = \"off\"\n", auto_plan,
       "[Agent]\nMax_Steps = 9\nAuto_Plan = \"on\"\n"},
      {"CRLF line breaks", "[agent]\r\nmax_steps = 9\r\n", auto_plan,
       "[agent]\r\nmax_steps = 9\r\nauto_plan = \"on\"\r\n"},
      {"no final line break", "default_model = \"x\"", english, "default_model = \"x\"\nlanguage = \"en\"\n"},
      {"a top-level key in a file of tables", "# mine\n\n# the agent\n[agent]\nmax_steps = 9\n", english,
       "# mine\n\nlanguage = \"en\"\n\n# the agent\n[agent]\nmax_steps = 9\n"},
      {"an inline table for a section", "rag = { top_k = 3 }   # inline\n",
       [](Config& c) {
         // rag is an inline table here, so the new key joins it on its own line, before the
         // comment.
         c.Rag.Enabled = true;
         return base::Ok();
       },
       "rag = { top_k = 3, enabled = true }   # inline\n"},
      {"a member removed from an inline table",
       "[[plugins]]\nname = \"w\"\ntype = \"http\"\nurl = \"u\"\nheaders = { A = \"1\", Authorization = \"Bearer t\" }\n",
       [](Config& c) { return clearSignIn(c, "w"); },
       "[[plugins]]\nname = \"w\"\ntype = \"http\"\nurl = \"u\"\nheaders = { A = \"1\" }\n"},
      {"an entry with a sub-table of its own",
       "[[plugins]]\nname = \"a\"\ncommand = \"x\"\n[plugins.env]\nK = \"1\"\n\n[[plugins]]\nname = \"b\"\ncommand = \"y\"\n",
       [](Config& c) {
         // The new env key goes into the entry's own [plugins.env] sub-table, and tier goes among
         // the entry's keys above that sub-table.
         pluginNamed(c, "a").Tier = "eager";
         pluginNamed(c, "a").Env["L"] = "2";
         return base::Ok();
       },
       "[[plugins]]\nname = \"a\"\ncommand = \"x\"\ntier = \"eager\"\n[plugins.env]\nK = \"1\"\nL = \"2\"\n\n"
       "[[plugins]]\nname = \"b\"\ncommand = \"y\"\n"},
      {"the last entry removed", "# servers\n[[plugins]]\nname = \"a\"\ncommand = \"x\"\n\n[rag]\ntop_k = 3\n",
       [](Config& c) { return c.RemovePlugin("a") ? base::Ok() : base::Fail("no a"); },
       "# servers\n\n[rag]\ntop_k = 3\n"},
  };
  // Exact bytes this time, not canonical text, since layout is what each case is about.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    write(projectFile(), c.Before);
    auto st = EditFile(projectFile(), c.Change);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(read(projectFile()), c.Want);
  }
}

// A file without [[providers]] uses the built-in list; an edit of one entry writes the whole list,
// so the others are not lost.
TEST_F(EditFileTest, AnEditOfABuiltInProviderKeepsTheOthers) {
  // No [[providers]] here, so the configuration uses the built-in list.
  write(projectFile(), "# mine\ndefault_model = \"deepseek-pro\"\n");
  ASSERT_TRUE(EditFile(projectFile(), [](Config& c) { return c.SetProviderEffort("deepseek-pro", "max"); }));
  const std::string got = read(projectFile());
  // The list is appended after the existing keys, separated by a blank line.
  EXPECT_TRUE(got.starts_with("# mine\ndefault_model = \"deepseek-pro\"\n\n[[providers]]\n")) << got;
  Config back = LoadForEdit(projectFile());
  Config want = Default();
  ASSERT_TRUE(want.SetProviderEffort("deepseek-pro", "max"));
  // Reading back gives the built-in list with only that one effort changed.
  EXPECT_EQ(back.Providers, want.Providers);
}

TEST_F(EditFileTest, ClearAuthenticationInTheDefiningFile) {
  // Plugin both is defined in penlark.toml and in .mcp.json, with a query in its url and an
  // Authorization header.
  write(projectFile(),
        "[[plugins]]\nname = \"both\"\ntype = \"http\"\nurl = \"https://x/mcp?key=1\"\n"
        "headers = { Authorization = \"Bearer t\", Accept = \"text/plain\" }\n"
        "[[plugins]]\nname = \"clean\"\ncommand = \"c\"\n");
  const std::string mcp = R"({"mcpServers":{"both":{"url":"https://x/mcp?key=2"}}})";
  write(project_ + "/.mcp.json", mcp);
  // penlark.toml comes first among the sources, so it is the one cleared, and .mcp.json is never
  // touched.
  auto r = ClearPluginAuthenticationInSource("both");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(r->Path, "penlark.toml");
  // The query part of the url and the Authorization header both go; Accept stays.
  EXPECT_EQ(r->Entry.Url, "https://x/mcp");
  Config back = LoadForEdit("penlark.toml");
  EXPECT_EQ(back.Plugins[0].Headers, (StringMap{{"Accept", "text/plain"}}));
  EXPECT_EQ(read(project_ + "/.mcp.json"), mcp);

  std::string before = read(projectFile());
  // Nothing to clear: Changed is false, and because EditFile is called only on a change, the file
  // keeps every byte.
  r = ClearPluginAuthenticationInSource("clean");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Changed);
  EXPECT_EQ(read(projectFile()), before);

  // Defined in neither TOML file, so the .mcp.json fallback is reached, and its error is returned.
  auto missing = ClearPluginAuthenticationInSource("nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "clear plugin authentication: no plugin \"nowhere\"");
}

// An always-allow answer is saved as a rule in the project file and allows that exact call
// once the configuration is loaded again.
TEST_F(EditFileTest, RememberedRuleAllowsTheCallAfterReload) {
  write(projectFile(), "[agent]\nmax_steps = 9\n");
  Config c = LoadForEdit("penlark.toml");
  // This form of rule is accepted as well.
  ASSERT_TRUE(c.AddPermissionRule("allow", "bash=npm install"));
  // A whole save, which keeps the agent table already in the file.
  ASSERT_TRUE(c.SaveTo("penlark.toml"));
  auto loaded = LoadUnfiltered();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Agent.MaxSteps, 9);
  const auto& p = loaded->Permissions;
  auto policy = permission::New(p.Mode, p.Allow, p.Ask, p.Deny);
  // The rule allows the exact command only; a longer command is not allowed by it and gets Ask.
  EXPECT_EQ(policy.Decide("bash", false, R"({"command":"npm install"})"), permission::Decision::Allow);
  EXPECT_EQ(policy.Decide("bash", false, R"({"command":"npm install x"})"), permission::Decision::Ask);
}

}  // namespace
}  // namespace penlark::config
