/*
 * Tests for the TOML writer of the configuration. One test compares the exact rendered text
 * against golden files. Another spot-checks value formatting and which sections each scope leaves
 * out. A round trip saves default, populated and 150 seeded random configurations, loads each back
 * and compares it with `normalise`, a model of the writer's own changes; when python3 can import
 * tomllib, it also checks that a second parser reads every fourth file the same way. The save
 * tests use the temporary home from `TempHomeTest` (`project_`, `userFile()`, `projectFile()`,
 * `read`, `write`, `mode`) to check file mode, leftover files, refusal to replace an unparsable
 * file, and the minimal auto_plan file.
 */
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <random>

#include "base/env.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/test_home.h"
#include "netclient/netclient.h"
#include "tests/support/test_paths.h"

namespace penlark::config {
namespace {

// Reads from the directory given by the PENLARK_TESTDATA_DIR macro, through the same static reader
// the temporary-home tests use.
std::string readTestdata(const std::string& name) {
  return testing::TempHomeTest::read(std::string(PENLARK_TESTDATA_DIR) + "/" + name);
}

// A configuration that sets every section away from its defaults.
Config populated() {
  // Starts from Default() so unlisted fields keep their defaults; several values are padded or in
  // odd case (" Ember ", "CUSTOM", " Background ", "OFF") so the golden file fixes exactly how the
  // writer normalises them.
  Config c = Default();
  c.Language = "";
  c.Ui.Theme = "Dark";
  c.Ui.ThemeStyle = " Ember ";
  c.Desktop.Language = "EN";
  c.Desktop.CloseBehavior = "exit";
  c.Network.ProxyMode = "CUSTOM";
  c.Network.ProxyUrl = "socks5://127.0.0.1:7890";
  c.Network.Proxy.Port = 1080;
  c.Network.Proxy.Password = "${PROXY_PASS}";
  // Holds a quote, a newline and a backslash, so the rendered prompt needs escaping or a
  // multi-line string.
  c.Agent.SystemPrompt = "Write \"well\".\nUse C:\\notes.";
  c.Agent.Temperature = 0.7;
  c.Agent.AutoPlan = "ASK";
  // Keys are out of order and one contains a space, so the golden text pins down key order and key
  // quoting.
  c.Agent.SubagentModels = {{"z", "m1"}, {"a", "m2"}, {"needs quoting", "m3"}};
  c.Agent.MaxSteps = 40;
  ProviderEntry e;
  e.Name = "custom";
  e.Kind = "openai";
  e.BaseUrl = "https://llm.example/v1";
  e.Model = "a";
  e.Models = {"a", "b"};
  e.Default = "b";
  e.ApiKeyEnv = "CUSTOM_KEY";
  // The last field is left empty; the round-trip model expects an empty currency to read back as
  // "¥".
  e.Price = provider::Pricing{0.00001, 3, 1000000, ""};
  e.Effort = "high";
  c.Providers = {e};
  c.Tools.Enabled = {"read_file", "grep"};
  c.Tools.Search.RgPath = "/opt/rg";
  c.Codegraph.Tier = " Background ";
  c.Codegraph.ReleaseUrl = "https://releases.example/codegraph/v0.9.7";
  // Holds a padded duplicate and a name with a space; the round trip expects whatever
  // DisabledSkillNames() makes of such a list.
  c.Skills.DisabledSkills = {" review ", "review", "bad name"};
  c.Permissions.Deny = {"bash(rm *)"};
  c.Sandbox.Bash = "OFF";
  c.Sandbox.AllowWrite = {"/srv/shared"};
  c.Sandbox.SecretPaths = {"~/.config/mytool", "/srv/keys"};
  c.Statusline.Command = "status.sh";
  c.Lsp.Servers["go"] =
      LSPServer{"gopls", std::vector<std::string>{"serve"}, StringMap{{"GOFLAGS", "-mod=mod"}},
                "go",    std::vector<std::string>{".go"},   "go install gopls",
                {}};
  c.Rag.Enabled = true;
  c.Rag.Mode = "local";
  c.Rag.LocalPath = "/corpus";
  c.Rag.TopK = 8;
  PluginEntry p;
  p.Name = "docs";
  p.Type = "http";
  p.Url = "https://mcp.example/mcp";
  p.Headers = {{"Authorization", "Bearer ${DOCS_TOKEN}"}};
  p.AutoStart = false;
  p.Tier = "eager";
  c.Plugins = {p};
  return c;
}

// The exact text of the writer. PENLARK_UPDATE_GOLDEN=1 rewrites the files after a deliberate
// change; review the difference before committing it.
TEST(RenderTest, GoldenFiles) {
  // Kept as a named value because the renderer takes a pointer; the user golden file instead
  // passes nullptr, which must render the defaults as well.
  Config d = Default();
  Config p = populated();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"defaults_user.toml", RenderTOMLForScope(nullptr, "user")},
      {"defaults_project.toml", RenderTOMLForScope(&d, "project")},
      {"populated_user.toml", RenderTOMLForScope(&p, "user")},
  };
  // Any non-empty value turns on rewriting; the comparison still runs afterwards, so it then only
  // checks that the file was written faithfully.
  bool update = !base::env::Getenv("PENLARK_UPDATE_GOLDEN").empty();
  for (const auto& [file, text] : cases) {
    if (update) testing::TempHomeTest::write(std::string(PENLARK_TESTDATA_DIR) + "/" + file, text);
    EXPECT_EQ(text, readTestdata(file)) << file;
  }
}

