// The commented TOML writer: a whole file rendered from the tree, in a fixed order with a comment
// for nearly every key and a commented example for each optional key that is unset. (An edit of
// an existing file rewrites only its changed statements: text_edit.cpp.)

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"
#include "config/config.h"
#include "config/internal.h"
#include "netclient/netclient.h"

namespace penlark::config {

using internal::ToLower;
using internal::TrimSpace;

namespace {

// Decodes one UTF-8 sequence; a bad byte gives U+FFFD with length 1.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // The width advances the callers' loops, so an invalid byte moves them forward by exactly one
  // position.
  const auto d = base::utf8::Decode(s.substr(i));
  return {d.Rune, d.Width};
}

void appendEscape(std::string& out, char32_t c) {
  char buf[16];
  if (c <= 0xFFFF) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  out += buf;
}

// Escapes one character for a TOML basic string; false when it goes through unchanged.
bool escapeChar(std::string& out, char32_t c) {
  // The seven named escapes are tried first so TOML's short forms are used; any other character
  // that base::utf8::IsPrint rejects gets a numeric escape.
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\b':
      out += "\\b";
      return true;
    case '\f':
      out += "\\f";
      return true;
    default:
      break;
  }
  if (!base::utf8::IsPrint(c)) {
    appendEscape(out, c);
    return true;
  }
  return false;
}

}  // namespace

// A TOML basic string. Bytes that are not valid UTF-8 become U+FFFD: a TOML file holds text.
std::string internal::QuoteTOML(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = decodeRune(s, i);
    // Unescaped runes are re-encoded rather than copied as bytes, and that is how an invalid byte
    // comes out as U+FFFD.
    if (!escapeChar(out, c)) base::utf8::AppendRune(out, c);
    i += n;
  }
  out += '"';
  return out;
}

namespace {

std::string quote(std::string_view s) { return internal::QuoteTOML(s); }

// TOML bare keys are non-empty runs of ASCII letters, digits, underscore and hyphen; any other
// key, the empty one included, must be quoted.
bool bareKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

// For example, "my.server" is quoted, since unquoted a dot would split it into a dotted key, while
// "my_server" stays bare.
std::string internal::KeyTOML(std::string_view k) { return bareKey(k) ? std::string(k) : quote(k); }

namespace {

std::string key(std::string_view k) { return internal::KeyTOML(k); }

// An inline array on one line; an empty vector gives "[]".
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(items[i]);
  }
  return out + "]";
}

// An inline table in the map's iteration order, with keys quoted only when they are not bare.
std::string map(const StringMap& m) {
  std::string out = "{ ";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += key(k) + " = " + quote(v);
  }
  return out + " }";
}

// TOML's spellings for the non-finite values; a NaN of either sign is written "nan".
std::string nonFinite(double v) {
  if (std::isnan(v)) return "nan";
  return v < 0 ? "-inf" : "inf";
}

