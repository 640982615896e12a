/*
 * Runs the setup steps against scripted input and output. inputFd feeds typed lines through a real
 * descriptor, Capture collects what a stream receives, and SetupFixture replaces the choice lists
 * and the model fetch with recorded, scripted answers. The fixture also points HOME and the config
 * directory into a temporary directory and unsets the key variables. Each choice-list call
 * consumes the next scripted answer, so every script lists answers in exactly the order the code
 * opens lists, and the typed text holds one line per question asked. The cases cover prompts,
 * targets, display paths, the credentials merge and file modes, families and slugs, both custom
 * flows, whole wizard runs and the welcome panel.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "cli/render/theme.h"
#include "cli/setup_steps.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace penlark::cli {
namespace {

// A descriptor that reads text and then ends, as a redirected standard input does.
int inputFd(const std::string& text) {
  // Returns -1 when no temporary file can be made.
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return -1;
  std::fwrite(text.data(), 1, text.size(), f);
  // The flush moves the bytes into the file before its descriptor is duplicated.
  std::fflush(f);
  // The duplicate survives fclose, and it shares the file offset, which lseek then rewinds so
  // reading starts at the first byte.
  int fd = ::dup(::fileno(f));
  std::fclose(f);
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Captures what a FILE* receives.
class Capture {
 public:
  // open_memstream grows buf_ as the stream is written; buf_ and len_ hold the contents only after
  // a flush.
  Capture() : f_(::open_memstream(&buf_, &len_)) {}
  ~Capture() {
    // The stream is closed before its buffer is freed.
    std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* file() { return f_; }
  // Flushes first so the copy includes everything written so far.
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* f_;
};

// Builds an entry with only the fields these cases look at; the key variable and base URL default
// to empty.
config::ProviderEntry entry(std::string name, std::string kind, std::vector<std::string> models,
                            std::string key_env = "", std::string base_url = "") {
  config::ProviderEntry e;
  e.Name = std::move(name);
  e.Kind = std::move(kind);
  e.Models = std::move(models);
  e.ApiKeyEnv = std::move(key_env);
  e.BaseUrl = std::move(base_url);
  return e;
}

std::vector<std::string> names(const std::vector<config::ProviderEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Name);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Permission bits only. A failed stat leaves the zeroed struct, so the result is 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A scripted terminal: the answers of the choice lists in order, the typed lines, and the model
// lists a fetch returns by URL (an error for any other URL). Colour off, English texts.
class SetupFixture : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // HOME and XDG_CONFIG_HOME point into the temporary directory, so the user configuration and
    // credentials paths land there.
    env_.Set("HOME", dir_ + "/home");
    env_.Set("XDG_CONFIG_HOME", dir_ + "/home/.config");
    env_.Set("PENLARK_LANG", "en");
    // std::nullopt unsets a variable, so the key variables start unset whatever the real
    // environment holds.
    for (const char* v : {"DEEPSEEK_API_KEY", "MIMO_API_KEY", "CUSTOM_API_KEY", "ANTHROPIC_API_KEY", "MY_KEY"}) {
      env_.Set(v, std::nullopt);
    }
    std::filesystem::create_directories(dir_ + "/home");
    SetUseColor(false);
    i18n::DetectLanguage("en");
  }
  void TearDown() override {
    // The scripted descriptor is closed; 0 is the default standard input and is left alone.
    if (io_.In > 0) ::close(io_.In);
    TempDirTest::TearDown();
  }

  // Each list call takes the next scripted answer; an empty optional cancels.
  SetupIO& script(const std::string& typed, std::vector<std::optional<std::vector<int>>> picks) {
    // Replaces the answers and the input, and wires every list and the fetch to record into the
    // fixture; the returned reference is io_ itself.
    picks_ = std::move(picks);
    io_.In = inputFd(typed);
    io_.Out = out_.file();
    io_.Err = err_.file();
    io_.SelectOne = [this](std::string_view title, const std::vector<MenuItem>& items) -> base::Result<int> {
      titles_.emplace_back(title);
      first_rows_.push_back(items.empty() ? "" : items.front().Name);
      auto p = nextPick();
      // A missing or empty answer cancels; otherwise the first element is the chosen row.
      if (!p || p->empty()) return base::Fail(ErrSelectionCancelled);
      return p->front();
    };
    io_.SelectMany = [this](std::string_view title,
                            const std::vector<MenuItem>& items) -> base::Result<std::vector<int>> {
      titles_.emplace_back(title);
      std::vector<std::string> row_names;
      std::vector<bool> ticked;
      for (const auto& i : items) {
        row_names.push_back(i.Name);
        ticked.push_back(i.Checked);
      }
      rows_.push_back(row_names);
      ticks_.push_back(ticked);
      auto p = nextPick();
      // Only a missing answer cancels here. An empty vector comes back as an empty selection.
      if (!p) return base::Fail(ErrSelectionCancelled);
      return *p;
    };
    io_.Fetch = [this](const base::Context&, const std::string& url,
                       const std::string& key) -> base::Result<std::vector<std::string>> {
      fetched_.push_back(url + " key=" + key);
      auto it = lists_.find(url);
      // Unknown URLs fail with this message, which the failure-path cases look for in the error
      // stream.
      if (it == lists_.end()) return base::Fail("fetch models: status 404: not found");
      return it->second;
    };
    return io_;
  }
  std::optional<std::vector<int>> nextPick() {
    // A list opened beyond the script fails the case and then cancels, so a runaway flow ends.
    EXPECT_LT(pick_, picks_.size()) << "more choice lists than scripted";
    if (pick_ >= picks_.size()) return std::nullopt;
    return picks_[pick_++];
  }

  testsupport::ScopedEnv env_;
  SetupIO io_;
  Capture out_, err_;
  std::vector<std::optional<std::vector<int>>> picks_;
  size_t pick_ = 0;
  std::vector<std::string> titles_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::vector<bool>> ticks_;    // which rows of each list of several started ticked
  std::vector<std::string> first_rows_;     // the first row of each list of one
  std::map<std::string, std::vector<std::string>> lists_;
  std::vector<std::string> fetched_;
};

// ---- prompts, targets, paths ----

TEST(SetupAsk, DefaultsEndOfInputAndLongLines) {
  Capture out;
  // The three answers exercise trimming, an empty line taking the default, and a last line without
  // a line feed.
  int fd = inputFd("  yes  \n\nlast");
  LineScanner in(fd);
  EXPECT_EQ(setupAsk(in, out.file(), "Overwrite?", "N"), "yes");
  EXPECT_EQ(setupAsk(in, out.file(), "Overwrite?", "N"), "N");
  EXPECT_EQ(setupAsk(in, out.file(), "Name", ""), "last");
  EXPECT_EQ(setupAsk(in, out.file(), "Again", "d"), "d");  // input ended
  // Only the labels appear, because typed input is not echoed into the output stream.
  EXPECT_EQ(out.text(), "Overwrite? [N]: Overwrite? [N]: Name: Again [d]: ");
  ::close(fd);

  // A line over kMaxLine yields nullopt and marks the input ended, so "after" is never read.
  int long_fd = inputFd(std::string(LineScanner::kMaxLine + 10, 'x') + "\nafter\n");
  LineScanner long_in(long_fd);
  EXPECT_EQ(setupAsk(long_in, out.file(), "L", "fallback"), "fallback");
  EXPECT_EQ(setupAsk(long_in, out.file(), "L", "fallback"), "fallback");  // counts as ended
  ::close(long_fd);

  // A scanner takes nothing past its line: the next reader of the descriptor gets the rest.
  int shared = inputFd("one\r\ntwo\n");
  LineScanner first(shared);
  // The carriage return before the line feed is dropped as well.
  EXPECT_EQ(first.Next(), "one");
  LineScanner second(shared);
  EXPECT_EQ(second.Next(), "two");
  EXPECT_EQ(second.Next(), std::nullopt);
  ::close(shared);
}

TEST(SetupTargets, LastArgumentWinsAndLocalMeansTheProjectFile) {
  testsupport::ScopedEnv env;
  env.Set("HOME", "/home/al");
  env.Set("XDG_CONFIG_HOME", "/home/al/.config");
  // Computed after HOME and XDG_CONFIG_HOME are set, so the expected paths follow the test
  // environment.
  const std::string user = config::UserConfigPath();
  const std::string creds = config::UserCredentialsPath();
  ASSERT_FALSE(user.empty());
  struct Case {
    std::vector<std::string> Args;
    std::string Want;
  } cases[] = {
      {{}, user},
      {{"-l"}, "penlark.toml"},
      {{"--local"}, "penlark.toml"},
      {{"a.toml", "-l"}, "penlark.toml"},
      {{"-l", "b.toml"}, "b.toml"},
  };
  for (const auto& c : cases) {
    SetupTargets t = resolveSetupTargets(c.Args);
    EXPECT_EQ(t.ConfigPath, c.Want);
    EXPECT_EQ(t.CredentialsPath, creds);
  }
}

TEST(SetupDisplayPath, OnlyTheHomeDirectoryOrBelowIsShortened) {
  testsupport::ScopedEnv env;
  env.Set("HOME", "/home/al");
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {"/home/al/.config/penlark/config.toml", "~/.config/penlark/config.toml"},
      {"/home/al", "~"},
      {"/home/alice/x", "/home/alice/x"},  // a sibling whose name begins with the home's name
      {"penlark.toml", "penlark.toml"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayPath(c.In), c.Want) << c.In;
  // An empty HOME disables shortening altogether.
  env.Set("HOME", "");
  EXPECT_EQ(displayPath("/home/al/x"), "/home/al/x");
}

// ---- credentials ----

TEST(SetupCredentials, MergeTable) {
  struct Case {
    const char* Name;
    std::string Existing;
    std::vector<std::string> Lines;
    std::string Want;
  } cases[] = {
      {"empty file", "", {"A=1"}, "A=1\n"},
      {"export prefix replaced at the end, comments and others keep their places",
       "# keys\nexport DEEPSEEK_API_KEY=old\nOTHER=x\n\n# end\n",
       {"DEEPSEEK_API_KEY=new"},
       "# keys\nOTHER=x\n\n# end\nDEEPSEEK_API_KEY=new\n"},
      {"no final newline gets one", "A=1", {"B=2"}, "A=1\nB=2\n"},
      {"every duplicate of the name goes, blanks around the name ignored",
       "K=1\n  K =2\nexport K=3\nKEEP=K=4\n",
       {"K=5"},
       "KEEP=K=4\nK=5\n"},
      {"value kept as written after the first =", "X=1\n", {"Y=a=b "}, "X=1\nY=a=b \n"},
      {"malformed lines stay", "not an assignment\nexport\n=\n", {"Z=1"}, "not an assignment\nexport\n=\nZ=1\n"},
      {"only one final empty piece dropped", "A=1\n\n", {"B=2"}, "A=1\n\nB=2\n"},
  };
  // Each case passes the existing text and the new lines through MergeCredentials. The assignments
  // of a name are removed wherever they stood, and the new line is appended at the end.
  for (const auto& c : cases) EXPECT_EQ(config::MergeCredentials(c.Existing, c.Lines), c.Want) << c.Name;
}

class SetupEnvFile : public SetupFixture {};

TEST_F(SetupEnvFile, WritesMode0600EveryTimeAndSetsTheVariables) {
  // The parent directories do not exist yet, so this also checks that they are created with mode
  // 0755.
  const std::string path = dir_ + "/conf/penlark/credentials";
  ASSERT_TRUE(appendEnv(path, {"MY_KEY=sk-1"}));
  EXPECT_EQ(readFile(path), "MY_KEY=sk-1\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_ + "/conf/penlark"), 0755u);
  EXPECT_EQ(base::env::Getenv("MY_KEY"), "sk-1");

  // A file others could read becomes private when it is rewritten.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(appendEnv(path, {"MY_KEY=sk-2"}));
  EXPECT_EQ(readFile(path), "MY_KEY=sk-2\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(base::env::Getenv("MY_KEY"), "sk-2");

  // A credentials file linked from a dotfiles folder stays linked; the file it leads to gets the
  // keys and becomes private too.
  const std::string kept = dir_ + "/dotfiles/credentials";
  std::filesystem::create_directories(dir_ + "/dotfiles");
  std::filesystem::rename(path, kept);
  ::chmod(kept.c_str(), 0644);
  // The configured path becomes a link to the moved file. The merge must write through it and
  // leave the link in place.
  std::filesystem::create_symlink(kept, path);
  ASSERT_TRUE(appendEnv(path, {"MY_KEY=sk-3"}));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(readFile(kept), "MY_KEY=sk-3\n");
  EXPECT_EQ(modeOf(kept), 0600u);

  // Something other than a regular file is never read or replaced.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO must be refused rather than opened for reading.
  EXPECT_FALSE(appendEnv(fifo, {"MY_KEY=x"}));
}

TEST_F(SetupEnvFile, OneQuestionPerVariableAndSetOnesReused) {
  // MIMO_API_KEY is already set, so it is reused without a question. "local" names no variable and
  // is skipped. The two entries that share DEEPSEEK_API_KEY get one question, answered by the
  // single typed line.
  env_.Set("MIMO_API_KEY", "sk-mimo");
  SetupIO& io = script("sk-typed\n", {});
  auto lines = configureKeys({entry("deepseek-flash", "openai", {}, "DEEPSEEK_API_KEY"),
                              entry("deepseek-pro", "openai", {}, "DEEPSEEK_API_KEY"),
                              entry("local", "openai", {}), entry("mimo-pro", "openai", {}, "MIMO_API_KEY")},
                             io);
  EXPECT_EQ(lines, (std::vector<std::string>{"DEEPSEEK_API_KEY=sk-typed", "MIMO_API_KEY=sk-mimo"}));
  EXPECT_EQ(out_.text(),
            "\nEnter API keys (Enter to skip and set later):\n"
            "  DEEPSEEK_API_KEY: "
            "  ✓ reusing existing value for MIMO_API_KEY\n");
  // Asked, not yet put into the environment: the merge does that.
  EXPECT_EQ(base::env::Getenv("DEEPSEEK_API_KEY"), "");
}

// ---- provider families and names ----

TEST(SetupProviders, SlugTable) {
  struct Case {
    const char* Prefix;
    const char* Url;
    const char* Want;
  } cases[] = {
      {"custom", "http://localhost:8080/v1", "custom-localhost-8080"},
      {"custom", "https://www.example.com/v1", "custom-example-com"},
      {"custom", "https://WWW.Example.com/v1", "custom-www-example-com"},
      {"anthropic", "https://api.anthropic.example/", "anthropic-api-anthropic-example"},
      {"custom", "https://user:pw@api.x.io:443/v1?k=1", "custom-api-x-io-443"},
      {"custom", "http://[::1]:9000", "custom-1-9000"},
      {"custom", "http://-a--b-/", "custom-a-b"},
      // No host part: named by the first 8 hex digits of the SHA-1 of the text.
      {"custom", "localhost:8080", "custom-da6cee82"},
      {"custom", "", "custom-da39a3ee"},
  };
  // The last two cases have no host, so their names end in the first 8 digits of the URL's digest
  // rather than a host slug.
  for (const auto& c : cases) EXPECT_EQ(providerSlug(c.Prefix, c.Url), c.Want) << c.Url;
}

TEST(SetupProviders, FamiliesGroupByNamePrefixAndBuiltinsFollow) {
  auto candidates = withBuiltinFamilies({entry("ollama", "openai", {"llama"})});
  FamilyGroups g = groupByFamily(candidates);
  // The given family comes first, then the built-in families in default order. The count of 2
  // below means the defaults hold two entries of the "deepseek" family.
  EXPECT_EQ(g.Keys, (std::vector<std::string>{"ollama", "deepseek", "mimo"}));
  EXPECT_EQ(g.Families["deepseek"].Name, "DeepSeek");
  EXPECT_EQ(g.Families["mimo"].Name, "MiMo (Xiaomi)");
  EXPECT_EQ(g.Families["ollama"].Desc, "");
  EXPECT_EQ(g.Members["deepseek"].size(), 2u);

  auto own = groupByFamily(withBuiltinFamilies(
      {entry("deepseek-flash", "openai", {}), entry("deepseek-pro", "openai", {}), entry("DeepSeek-x", "openai", {})}));
  EXPECT_EQ(own.Keys, (std::vector<std::string>{"deepseek", "DeepSeek-x", "mimo"}));
  EXPECT_EQ(own.Members["deepseek"], (std::vector<size_t>{0, 1}));

  EXPECT_TRUE(isStaleCustomEntry(entry("custom", "openai", {})));
  EXPECT_TRUE(isStaleCustomEntry(entry("anthropic", "anthropic", {})));
  EXPECT_FALSE(isStaleCustomEntry(entry("custom", "anthropic", {})));
}

TEST(SetupProviders, FamilyEntriesGoToTheEntryThatListsTheModel) {
  config::ProviderEntry flash = entry("deepseek-flash", "openai", {"f1", "shared"});
  flash.Default = "f1";
  config::ProviderEntry pro = entry("deepseek-pro", "openai", {"p1", "shared"});
  pro.Default = "p1";
  std::vector<config::ProviderEntry> family = {flash, pro};
  // Merged in first-seen order, with "shared" kept once.
  EXPECT_EQ(familyStaticModels(family), (std::vector<std::string>{"f1", "shared", "p1"}));
  config::ProviderEntry probe = flash;
  probe.Models = familyStaticModels(family);

  // "live" only came from the fetch: it joins the first entry; "shared" belongs to the later one.
  auto built = buildFamilyEntries(family, {"live", "p1", "shared"}, probe);
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[0].Name, "deepseek-flash");
  EXPECT_EQ(built[0].Models, (std::vector<std::string>{"live"}));
  EXPECT_EQ(built[0].Model, "live");
  EXPECT_EQ(built[0].Default, "live");  // f1 was not chosen
  EXPECT_EQ(built[1].Name, "deepseek-pro");
  EXPECT_EQ(built[1].Models, (std::vector<std::string>{"p1", "shared"}));
  EXPECT_EQ(built[1].Default, "p1");  // still among the chosen
}

class SetupSelect : public SetupFixture {};

TEST_F(SetupSelect, StaleEntriesPresetsAndLiveLists) {
  env_.Set("MIMO_API_KEY", "sk-m");
  config::ProviderEntry stale = entry("custom", "openai", {"x"}, "", "http://old.example/v1");
  config::ProviderEntry keep = entry("custom", "anthropic", {"claude-x"});
  // Only MiMo has a URL with a scripted list. The picks answer, in order: the provider list, the
  // kept entry's models, DeepSeek's models (row 1, pro) and MiMo's models. The typed blank line
  // skips the DeepSeek key question.
  lists_["https://api.xiaomimimo.com/v1/models"] = {"mimo-live", "mimo-v2.5"};
  // Rows: custom(anthropic), DeepSeek, MiMo, Custom Model, Custom Model 2. Choose the kept entry,
  // DeepSeek (key skipped, fetch fails: presets) and MiMo (live list).
  SetupIO& io = script("\n", {std::vector<int>{0, 1, 2}, std::vector<int>{0}, std::vector<int>{1},
                              std::vector<int>{0, 1}});
  auto chosen = selectEnabledProviders({stale, keep}, io);
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(rows_[0], (std::vector<std::string>{"custom", "DeepSeek", "MiMo (Xiaomi)", "Custom Model",
                                                "Custom Model 2"}));
  EXPECT_EQ(rows_[1], (std::vector<std::string>{"claude-x"}));  // no base_url: presets, no request
  EXPECT_EQ(rows_[2], (std::vector<std::string>{"deepseek-v4-flash", "deepseek-v4-pro"}));
  EXPECT_EQ(rows_[3], (std::vector<std::string>{"mimo-live", "mimo-v2.5"}));
  // MiMo's live id "mimo-live" is not in any preset, so it goes to the first member, "mimo-pro".
  // The other chosen id yields the second entry.
  EXPECT_EQ(names(*chosen), (std::vector<std::string>{"custom", "deepseek-pro", "mimo-pro", "mimo-flash"}));
  EXPECT_EQ((*chosen)[2].Models, (std::vector<std::string>{"mimo-live"}));
  EXPECT_EQ(fetched_.size(), 1u);  // DeepSeek had no key, so it was never asked
  std::string err = err_.text();
  EXPECT_NE(err.find("skipping stale \"custom\" entry from penlark.toml (pointing at http://old.example/v1)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Live fetch unavailable for DeepSeek, using preset model list"), std::string::npos);
  std::string out = out_.text();
  EXPECT_NE(out.find("Enter your DeepSeek API key to list available models (Enter to skip):"), std::string::npos);
  EXPECT_NE(out.find("Found 2 models for MiMo (Xiaomi)"), std::string::npos);
}

TEST_F(SetupSelect, CustomProviderFromAFailingURLAsksOnlyTheModel) {
  // Custom Model, from URL: base URL, default key variable, key; the fetch fails, so only the
  // model name is asked.
  SetupIO& io = script("http://127.0.0.1:1/v1\n\nsk-c\nmy-model\n",
                       {std::vector<int>{2}, std::vector<int>{1}});
  auto chosen = selectEnabledProviders({}, io);
  ASSERT_TRUE(chosen) << chosen.error().Message();
  ASSERT_EQ(chosen->size(), 1u);
  const auto& e = chosen->front();
  EXPECT_EQ(e.Name, "custom-127-0-0-1-1");
  EXPECT_EQ(e.Kind, "openai");
  EXPECT_EQ(e.BaseUrl, "http://127.0.0.1:1/v1");
  EXPECT_EQ(e.Model, "my-model");
  EXPECT_EQ(e.ApiKeyEnv, "CUSTOM_API_KEY");
  EXPECT_EQ(e.ContextWindow, 128000);
  EXPECT_EQ(base::env::Getenv("CUSTOM_API_KEY"), "sk-c");
  EXPECT_EQ(fetched_, (std::vector<std::string>{"http://127.0.0.1:1/v1/models key=sk-c"}));
  // The missing scripted list makes the fetch fail with the fixture's 404 text, which leads to the
  // manual fallback.
  EXPECT_NE(err_.text().find("Failed to fetch models for custom: fetch models: status 404"), std::string::npos);
  EXPECT_NE(out_.text().find("Added custom model: custom-127-0-0-1-1/my-model"), std::string::npos);
  // The key was typed, never shown.
  EXPECT_EQ(out_.text().find("sk-c"), std::string::npos);
}

TEST_F(SetupSelect, AFailedCustomProviderIsSkippedAndTheNextOneRuns) {
  // Both custom rows, each typed in by hand; the first gets no base URL.
  SetupIO& io = script("\nhttps://gw.example/v1\n\nsk-a\nclaude-m\n",
                       {std::vector<int>{2, 3}, std::vector<int>{0}, std::vector<int>{0}});
  auto chosen = selectEnabledProviders({}, io);
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->size(), 1u);
  EXPECT_EQ(chosen->front().Name, "anthropic-gw-example");
  EXPECT_EQ(chosen->front().Kind, "anthropic");
  EXPECT_EQ(chosen->front().ApiKeyEnv, "ANTHROPIC_API_KEY");
  EXPECT_EQ(chosen->front().Model, "claude-m");
  EXPECT_EQ(base::env::Getenv("ANTHROPIC_API_KEY"), "sk-a");
  // The failed custom provider leaves exactly one line in the error stream.
  EXPECT_EQ(err_.text(), "custom provider error: base URL is required\n");
}

TEST_F(SetupSelect, AnthropicFromURLKeepsTheIdAsReceived) {
  lists_["https://gw.example/v1/models"] = {"claude-a", "claude-b\x1b[31m"};
  // Row 3 is the Anthropic kind, pick 1 is the URL method, and model row 1 is the id carrying an
  // escape sequence.
  SetupIO& io = script("https://gw.example/v1\nGW_KEY\nsk-g\n", {std::vector<int>{3}, std::vector<int>{1},
                                                                 std::vector<int>{1}});
  auto chosen = selectEnabledProviders({}, io);
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->size(), 1u);
  EXPECT_EQ(chosen->front().Name, "anthropic-gw-example");
  EXPECT_EQ(chosen->front().Kind, "anthropic");
  EXPECT_EQ(chosen->front().Model, "claude-b\x1b[31m");  // stored as received
  EXPECT_EQ(rows_.back()[1], "claude-b^[[31m");          // shown made safe
  EXPECT_EQ(out_.text().find('\x1b'), std::string::npos);
}

TEST_F(SetupSelect, KeyVariableNamesThatAreNotNamesAreRefused) {
  // The invalid variable name ends the flow before the key question, so nothing is set under it.
  SetupIO& io = script("https://gw.example/v1\nPATH=x\n", {});
  LineScanner in(io.In);
  auto r = promptCustomProviderManualWith(CustomKind::OpenAI, in, "", "", "", io);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("letters, digits and underscores"), std::string::npos);
  EXPECT_EQ(base::env::Getenv("PATH=x"), "");
}

// ---- the wizard ----

class SetupWizard : public SetupFixture {
 protected:
  std::string configPath() { return dir_ + "/home/.config/penlark/config.toml"; }
  std::string credsPath() { return dir_ + "/home/.config/penlark/credentials"; }
};

TEST_F(SetupWizard, WritesConfigurationThenCredentials) {
  // English; DeepSeek; its key at the probe; both presets chosen; the key step reuses the key.
  SetupIO& io = script("sk-deep\n", {std::vector<int>{0}, std::vector<int>{0}, std::vector<int>{0, 1}});
  ASSERT_EQ(interactiveSetupWith(configPath(), credsPath(), io), 0) << err_.text();
  EXPECT_EQ(titles_[0], "Language · 语言");
  auto cfg = config::TryLoadForEdit(configPath());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(names(cfg->Providers), (std::vector<std::string>{"deepseek-flash", "deepseek-pro"}));
  EXPECT_EQ(cfg->DefaultModel, "deepseek-flash");
  EXPECT_EQ(cfg->Language, "en");
  EXPECT_FALSE(cfg->Codegraph.Enabled);
  EXPECT_EQ(readFile(credsPath()), "DEEPSEEK_API_KEY=sk-deep\n");
  EXPECT_EQ(modeOf(credsPath()), 0600u);
  EXPECT_EQ(readFile(configPath()).find("sk-deep"), std::string::npos);
  std::string out = out_.text();
  EXPECT_NE(out.find("Welcome to penlark"), std::string::npos);
  EXPECT_NE(out.find("✓ Wrote ~/.config/penlark/config.toml\n✓ Wrote ~/.config/penlark/credentials\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("\n◆ Setup complete.\n")) << out;
  EXPECT_EQ(out.find("sk-deep"), std::string::npos);
}

TEST_F(SetupWizard, SkippedKeysWriteOnlyTheConfiguration) {
  // The two blank lines skip the probe's key question and the key step's question, so there is
  // nothing to merge.
  SetupIO& io = script("\n\n", {std::vector<int>{0}, std::vector<int>{1}, std::vector<int>{0}});
  ASSERT_EQ(interactiveSetupWith(configPath(), credsPath(), io), 0) << err_.text();
  EXPECT_TRUE(std::filesystem::exists(configPath()));
  EXPECT_FALSE(std::filesystem::exists(credsPath()));
  EXPECT_EQ(out_.text().find("credentials"), std::string::npos);
}

TEST_F(SetupWizard, RememberedDefaultStaysOnlyWhenChosen) {
  std::filesystem::create_directories(dir_ + "/home/.config/penlark");
  std::ofstream(configPath()) << "default_model = \"mimo-flash\"\n";
  // MiMo: both presets; mimo-flash is among them, so it stays the default.
  SetupIO& io = script("\n\n", {std::vector<int>{0}, std::vector<int>{1}, std::vector<int>{0, 1}});
  ASSERT_EQ(interactiveSetupWith(configPath(), credsPath(), io), 0) << err_.text();
  EXPECT_EQ(config::LoadForEdit(configPath()).DefaultModel, "mimo-flash");
}

TEST_F(SetupWizard, RememberedDefaultNotChosenGivesTheFirstCustomEntry) {
  std::filesystem::create_directories(dir_ + "/home/.config/penlark");
  std::ofstream(configPath()) << "default_model = \"mimo-flash\"\n";
  // Row 2 is the OpenAI-compatible custom row, and pick 0 chooses manual entry: URL, default
  // variable, empty key, model.
  SetupIO& io = script("http://localhost:8080/v1\n\n\nm1\n",
                       {std::vector<int>{0}, std::vector<int>{2}, std::vector<int>{0}});
  ASSERT_EQ(interactiveSetupWith(configPath(), credsPath(), io), 0) << err_.text();
  auto cfg = config::LoadForEdit(configPath());
  // The new default is the custom entry's name, not its model id.
  EXPECT_EQ(cfg.DefaultModel, "custom-localhost-8080");
  EXPECT_EQ(names(cfg.Providers), (std::vector<std::string>{"custom-localhost-8080"}));
}

// Over an existing configuration the wizard says so and starts from it: its language comes first,
// its provider (one added by hand) and that provider's model start ticked, and taking them keeps
// the provider as it was.
TEST_F(SetupWizard, ReconfiguringStartsFromTheConfiguration) {
  std::filesystem::create_directories(dir_ + "/home/.config/penlark");
  std::ofstream(configPath()) << "language = \"zh\"\ndefault_model = \"myllm\"\n\n[[providers]]\nname = \"myllm\"\n"
                                 "kind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m-1\"\n"
                                 "api_key_env = \"MY_KEY\"\n";
  // The second language row (English, after the configured Chinese); the ticked rows as they are.
  SetupIO& io = script("\n\n", {std::vector<int>{1}, std::vector<int>{0}, std::vector<int>{0}});
  ASSERT_EQ(interactiveSetupWith(configPath(), credsPath(), io), 0) << err_.text();
  EXPECT_EQ(first_rows_.at(0), "中文 (简体)");
  ASSERT_EQ(rows_.size(), 2u);
  EXPECT_EQ(rows_[0].at(0), "myllm");
  // The configured provider is the first row and is ticked. Built-in families and custom rows
  // after it start unticked.
  EXPECT_EQ(ticks_[0], (std::vector<bool>{true, false, false, false, false}));
  EXPECT_EQ(rows_[1], std::vector<std::string>{"m-1"});
  EXPECT_EQ(ticks_[1], std::vector<bool>{true});
  EXPECT_NE(out_.text().find("A configuration exists"), std::string::npos) << out_.text();
  EXPECT_EQ(out_.text().find("No configuration found"), std::string::npos) << out_.text();
  auto cfg = config::LoadForEdit(configPath());
  EXPECT_EQ(cfg.Language, "en");
  ASSERT_EQ(names(cfg.Providers), std::vector<std::string>{"myllm"});
  EXPECT_EQ(cfg.Providers[0].BaseUrl, "http://127.0.0.1:9/v1");
  EXPECT_EQ(cfg.Providers[0].ModelList(), std::vector<std::string>{"m-1"});
  EXPECT_EQ(cfg.DefaultModel, "myllm");
}

TEST_F(SetupWizard, CancelledOrEmptyChoicesWriteNothing) {
  struct Case {
    const char* Name;
    std::string Typed;
    std::vector<std::optional<std::vector<int>>> Picks;
    const char* Err;
  } cases[] = {
      {"language cancelled", "", {std::nullopt}, "\nsetup cancelled.\n"},
      {"provider list cancelled", "", {std::vector<int>{0}, std::nullopt}, "\nsetup cancelled.\n"},
      // The only chosen custom provider fails: nothing to configure is a cancelled list too.
      {"no provider left", "\n", {std::vector<int>{0}, std::vector<int>{2}, std::vector<int>{0}},
       "custom provider error: base URL is required\n\nsetup cancelled.\n"},
      {"model list cancelled", "\n", {std::vector<int>{0}, std::vector<int>{0}, std::nullopt}, "\nsetup cancelled.\n"},
  };
  for (auto& c : cases) {
    // Each case rebuilds the fixture. The captured streams keep their earlier text, which is why
    // the check below uses ends_with on the error stream.
    SetupFixture::TearDown();
    SetUp();
    picks_.clear();
    // The answer cursor is reset along with the script so each case starts at its first pick.
    pick_ = 0;
    SetupIO& io = script(c.Typed, c.Picks);
    EXPECT_EQ(interactiveSetupWith(configPath(), credsPath(), io), 1) << c.Name;
    EXPECT_FALSE(std::filesystem::exists(configPath())) << c.Name;
    EXPECT_FALSE(std::filesystem::exists(credsPath())) << c.Name;
    EXPECT_TRUE(err_.text().ends_with(c.Err)) << c.Name << ": " << err_.text();
  }
}

// ---- welcome screen ----

TEST(SetupWelcome, PanelGoldens) {
  testsupport::ScopedEnv env;
  env.Set("DEEPSEEK_API_KEY", std::nullopt);
  env.Set("MIMO_API_KEY", std::nullopt);
  SetUseColor(false);
  i18n::DetectLanguage("en");
  const auto defaults = config::Default().Providers;
  const std::string box =
      "╭──────────────────────────────────────────────╮\n"
      "│ ◆ penlark  1.0.0                             │\n"
      "│ AI novel-writing assistant for your terminal │\n"
      "╰──────────────────────────────────────────────╯\n";
  const std::string rows_no_key =
      "  models   ● deepseek-flash  no key\n"
      "           ● deepseek-pro    no key\n"
      "           ● mimo-pro        no key\n"
      "           ● mimo-flash      no key\n";
  const std::string tail =
      "    3  penlark chat     interactive session\n"
      "    4  penlark run \"task\" one-shot task\n"
      "\n  penlark help · all commands\n";

  // With no source file, the panel says built-in defaults are used and adds the setup and key
  // steps.
  std::string first = renderWelcomePanel("1.0.0", "", std::nullopt, defaults);
  EXPECT_EQ(first, box + "\n  config   not found — using built-in defaults\n" + rows_no_key +
                       "\n  ▌ Get started\n"
                       "    1  penlark setup    scaffold penlark config\n"
                       "    2  set API key      run `penlark` (auto-prompts setup on first run), or export "
                       "DEEPSEEK_API_KEY=…\n" +
                       tail);

  std::string broken = renderWelcomePanel("1.0.0", "/p/penlark.toml", base::Error("line 2: bad\x1b[2J"), defaults);
  // The load error is shown with its escape byte made visible, and no setup step is offered when a
  // file was found.
  EXPECT_NE(broken.find("\n  config   /p/penlark.toml — error: line 2: bad^[[2J\n"), std::string::npos) << broken;
  EXPECT_EQ(broken.find("penlark setup"), std::string::npos);

  // A provider name as long as its column, or longer, still has a blank before its state.
  std::vector<config::ProviderEntry> custom = defaults;
  custom[0].Name = "custom-127-0-0-1-18777";
  custom[1].Name = "sixteen-letters!";
  const std::string long_names = renderWelcomePanel("1.0.0", "/p/penlark.toml", std::nullopt, custom);
  EXPECT_NE(long_names.find("● custom-127-0-0-1-18777 no key\n"), std::string::npos) << long_names;
  EXPECT_NE(long_names.find("● sixteen-letters! no key\n"), std::string::npos) << long_names;

  env.Set("DEEPSEEK_API_KEY", "sk");
  // A set key turns that family's rows to "ready". The key and setup hints disappear, leaving chat
  // and run as steps 1 and 2.
  std::string keyed = renderWelcomePanel("1.0.0", "/p/penlark.toml", std::nullopt, defaults);
  EXPECT_EQ(keyed, box +
                       "\n  config   /p/penlark.toml\n"
                       "  models   ● deepseek-flash  ready\n"
                       "           ● deepseek-pro    ready\n"
                       "           ● mimo-pro        no key\n"
                       "           ● mimo-flash      no key\n"
                       "\n  ▌ Get started\n"
                       "    1  penlark chat     interactive session\n"
                       "    2  penlark run \"task\" one-shot task\n"
                       "\n  penlark help · all commands\n");
}

TEST_F(SetupWizard, MissingKeyPrompt) {
  config::Config cfg;
  cfg.Providers = {entry("a", "openai", {}, "MY_KEY"), entry("b", "openai", {}), entry("c", "openai", {}, "MY_KEY")};
  // "b" names no variable and is never listed. "a" and "c" share MY_KEY and both appear.
  EXPECT_EQ(names(providersWithMissingKeys(cfg)), (std::vector<std::string>{"a", "c"}));

  SetupIO& skip = script("\n", {});
  // A blank answer still returns 0 and writes no credentials file.
  EXPECT_EQ(promptMissingKeys(cfg, credsPath(), skip), 0);
  EXPECT_FALSE(std::filesystem::exists(credsPath()));
  ::close(io_.In);

  // io_ is reused with a fresh descriptor because the previous one was just closed.
  io_.In = inputFd("sk-new\n");
  EXPECT_EQ(promptMissingKeys(cfg, credsPath(), io_), 0);
  EXPECT_EQ(readFile(credsPath()), "MY_KEY=sk-new\n");
  EXPECT_EQ(base::env::Getenv("MY_KEY"), "sk-new");
  EXPECT_TRUE(out_.text().ends_with("✓ Wrote ~/.config/penlark/credentials\n")) << out_.text();
  // After the merge MY_KEY is in the environment, so no provider lacks its key.
  EXPECT_TRUE(providersWithMissingKeys(cfg).empty());
}

}  // namespace
}  // namespace penlark::cli