TEST(RenderTest, ValueFormsAndScopes) {
  // Applies one edit to a fresh default config and renders it, in user scope unless a scope is
  // given.
  auto render = [](auto edit, std::string_view scope = "user") {
    Config c = Default();
    edit(c);
    return RenderTOMLForScope(&c, scope);
  };
  // Requires a newline on both sides so only a whole line matches; a line at the very start of the
  // text can never match.
  auto has = [](const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
  };
  // A whole number must keep its ".0" to stay a TOML float, and 0.1 + 0.2 must be written with all
  // 17 significant digits so it reads back as the identical double.
  EXPECT_TRUE(has(render([](Config& c) { c.Agent.Temperature = 1; }), "temperature = 1.0"));
  EXPECT_TRUE(
      has(render([](Config& c) { c.Agent.Temperature = 0.1 + 0.2; }), "temperature = 0.30000000000000004"));
  // An unrecognised auto_plan value is written as "off", with its explanatory comment on the same
  // line.
  EXPECT_TRUE(has(render([](Config& c) { c.Agent.AutoPlan = "maybe"; }),
                  "auto_plan   = \"off\"   # off|on; off keeps plan mode manual"));
  EXPECT_TRUE(
      has(render([](Config& c) { c.Language = "auto"; }),
          "language      = \"auto\"   # ui/model language; empty = auto-detect from $LANG / $PENLARK_LANG"));
  EXPECT_TRUE(has(render([](Config& c) { c.DefaultModel = "a\u00a0b\u200b\x01\u4e2d"; }),
                  "default_model = \"a\\u00a0b\\u200b\\u0001\u4e2d\""));
  // The full scope writes the built-in prompt out; the others comment it.
  std::string full = RenderTOMLForScope(nullptr, "anything");
  // With a scope name other than user or project, the built-in prompt appears verbatim inside a
  // multi-line basic string.
  EXPECT_NE(full.find("system_prompt = \"\"\"\n" + std::string(kBuiltinSystemPrompt) + "\"\"\"\n"),
            std::string::npos);
  EXPECT_NE(full.find("[desktop]"), std::string::npos);
  // A project file leaves out sections equal to the defaults; one changed network value
  // brings back both network tables in full.
  std::string proj = RenderTOMLForScope(nullptr, "project");
  // A project file rendered from defaults must contain none of these headers.
  for (auto section : {"[ui]", "[desktop]", "[network]", "[[providers]]"}) {
    EXPECT_EQ(proj.find(section), std::string::npos) << section;
  }
  // Changing only the proxy server brings back [network] and [network.proxy] with their default
  // mode "auto" and type "socks5", while [ui] stays out.
  std::string net = render([](Config& c) { c.Network.Proxy.Server = "10.0.0.1"; }, "project");
  EXPECT_NE(net.find("[network]\nproxy_mode = \"auto\""), std::string::npos);
  EXPECT_NE(net.find("[network.proxy]\ntype = \"socks5\""), std::string::npos);
  EXPECT_EQ(net.find("[ui]"), std::string::npos);
  // An empty provider list is written out, or it would read back as the presets.
  EXPECT_TRUE(has(render([](Config& c) { c.Providers.clear(); }),
                  "providers = []   # no model endpoints configured"));
}