// Shortest fixed-point form that reads back the same, always with a decimal point.
std::string ratio(double v) {
  // to_chars in fixed format without a precision gives the shortest digits that round-trip. For
  // example, 0.7 gives "0.7", and 1 gives "1", which becomes "1.0" so TOML reads a float. The
  // 512-byte buffer fits the largest double's 309 integer digits.
  if (!std::isfinite(v)) return nonFinite(v);
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Shortest form that reads back the same, with an exponent below 1e-4 or from 1e6 up.
std::string price(double v) {
  if (!std::isfinite(v)) return nonFinite(v);
  // Zero returns early so its sign survives: -0.0 renders as "-0".
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // The scientific form gives the exponent: 0.00002 gives "2e-05", so exp is -5 and that form is
  // kept, while 2.5 gives "2.5e+00", so exp is 0 and the fixed "2.5" is returned. Unlike ratio, a
  // whole price such as 2 is written without a decimal point.
  int exp = std::stoi(sci.substr(sci.find('e') + 1));
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string boolean(bool b) { return b ? "true" : "false"; }

// The system prompt in the multi-line form. The text goes in unchanged when it reads back the
// same that way; otherwise quotes, backslashes and control characters are escaped, which the
// multi-line form also reads.
std::string multiline(std::string_view s) {
  // Plain text must not contain """ (which would close the string) or a backslash (which would
  // start an escape). It must not end in a quote, which would run into the closing delimiter
  // written right after it.
  bool plain = s.find("\"\"\"") == std::string_view::npos && s.find('\\') == std::string_view::npos &&
               (s.empty() || s.back() != '"');
  for (size_t i = 0; plain && i < s.size();) {
    auto [c, n] = decodeRune(s, i);
    // A U+FFFD of width one on a high byte marks invalid UTF-8, while a real U+FFFD in the text is
    // three bytes wide and passes.
    if (c == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) plain = false;
    if (c < 0x20 && c != '\n' && c != '\t') plain = false;
    if (c == 0x7F) plain = false;
    i += n;
  }
  if (plain) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = decodeRune(s, i);
    if (c == '\n' || c == '\t') {
      out += static_cast<char>(c);
    } else if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) {
      escapeChar(out, c);
    } else if (c == 0xFFFD && n == 1) {
      base::utf8::AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// Only "on" and "ask", after trimming and lowercasing, give "on"; anything else, empty included,
// gives "off", so " ASK " is written as "on".
std::string autoPlan(std::string_view v) {
  std::string a = ToLower(TrimSpace(v));
  return a == "on" || a == "ask" ? "on" : "off";
}

// Collects the file line by line; take moves the buffer out, so it is called once, at the end.
class Writer {
 public:
  void line(std::string_view s) {
    out_ += s;
    out_ += '\n';
  }
  void blankLine() { out_ += '\n'; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// An empty list is written as a commented example that carries its own trailing comment; otherwise
// the real key is written.
void ruleList(Writer& w, std::string_view name, const std::vector<std::string>& rules,
              std::string_view example) {
  if (rules.empty()) {
    w.line("# " + std::string(name) + " = " + std::string(example));
  } else {
    w.line(std::string(name) + " = " + list(rules));
  }
}

// name, kind, base_url and api_key_env are always written, even when empty. Other keys appear only
// when set, with no commented example, and each entry ends with a blank line.
void renderProvider(Writer& w, const ProviderEntry& e) {
  w.line("[[providers]]");
  w.line("name        = " + quote(e.Name));
  w.line("kind        = " + quote(e.Kind));
  w.line("base_url    = " + quote(e.BaseUrl));
  // A model list wins over a single model: an entry with both keeps only the list, and default is
  // written only alongside the list.
  if (!e.Models.empty()) {
    w.line("models      = " + list(e.Models));
    if (!e.Default.empty()) w.line("default     = " + quote(e.Default));
  } else if (!e.Model.empty()) {
    w.line("model       = " + quote(e.Model));
  }
  if (!e.ModelsUrl.empty())
    w.line("models_url  = " + quote(e.ModelsUrl) + "   # auto-fetch models from this URL on startup");
  w.line("api_key_env = " + quote(e.ApiKeyEnv));
  if (!e.BalanceUrl.empty()) {
    w.line("balance_url = " + quote(e.BalanceUrl) +
           "   # optional; wallet-balance endpoint shown in the status bar");
  }
  if (e.ContextWindow > 0) {
    w.line("context_window = " + std::to_string(e.ContextWindow) +
           "   # tokens; compaction triggers near this limit");
  }
  // An empty currency is written as the yen sign rather than left empty.
  if (e.Price) {
    const auto& p = *e.Price;
    w.line("price       = { cache_hit = " + price(p.CacheHit) + ", input = " + price(p.Input) +
           ", output = " + price(p.Output) + ", currency = " + quote(p.Currency.empty() ? "¥" : p.Currency) +
           " }   # per 1M tokens");
  }
  if (!e.Thinking.empty()) w.line("thinking    = " + quote(e.Thinking));
  if (!e.Effort.empty()) w.line("effort      = " + quote(e.Effort));
  if (e.NoProxy) w.line("no_proxy    = true   # reach this base_url directly, never via the proxy");
  if (e.BodyIdleTimeout > 0) {
    w.line("body_idle_timeout = " + std::to_string(e.BodyIdleTimeout) +
           "   # seconds a reply may send nothing before it fails");
  }
  w.blankLine();
}

// The blank line comes before the table, since plugins end the file. auto_start is written only
// when explicitly set, so an unset value stays unset on reload. tier is written raw when it is not
// blank.
void renderPlugin(Writer& w, const PluginEntry& p) {
  w.blankLine();
  w.line("[[plugins]]");
  w.line("name    = " + quote(p.Name));
  if (!p.Type.empty()) w.line("type    = " + quote(p.Type));
  if (!p.Command.empty()) w.line("command = " + quote(p.Command));
  if (!p.Args.empty()) w.line("args    = " + list(p.Args));
  if (!p.Url.empty()) w.line("url     = " + quote(p.Url));
  if (!p.Headers.empty()) w.line("headers = " + map(p.Headers));
  if (!p.Env.empty()) w.line("env     = " + map(p.Env));
  if (p.AutoStart) w.line("auto_start = " + boolean(*p.AutoStart));
  if (!blank(p.Tier)) w.line("tier    = " + quote(p.Tier));
}

// The file's head and the top-level keys.
void renderHead(Writer& w, const Config& c, bool write_providers) {
  w.line("# penlark configuration.");
  w.line("# Resolution order: flag > ./penlark.toml > ~/.config/penlark/config.toml > built-in defaults.");
  w.line("# Secrets come from the environment via api_key_env; never put keys here.");
  w.blankLine();

  // A zero or negative version is written as 2.
  w.line("config_version = " + std::to_string(c.ConfigVersion > 0 ? c.ConfigVersion : 2) +
         "   # schema marker for diagnostics; old versions may ignore it");
  w.line("default_model = " + quote(c.DefaultModel));
  // An empty language means "detect"; it is written as "auto" so that a reload keeps it
  // rather than falling back to the default.
  std::string language = c.Language.empty() ? "auto" : c.Language;
  w.line("language      = " + quote(language) +
         "   # ui/model language; empty = auto-detect from $LANG / $PENLARK_LANG");
  // A project file whose providers equal the defaults writes no provider tables either, so the
  // marker is needed only when providers are written and there are none.
  if (write_providers && c.Providers.empty()) {
    // Without this line an empty list would read back as the built-in presets.
    w.line("providers = []   # no model endpoints configured");
  }
  w.blankLine();
}

// [ui].
void renderUI(Writer& w, const Config& c, bool project) {
  w.line("[ui]");
  // Theme values go out through the normalising accessors, so an unrecognised setting is saved as
  // its fallback.
  w.line("theme = " + quote(c.UITheme()) +
         "   # auto|dark|light; CLI colors only; PENLARK_THEME can override per run");
  if (std::string s = c.UIThemeStyle(); !s.empty()) {
    w.line("theme_style = " + quote(s) + "   # CLI accent palette; PENLARK_THEME_STYLE can override per run");
  } else {
    w.line(
        "# theme_style = \"graphite\"   # graphite|ember|aurora|midnight|sandstone|porcelain|linen|glacier");
  }
  // close_behavior is written only for a project file whose own ui value is not blank, and the
  // value written is the normalised result of DesktopCloseBehavior, not the raw field.
  if (project && !blank(c.Ui.CloseBehavior)) {
    w.line("close_behavior = " + quote(c.DesktopCloseBehavior()) +
           "   # legacy desktop close behavior; prefer [desktop].close_behavior in user config");
  }
  w.blankLine();
}

// [desktop], written to the user's file only.
void renderDesktop(Writer& w, const Config& c) {
  w.line("[desktop]");
  if (std::string l = c.DesktopLanguage(); !l.empty()) {
    w.line("language = " + quote(l) + "   # desktop UI language; empty/auto = browser/OS auto-detect");
  } else {
    w.line("# language = \"zh\"   # desktop UI language; empty/auto = browser/OS auto-detect");
  }
  w.line("theme = " + quote(c.DesktopTheme()) + "   # desktop only: auto|dark|light");
  if (std::string s = c.DesktopThemeStyle(); !s.empty()) {
    w.line("theme_style = " + quote(s) + "   # desktop accent palette");
  } else {
    w.line(
        "# theme_style = \"graphite\"   # graphite|ember|aurora|midnight|sandstone|porcelain|linen|glacier");
  }
  w.line("close_behavior = " + quote(c.DesktopCloseBehavior()) +
         "   # desktop: quit|background when the window close button is clicked");
  w.blankLine();
}

// [network] and [network.proxy].
void renderNetwork(Writer& w, const Config& c) {
  const auto& n = c.Network;
  w.line("[network]");
  // The mode is written normalised by netclient::NormalizeMode, while the url and no_proxy are
  // written as stored.
  w.line("proxy_mode = " + quote(netclient::NormalizeMode(n.ProxyMode)) +
         "   # auto|env|custom|off; auto currently uses env proxy");
  if (!n.ProxyUrl.empty()) {
    w.line("proxy_url  = " + quote(n.ProxyUrl) + "   # custom override, e.g. socks5://127.0.0.1:7890");
  } else {
    w.line("# proxy_url  = \"socks5://127.0.0.1:7890\"   # optional custom override");
  }
  if (!n.NoProxy.empty()) {
    w.line("no_proxy   = " + quote(n.NoProxy) + "   # honored for proxy_mode = \"custom\"");
  } else {
    w.line("# no_proxy   = \"localhost,127.0.0.1,.local\"   # honored for proxy_mode = \"custom\"");
  }
  w.blankLine();
  w.line("[network.proxy]");
  w.line("type = " + quote(n.Proxy.Type.empty() ? "socks5" : n.Proxy.Type) +
         "   # http|https|socks5|socks5h");
  // Each optional proxy field becomes a commented example when it is empty or, for the port, when
  // it is not positive.
  w.line(n.Proxy.Server.empty() ? "# server = \"127.0.0.1\"" : "server = " + quote(n.Proxy.Server));
  w.line(n.Proxy.Port > 0 ? "port = " + std::to_string(n.Proxy.Port) : "# port = 7890");
  w.line(n.Proxy.Username.empty() ? "# username = \"\"" : "username = " + quote(n.Proxy.Username));
  if (!n.Proxy.Password.empty()) {
    // The password is written raw, so a ${VAR} reference stays unexpanded in the file;
    // NetworkProxySpec expands it when it is used.
    w.line("password = " + quote(n.Proxy.Password) + "   # supports ${VAR} expansion");
  } else {
    w.line("# password = \"${penlark_PROXY_PASSWORD}\"   # optional; supports ${VAR} expansion");
  }
  w.blankLine();
}

// [agent]; the system prompt is written whole in the full scope, and elsewhere only when it is
// not the built-in one.
void renderAgent(Writer& w, const Config& c, std::string_view scope) {
  const auto& a = c.Agent;
  w.line("[agent]");
  // The full scope writes the prompt even when it is blank or built-in. In other scopes those
  // cases are left as a comment, so the file keeps following the built-in prompt.
  bool write_prompt = scope == "full" || (!blank(a.SystemPrompt) && a.SystemPrompt != kBuiltinSystemPrompt);
  if (write_prompt) {
    // TOML drops a newline right after the opening delimiter, so the text starts at its first
    // character. The closing delimiter follows the text directly, so no trailing newline is added.
    w.line("system_prompt = \"\"\"");
    w.line(multiline(a.SystemPrompt) + "\"\"\"");
  } else {
    w.line("# system_prompt = \"\"\"...\"\"\"   # omit to use the built-in prompt for this version");
  }
  if (!a.SystemPromptFile.empty()) {
    w.line("system_prompt_file = " + quote(a.SystemPromptFile));
  } else {
    w.line("# system_prompt_file = \"prompts/system.md\"   # overrides system_prompt when set");
  }
  w.line("max_steps   = " + std::to_string(a.MaxSteps));
  // The ratios go through ratio, so each is written with a decimal point and reads back as a
  // float.
  w.line("temperature = " + ratio(a.Temperature));
  w.line("auto_plan   = " + quote(autoPlan(a.AutoPlan)) + "   # off|on; off keeps plan mode manual");
  if (!a.AutoPlanClassifier.empty()) {
    w.line("auto_plan_classifier = " + quote(a.AutoPlanClassifier) +
           "   # optional provider/model for borderline auto-plan decisions");
  } else {
    w.line("# auto_plan_classifier = \"deepseek-flash\"   # optional; only used for borderline tasks");
  }
  w.line("soft_compact_ratio  = " + ratio(a.SoftCompactRatio) +
         "   # notice only; keeps cache-first prefix intact");
  w.line("compact_ratio       = " + ratio(a.CompactRatio) +
         "   # try compacting when prompt reaches this fraction");
  w.line("compact_force_ratio = " + ratio(a.CompactForceRatio) +
         "   # force compacting at this high-water mark");
  if (!a.PlannerModel.empty()) {
    w.line("planner_model = " + quote(a.PlannerModel) +
           "   # low-frequency planner (two-model collaboration)");
  } else {
    w.line("# planner_model = \"mimo\"   # optional: enable two-model collaboration");
  }
  if (!a.SubagentModel.empty()) {
    w.line("subagent_model = " + quote(a.SubagentModel) + "   # default model for runAs=subagent skills");
  } else {
    w.line("# subagent_model = \"deepseek-pro\"   # optional default for runAs=subagent skills");
  }
  if (!a.SubagentModels.empty()) {
    w.line("subagent_models = " + map(a.SubagentModels) + "   # per-skill overrides");
  } else {
    w.line(
        "# subagent_models = { review = \"deepseek-pro\", security_review = \"deepseek-pro\" }   # per-skill overrides");
  }
  if (!a.OutputStyle.empty()) {
    w.line("output_style = " + quote(a.OutputStyle) + "   # persona/tone folded into the prompt");
  } else {
    w.line("# output_style = \"explanatory\"   # explanatory | learning | concise | custom; empty = default");
  }
  w.blankLine();
}

// [tools] and [tools.search].
void renderTools(Writer& w, const Config& c) {
  w.line("[tools]");
  // An empty list is still written as a real key, since empty means all built-in tools.
  w.line(c.Tools.Enabled.empty() ? "enabled = []   # empty = all built-in tools"
                                 : "enabled = " + list(c.Tools.Enabled));
  w.blankLine();
  w.line("[tools.search]");
  if (!c.Tools.Search.Engine.empty()) {
    w.line("engine  = " + quote(c.Tools.Search.Engine) + "   # rg|native; empty lets the grep tool choose");
  } else {
    w.line("# engine  = \"rg\"   # rg|native; empty lets the grep tool choose");
  }
  if (!c.Tools.Search.RgPath.empty()) {
    w.line("rg_path = " + quote(c.Tools.Search.RgPath) + "   # ripgrep program to run");
  } else {
    w.line("# rg_path = \"/usr/bin/rg\"   # empty = find rg on PATH");
  }
  w.blankLine();
}

// [codegraph]; release_url stays out of a project's file.
void renderCodegraph(Writer& w, const Config& c, bool project) {
  const auto& g = c.Codegraph;
  w.line("[codegraph]");
  w.line("enabled      = " + boolean(g.Enabled) +
         "   # built-in MCP server; off by default for first-run sessions");
  // The runtime has no address of its own: without release_url nothing is downloaded.
  w.line("auto_install = " + boolean(g.AutoInstall) +
         (blank(g.ReleaseUrl)
              ? "   # fetch the runtime from release_url when enabled but missing; without one, "
                "nothing is fetched"
              : "   # fetch the runtime when CodeGraph is enabled but missing"));
  if (!g.Path.empty()) {
    w.line("path         = " + quote(g.Path) + "   # optional launcher override");
  } else {
    w.line("# path       = \"\"   # empty = cache, then PATH, then a bundle beside penlark");
  }
  if (!blank(g.Tier)) {
    // The tier is written through ResolvedTier, so an unknown value is saved normalised.
    w.line("tier         = " + quote(g.ResolvedTier()) + "   # lazy|background|eager");
  } else {
    w.line("# tier       = \"lazy\"   # lazy|background|eager");
  }
  // A project file gets no release_url line at all, not even a commented one.
  if (!project) {
    if (!g.ReleaseUrl.empty()) {
      w.line("release_url  = " + quote(g.ReleaseUrl) +
             "   # folder of the runtime's release (SHA256SUMS, archives)");
    } else {
      w.line("# release_url = \"\"   # folder of the runtime's release; empty = never download it");
    }
  }
  w.blankLine();
}

// [skills].
void renderSkills(Writer& w, const Config& c) {
  w.line("[skills]");
  if (!c.Skills.Paths.empty()) {
    // Paths are written raw so their ${VAR} references survive. disabled_skills goes through
    // DisabledSkillNames, so invalid names and duplicates are dropped when the file is written.
    w.line("paths = " + list(c.Skills.Paths) + "   # extra custom skill roots");
  } else {
    w.line("# paths = [\"~/my-skills\", \"../shared/skills\"]   # extra custom skill roots");
  }
  if (auto disabled = c.DisabledSkillNames(); !disabled.empty()) {
    w.line("disabled_skills = " + list(disabled) +
           "   # hidden from the prompt, slash invocation, and skill tools");
  } else {
    w.line("# disabled_skills = [\"review\"]   # hide noisy or unwanted skills");
  }
  w.blankLine();
}

// [permissions].
void renderPermissions(Writer& w, const Config& c) {
  w.line("[permissions]");
  w.line("# Per-call gating. mode = writer fallback when no rule matches: ask|allow|deny.");
  w.line("# Readers always default to allow. Precedence: deny > ask > allow > fallback.");
  w.line("# Rules are \"ToolName\" or \"ToolName(glob)\"; '*' matches any run, '?' one char.");
  // An empty mode is written as "ask".
  w.line("mode  = " + quote(c.Permissions.Mode.empty() ? "ask" : c.Permissions.Mode));
  ruleList(w, "deny", c.Permissions.Deny,
           "[\"bash(rm -rf*)\", \"bash(git push*)\"]   # hard-blocked in every mode");
  ruleList(w, "allow", c.Permissions.Allow, "[\"bash(go test*)\", \"bash(git status*)\"]   # never prompted");
  ruleList(w, "ask", c.Permissions.Ask, "[\"write_file\"]   # force a prompt even if otherwise allowed");
  w.blankLine();
}

// [sandbox].
void renderSandbox(Writer& w, const Config& c) {
  w.line("[sandbox]");
  w.line("# Confine tool blast radius. File-writers (write_file/edit_file/multi_edit)");
  w.line("# may only write under workspace_root (empty = current dir) + allow_write.");
  w.line("# bash = \"enforce\" (default) runs each command in a bubblewrap sandbox; where");
  w.line("# that cannot start, approved commands run with none. \"off\" turns it off.");
  w.line("# network allows egress.");
  if (!c.Sandbox.WorkspaceRoot.empty()) {
    w.line("workspace_root = " + quote(c.Sandbox.WorkspaceRoot));
  } else {
    w.line("# workspace_root = \"\"            # default: current working directory");
  }
  if (!c.Sandbox.AllowWrite.empty()) {
    w.line("allow_write = " + list(c.Sandbox.AllowWrite));
  } else {
    w.line("# allow_write = [\"${HOME}/shared\"] # extra dirs writers may also modify");
  }
  w.line("# Commands get a /tmp of their own, whatever allow_write says. They never see");
  w.line("# the places that hold credentials (keys, tokens, browser profiles, histories);");
  w.line("# secret_paths adds more (\"~/...\" for the home), also kept from reads unasked.");
  if (!c.Sandbox.SecretPaths.empty()) {
    w.line("secret_paths = " + list(c.Sandbox.SecretPaths));
  } else {
    w.line("# secret_paths = [\"~/.config/mytool\"]");
  }
  // The bash mode is normalised, so any value other than "off" is saved as "enforce".
  w.line("bash    = " + quote(c.BashMode()));
  w.line("network = " + boolean(c.Sandbox.Network));
  w.line("# Caps of a command that runs without asking because it only");
  w.line("# reads: memory of each of its processes, its processes at once, the size of");
  w.line("# any one file it writes; and the size of a sandboxed command's private /tmp.");
  // The cap strings are written as stored, even ones ParseByteSize refuses; the fallback to
  // defaults happens only when SandboxCaps reads them.
  w.line("memory    = " + quote(c.Sandbox.Memory));
  w.line("processes = " + std::to_string(c.Sandbox.Processes));
  w.line("tmp_size  = " + quote(c.Sandbox.TmpSize));
  w.line("file_size = " + quote(c.Sandbox.FileSize));
  w.blankLine();
}

// [statusline].
void renderStatusline(Writer& w, const Config& c) {
  w.line("[statusline]");
  w.line("# A custom status line: a command whose first stdout line replaces the built-in");
  w.line("# data row. It receives {\"model\",\"contextUsed\",\"contextWindow\",\"cwd\"} as JSON on stdin.");
  w.line(c.Statusline.Command.empty() ? "# command = \"my-statusline.sh\""
                                      : "command = " + quote(c.Statusline.Command));
  w.blankLine();
}

// [lsp] and one [lsp.servers.<name>] table per server.
void renderLSP(Writer& w, const Config& c) {
  w.line("[lsp]");
  w.line("enabled = " + boolean(c.Lsp.Enabled) + "   # language servers behind the code-intelligence tools");
  if (c.Lsp.Servers.empty()) {
    w.line("# [lsp.servers.gopls]");
    w.line("# command = \"gopls\"");
    w.line("# extensions = [\".go\"]");
  }
  w.blankLine();
  for (const auto& [name, s] : c.Lsp.Servers) {
    // Server names go through key, so a name with a dot or space is quoted in the table header.
    w.line("[lsp.servers." + key(name) + "]");
    w.line("command = " + quote(s.Command));
    // Written when present, even empty: an empty list replaces the built-in server's.
    if (s.Args) w.line("args = " + list(*s.Args));
    // An empty env is written as {} directly rather than through map.
    if (s.Env) w.line("env = " + (s.Env->empty() ? std::string("{}") : map(*s.Env)));
    if (!s.LanguageId.empty()) w.line("language_id = " + quote(s.LanguageId));
    if (s.Extensions) w.line("extensions = " + list(*s.Extensions));
    if (!s.InstallHint.empty()) w.line("install_hint = " + quote(s.InstallHint));
    w.blankLine();
  }
}

// [rag].
void renderRAG(Writer& w, const Config& c) {
  const auto& r = c.Rag;
  w.line("[rag]");
  // Every [rag] key is always written with its current value; this section has no commented
  // examples.
  w.line("# Knowledge-base search: mode \"local\" searches local_path, anything else the endpoint.");
  w.line("endpoint    = " + quote(r.Endpoint));
  w.line("api_key_env = " + quote(r.ApiKeyEnv) + "   # the variable that holds the key, never the key");
  w.line("index_name  = " + quote(r.IndexName));
  w.line("top_k       = " + std::to_string(r.TopK));
  w.line("enabled     = " + boolean(r.Enabled));
  w.line("mode        = " + quote(r.Mode));
  w.line("local_path  = " + quote(r.LocalPath));
  w.blankLine();
}

// The tool servers: one [[plugins]] table each, or commented examples when there are none.
void renderPlugins(Writer& w, const Config& c) {
  w.line("# External MCP servers. type: \"stdio\" (default, a subprocess) | \"http\" | \"sse\".");
  w.line("# ${VAR} / ${VAR:-default} are expanded from the environment in command/args/env/url/headers.");
  if (c.Plugins.empty()) {
    w.line("# [[plugins]]");
    w.line("# name    = \"example\"");
    w.line("# command = \"penlark-plugin-example\"");
    std::string remote = "# [[plugins]]";
    // The header is padded with spaces to 47 characters so its trailing comment lines up with the
    // example.
    remote.resize(47, ' ');
    w.line(remote + "# a remote server over Streamable HTTP");
    w.line("# name    = \"context7\"");
    w.line("# type    = \"http\"");
    w.line("# url     = \"https://mcp.context7.com/mcp\"");
    w.line("# headers = { Authorization = \"Bearer ${CONTEXT7_API_KEY}\" }");
  } else {
    for (const auto& p : c.Plugins) renderPlugin(w, p);
  }
}

}  // namespace

std::string RenderTOMLForScope(const Config* cfg_in, std::string_view scope_in) {
  // Default() is built even when a config is given, because the project scope compares sections
  // against it.
  Config defaults = Default();
  const Config& c = cfg_in != nullptr ? *cfg_in : defaults;
  // Any scope other than "user" or "project" is treated as "full".
  std::string_view scope = scope_in == "user" || scope_in == "project" ? scope_in : "full";
  bool project = scope == "project";
  Writer w;
  // Vector equality compares elements in order, so any change to the providers, a reordering
  // included, writes the whole list into a project file.
  const bool write_providers = !(project && c.Providers == defaults.Providers);
  renderHead(w, c, write_providers);
  // A project file leaves out ui and network when they equal the defaults and always leaves out
  // desktop. Every other section is written in every scope, in this fixed order.
  if (!(project && c.Ui == defaults.Ui)) renderUI(w, c, project);
  if (!project) renderDesktop(w, c);
  if (!(project && c.Network == defaults.Network)) renderNetwork(w, c);
  renderAgent(w, c, scope);
  if (write_providers) {
    for (const auto& e : c.Providers) renderProvider(w, e);
  }
  renderTools(w, c);
  renderCodegraph(w, c, project);
  renderSkills(w, c);
  renderPermissions(w, c);
  renderSandbox(w, c);
  renderStatusline(w, c);
  renderLSP(w, c);
  renderRAG(w, c);
  renderPlugins(w, c);
  return w.take();
}

}  // namespace penlark::config