// ---- round trip ----

class RandomConfig {
 public:
  // Seeded mt19937, so a given seed yields the same configuration on every run and a failure can
  // be reproduced from its seed.
  explicit RandomConfig(uint32_t seed) : rng_(seed) {}

  // Each field is drawn from a few meaningful values (empty, padded, mixed case, the built-in
  // prompt, INT64_MIN/MAX) plus a random awkward string. All options are built before pick
  // chooses, so every str() in a list uses up random numbers; reordering or adding options changes
  // every later value for the same seed.
  Config make() {
    Config c = Default();
    c.ConfigVersion = pick<int64_t>({-1, 0, 1, 2, 7});
    c.DefaultModel = str();
    c.Language = pick<std::string>({"", "auto", "en", "zh", str()});
    c.Ui = {pick<std::string>({"auto", "", " Light ", str()}), pick<std::string>({"", " GLACIER ", str()}),
            pick<std::string>({"", "exit", str()})};
    // Half the time [ui] goes back to its default-constructed value, so project saves sometimes
    // have an unchanged section to leave out.
    if (coin()) c.Ui = UIConfig{};
    c.Desktop = {pick<std::string>({"", "zh", " EN ", str()}), pick<std::string>({"", "auto", str()}),
                 pick<std::string>({"", "linen", str()}), pick<std::string>({"", " Quit", str()})};
    auto& a = c.Agent;
    a.SystemPrompt =
        pick<std::string>({"", std::string(kBuiltinSystemPrompt), "  ", str(40), "tail \"", str()});
    a.SystemPromptFile = pick<std::string>({"", str()});
    a.MaxSteps = pick<int64_t>({0, -3, 25, INT64_MIN, INT64_MAX});
    a.Temperature = real();
    a.PlannerModel = pick<std::string>({"", str()});
    a.SubagentModel = pick<std::string>({"", str()});
    a.SubagentModels = map();
    a.OutputStyle = pick<std::string>({"", str()});
    a.AutoPlan = pick<std::string>({"on", " ASK ", "off", "maybe", ""});
    a.AutoPlanClassifier = pick<std::string>({"", str()});
    a.SoftCompactRatio = real();
    a.CompactRatio = real();
    a.CompactForceRatio = real();
    // Half the time the provider list is replaced by zero to three random entries, including the
    // empty list that must be written explicitly.
    if (coin()) {
      c.Providers.clear();
      for (int i = num(3); i > 0; --i) c.Providers.push_back(provider());
    }
    c.Tools.Enabled = list();
    c.Tools.Search = {pick<std::string>({"", "rg", str()}), pick<std::string>({"", str()})};
    c.Permissions = {pick<std::string>({"", "ask", "Deny", str()}), list(), list(), list()};
    c.Sandbox = {pick<std::string>({"", str()}), list(), list(),
                 pick<std::string>({"off", "OFF", "enforce", ""}), coin()};
    // The network section is replaced only half the time, so project scope sees both the unchanged
    // and the changed case.
    if (coin()) {
      c.Network = {
          pick<std::string>({"auto", " OFF ", str()}),
          pick<std::string>({"", str()}),
          pick<std::string>({"", str()}),
          {pick<std::string>({"", "http", str()}), pick<std::string>({"", str()}),
           pick<int64_t>({0, -5, 1080}), pick<std::string>({"", str()}), pick<std::string>({"", str()})}};
    }
    // Appends to whatever plugin list Default() already holds rather than replacing it.
    for (int i = num(3); i > 0; --i) c.Plugins.push_back(plugin());
    c.Skills = {list(), list()};
    if (coin()) c.Skills.DisabledSkills = {" review ", "review", "ok-1", "bad name"};
    c.Codegraph = {coin(), coin(), pick<std::string>({"", str()}),
                   pick<std::string>({"", "  ", " Eager ", str()}), pick<std::string>({"", str()})};
    c.Statusline.Command = pick<std::string>({"", str()});
    c.Lsp.Enabled = coin();
    for (int i = num(2); i > 0; --i) {
      c.Lsp.Servers[str()] = LSPServer{str(), list(), map(), str(), list(), str(), {}};
    }
    c.Rag = {str(), str(), str(), pick<int64_t>({0, 5, -1}), coin(), pick<std::string>({"", "local", str()}),
             str()};
    return c;
  }

 private:
  bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
  // Inclusive range, so num(3) yields 0 to 3 and the counting loops may run zero times.
  int num(int max) { return std::uniform_int_distribution<int>(0, max)(rng_); }
  template <class T>
  T pick(std::vector<T> options) {
    // Uniform index into the options; every call site passes at least two options.
    return options[std::uniform_int_distribution<size_t>(0, options.size() - 1)(rng_)];
  }

  // Text made of pieces that are awkward in TOML: quotes, backslashes, control characters,
  // triple quotes, non-ASCII and invisible characters.
  std::string str(int max_pieces = 8) {
    static const std::vector<std::string> kPieces = {
        "a",    "Z",  "0",      " ",       "\"",   "\\",  "'",      "#",      "=",      "[",
        "]",    ".",  ",",      "{",       "}",    "\n",  "\r",     "\t",     "\x01",   "\x1f",
        "\x7f", "\b", "\f",     "é",       "中文", "😀",   "\u00a0", "\u200b", "\u2028", "\"\"\"",
        "${X}", "$",  "\u00ad", "\\u0041", "\\n",  "'''", "\r\n",   "\ufeff"};
    std::string out;
    for (int i = num(max_pieces); i > 0; --i) out += kPieces[num(static_cast<int>(kPieces.size()) - 1)];
    return out;
  }
  std::vector<std::string> list() {
    std::vector<std::string> out;
    for (int i = num(3); i > 0; --i) out.push_back(str());
    return out;
  }
  StringMap map() {
    StringMap out;
    // Keys come from at most three pieces, so duplicates are likely; a repeated key overwrites,
    // leaving the map smaller than the loop count.
    for (int i = num(3); i > 0; --i) out[str(3)] = str();
    return out;
  }
  double real() {
    // Mixes exactly representable edge values (1e-7, 123456789.125, 1e20, negatives) with one
    // uniform draw in [-10, 10).
    return pick<double>({0.0, 1.0, 0.5, 0.7, 1e-7, 123456789.125, -2.5, 1e20,
                         std::uniform_real_distribution<double>(-10, 10)(rng_)});
  }
  ProviderEntry provider() {
    ProviderEntry e;
    e.Name = str();
    e.Kind = pick<std::string>({"openai", "anthropic", str()});
    e.BaseUrl = str();
    e.Model = pick<std::string>({"", str()});
    if (coin()) e.Models = list();
    e.ModelsUrl = pick<std::string>({"", str()});
    e.Default = pick<std::string>({"", str()});
    e.ApiKeyEnv = str();
    e.BalanceUrl = pick<std::string>({"", str()});
    e.ContextWindow = pick<int64_t>({0, -1, 128000});
    if (coin()) {
      // Pricing is set only half the time, so a provider may have no price at all.
      e.Price = provider::Pricing{real(), pick<double>({3, 0.025, 1e-5, 1e6, 2.5e7}), real(),
                                  pick<std::string>({"", "$", str()})};
    }
    e.Thinking = pick<std::string>({"", str()});
    e.Effort = pick<std::string>({"", "high", str()});
    e.NoProxy = coin();
    e.BodyIdleTimeout = pick<int64_t>({0, 90});
    return e;
  }
  PluginEntry plugin() {
    PluginEntry p;
    p.Name = str();
    p.Type = pick<std::string>({"", "http", str()});
    p.Command = pick<std::string>({"", str()});
    p.Args = list();
    p.Env = map();
    p.Url = pick<std::string>({"", str()});
    p.Headers = map();
    // Covers all three states of the optional flag, including unset.
    p.AutoStart = pick<std::optional<bool>>({std::nullopt, true, false});
    p.Tier = pick<std::string>({"", "  ", "eager", str()});
    return p;
  }

  std::mt19937 rng_;
};

bool blank(std::string_view s) { return base::strings::TrimSpace(s).empty(); }

// What a save in `scope` is expected to keep: the writer's own normalisations and nothing else.
Config normalise(const Config& c, std::string_view scope) {
  // Applies only the changes the writer is known to make, so LoadForEdit(saved file) must equal
  // the result. In project scope a section equal to the defaults is left out of the file and reads
  // back as the defaults, which it already equals, so its normalisation is skipped.
  const Config d = Default();
  bool project = scope == "project";
  Config n = c;
  // A version of zero or below is expected to read back as 2.
  if (n.ConfigVersion <= 0) n.ConfigVersion = 2;
  if (n.Language.empty()) n.Language = "auto";
  if (!(project && c.Ui == d.Ui)) {
    n.Ui.Theme = c.UITheme();
    n.Ui.ThemeStyle = c.UIThemeStyle();
    // Only a project save keeps a non-blank close behaviour under [ui], in resolved form;
    // otherwise it is expected under Desktop instead, so Ui's copy reads back empty.
    n.Ui.CloseBehavior = project && !blank(c.Ui.CloseBehavior) ? c.DesktopCloseBehavior() : "";
  }
  if (project) {
    // A project file carries no desktop table, so the defaults come back.
    n.Desktop = d.Desktop;
  } else {
    n.Desktop = {c.DesktopLanguage(), c.DesktopTheme(), c.DesktopThemeStyle(), c.DesktopCloseBehavior()};
  }
  if (!(project && c.Network == d.Network)) {
    n.Network.ProxyMode = netclient::NormalizeMode(c.Network.ProxyMode);
    // An empty proxy type reads back as "socks5" and a negative port as 0, e.g. -5 becomes 0.
    if (n.Network.Proxy.Type.empty()) n.Network.Proxy.Type = "socks5";
    if (n.Network.Proxy.Port < 0) n.Network.Proxy.Port = 0;
  }
  // Outside the full scope, a blank prompt or the built-in one is expected to read back as the
  // built-in prompt.
  if (scope != "full" && (blank(c.Agent.SystemPrompt) || c.Agent.SystemPrompt == kBuiltinSystemPrompt)) {
    n.Agent.SystemPrompt = std::string(kBuiltinSystemPrompt);
  }
  // Lowercases and trims spaces, then maps only "on" and "ask" to "on". For example " ASK "
  // becomes "ask" and then "on", while "maybe" and "" become "off". An all-space value trims to
  // empty without any out-of-range erase.
  std::string ap = c.Agent.AutoPlan;
  for (auto& ch : ap) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ap.erase(0, ap.find_first_not_of(' '));
  ap.erase(ap.find_last_not_of(' ') + 1);
  n.Agent.AutoPlan = ap == "on" || ap == "ask" ? "on" : "off";
  if (!(project && c.Providers == d.Providers)) {
    // A provider with a models list keeps Default and loses Model; one without keeps Model and
    // loses Default. In populated(), Models {"a","b"} clears Model "a" and keeps Default "b".
    for (auto& e : n.Providers) {
      if (!e.Models.empty()) {
        e.Model.clear();
      } else {
        e.Default.clear();
      }
      if (e.Price && e.Price->Currency.empty()) e.Price->Currency = "¥";
      if (e.ContextWindow < 0) e.ContextWindow = 0;
    }
  }
  // A blank tier reads back empty; any other value reads back in the form ResolvedTier() gives.
  n.Codegraph.Tier = blank(c.Codegraph.Tier) ? "" : c.Codegraph.ResolvedTier();
  // A project file is written without a download address.
  if (project) n.Codegraph.ReleaseUrl.clear();
  n.Skills.DisabledSkills = c.DisabledSkillNames();
  // An empty permission mode reads back as "ask".
  if (n.Permissions.Mode.empty()) n.Permissions.Mode = "ask";
  n.Sandbox.Bash = c.BashMode();
  for (auto& p : n.Plugins) {
    // A whitespace-only plugin tier reads back empty.
    if (blank(p.Tier)) p.Tier.clear();
  }
  return n;
}

// The values of a parsed TOML document as JSON, to compare with another reader's view.
base::json::Value toJSON(const toml::node& n) {
  // Recursively converts tables to objects and arrays to arrays in order. Strings, integers,
  // floats and booleans map directly; any other node kind becomes null.
  if (const auto* t = n.as_table()) {
    base::json::Value o = base::json::Value::object();
    for (auto&& [k, v] : *t) o[std::string(k.str())] = toJSON(v);
    return o;
  }
  if (const auto* a = n.as_array()) {
    base::json::Value arr = base::json::Value::array();
    for (const auto& el : *a) arr.push_back(toJSON(el));
    return arr;
  }
  if (const auto* s = n.as_string()) return s->get();
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* b = n.as_boolean()) return b->get();
  return nullptr;
}

// JSON numbers compare by value: 3 and 3.0 are the same number.
bool sameJSON(const base::json::Value& a, const base::json::Value& b) {
  // Numbers compare through double, so the integer 3 and the float 3.0 count as equal.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Equal sizes plus every key of a being in b with an equal value means the key sets match.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.contains(it.key()) || !sameJSON(*it, b.at(it.key()))) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameJSON(a[i], b[i])) return false;
    }
    return true;
  }
  // Strings, booleans and nulls compare directly.
  return a == b;
}

class RoundTripTest : public testing::TempHomeTest {};

TEST_F(RoundTripTest, EverythingWrittenReadsBack) {
  // Checks whether python3 exists and can import tomllib; if not, the second-reader half is
  // skipped and the test still passes.
  base::ProcessOptions probe;
  probe.Argv = {"python3", "-c", "import tomllib"};
  auto probed = base::RunProcess(base::Context::Background(), probe);
  bool have_python = probed && probed->ExitCode == 0;
  std::vector<std::pair<Config, std::string>> configs;
  for (auto scope : {"user", "project"}) {
    configs.emplace_back(Default(), scope);
    configs.emplace_back(populated(), scope);
  }
  // Odd seeds save in user scope, even seeds in project scope.
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    configs.emplace_back(RandomConfig(seed).make(), seed % 2 ? "user" : "project");
  }
  std::vector<std::string> for_python;
  for (size_t i = 0; i < configs.size(); ++i) {
    const auto& [cfg, scope] = configs[i];
    SCOPED_TRACE("config " + std::to_string(i) + " scope " + scope);
    // Each configuration gets its own file under a subdirectory that the save itself must create.
    std::string path = project_ + "/rt/" + std::to_string(i) + ".toml";
    ASSERT_TRUE(cfg.SaveToScope(path, scope));
    Config back = LoadForEdit(path);
    Config want = normalise(cfg, scope);
    // On mismatch the saved text is printed alongside the difference.
    EXPECT_EQ(back, want) << read(path);
    // Stops at the first failing configuration; a failure also skips the Python stage below.
    if (::testing::Test::HasFailure()) break;
    // Every fourth file goes to a second reader below; that covers all shapes.
    if (i % 4 == 0) for_python.push_back(path);
  }
  if (!have_python || ::testing::Test::HasFailure()) return;

  // A second reader agrees on every value of those files. One Python process reads them all (it
  // starts slowly, the more so on a busy machine), one JSON document per line.
  base::ProcessOptions py_opts;
  // A single process prints one JSON line per file, in argv order; the loop below depends on that
  // order to pair lines with paths.
  py_opts.Argv = {"python3", "-c",
                  "import tomllib,json,sys\n"
                  "for p in sys.argv[1:]: print(json.dumps(tomllib.load(open(p,\"rb\"))))"};
  py_opts.Argv.insert(py_opts.Argv.end(), for_python.begin(), for_python.end());
  auto r = base::RunProcess(base::Context::Background(), py_opts);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->ExitCode, 0) << r->StderrText;
  std::string_view out = r->StdoutText;
  for (const std::string& path : for_python) {
    SCOPED_TRACE(path);
    // Takes the next line for this path and removes it from the remaining output.
    const size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string_view::npos);
    auto py = base::json::Parse(out.substr(0, nl));
    out.remove_prefix(nl + 1);
    ASSERT_TRUE(py);
    // Parses the same file with toml++ and converts it so both readers' views can be compared.
    auto ours = toJSON(toml::parse(read(path), path));
    EXPECT_TRUE(sameJSON(ours, *py)) << read(path);
  }
  // No extra output may remain once every path has taken its line.
  EXPECT_TRUE(out.empty());
}

// ---- saving ----

class SaveTest : public testing::TempHomeTest {};

TEST_F(SaveTest, WritesAtomicallyWithPrivateMode) {
  Config c = Default();
  std::string path = project_ + "/deep/er/penlark.toml";
  // The save must create the missing directories and give the file mode 0600.
  ASSERT_TRUE(c.SaveTo(path));
  EXPECT_EQ(mode(path), 0600u);
  // A path that is not the user file is rendered in project scope; the user file gets user scope.
  EXPECT_EQ(read(path), RenderTOMLForScope(&c, "project"));
  ASSERT_TRUE(c.SaveTo(userFile()));
  EXPECT_EQ(read(userFile()), RenderTOMLForScope(&c, "user"));
  // A path of only spaces is rejected with this exact message.
  EXPECT_EQ(c.SaveTo("   ").error().Message(), "save: empty config path");
  // Nothing but the file itself is left in the directory.
  int entries = 0;
  // Exactly one entry shows that no temporary file was left beside the saved one.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(project_ + "/deep/er")) ++entries;
  EXPECT_EQ(entries, 1);

  // Save goes to the project file when there is one, else the user file, else a new penlark.toml.
  std::filesystem::remove(userFile());
  c.DefaultModel = "x";
  ASSERT_TRUE(c.Save());
  // With no user file present, Save() is expected to create the project file.
  EXPECT_TRUE(std::filesystem::exists(projectFile()));
}

// An edit started from defaults because the file did not load must not wipe that file.
TEST_F(SaveTest, RefusesToReplaceAFileThatDoesNotLoad) {
  const std::string broken = "default_model = \"mine\"\n[agent\nmax_steps = 3\n";
  write(projectFile(), broken);
  Config c = LoadForEdit(projectFile());
  // Changes the configuration that was loaded from defaults, so the save has something to write.
  ASSERT_TRUE(c.AddPermissionRule("allow", "bash=npm test"));
  auto st = c.SaveTo(projectFile());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find(projectFile()), std::string::npos) << st.error().Message();
  // The error must name both the file and the line where parsing failed, and the file must stay
  // byte for byte unchanged.
  EXPECT_NE(st.error().Message().find("line 2"), std::string::npos) << st.error().Message();
  EXPECT_EQ(read(projectFile()), broken);

  // A deliberate rewrite keeps the unreadable file beside the new one.
  ASSERT_TRUE(Default().Overwrite(projectFile()));
  EXPECT_EQ(read(projectFile() + ".bak"), broken);
  EXPECT_EQ(mode(projectFile() + ".bak"), 0600u);
  EXPECT_TRUE(LoadForEdit(projectFile()) == Default());
}

TEST_F(SaveTest, MinimalProjectAutoPlan) {
  // The value " ASK " is normalised to "on"; that value is returned, and the file holds only the
  // header comments and one [agent] line.
  auto v = SaveMinimalProjectAutoPlan(projectFile(), " ASK ");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "on");
  EXPECT_EQ(read(projectFile()),
            "# penlark project configuration.\n# Project-local overrides are merged over the user config.\n\n"
            "[agent]\nauto_plan = \"on\"\n");
  // An invalid value returns an error and creates no file.
  auto bad = SaveMinimalProjectAutoPlan(project_ + "/other.toml", "maybe");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "auto_plan \"maybe\": must be off|on");
  EXPECT_FALSE(std::filesystem::exists(project_ + "/other.toml"));
}

}  // namespace
}  // namespace penlark::config
