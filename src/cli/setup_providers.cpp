// Provider and model selection of the setup wizard: provider families, live model lists with the
// presets as fallback, and custom OpenAI- or Anthropic-compatible providers.

#include <chrono>
#include <set>

#include "base/env.h"
#include "base/format.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/render/theme.h"
#include "cli/setup_steps.h"
#include "i18n/i18n.h"
#include "netclient/netclient.h"

namespace penlark::cli {

namespace {

// Upper bound on one live model-list request. fetchOrFallback and promptCustomProviderFromURL both
// wrap their fetch in a background context with this timeout and cancel it as soon as the call
// returns.
constexpr auto kFetchLimit = std::chrono::seconds(10);

// Text from a configuration or a remote list goes through this before it reaches the terminal, so
// control bytes in an id are shown escaped; the stored values keep the bytes as received.
std::string safe(std::string_view s) { return base::SanitizeTerminal(s); }

// The texts and defaults that tell the two custom provider kinds apart.
struct CustomTexts {
  // Title and the two rows of the add-method list; promptCustomProvider maps row 0 to manual entry
  // and row 1 to the URL fetch.
  std::string_view MethodTitle, MethodManual, MethodURL;
  // Labels of the base URL, key variable, key and model-name questions.
  std::string_view PromptBaseURL, PromptKeyEnv, PromptAPIKey, PromptModel;
  // DefaultKeyEnv is offered when no variable is typed. Prefix starts the provider slug and names
  // the provider in messages. Kind is copied into the new entry.
  std::string_view DefaultKeyEnv, Prefix, Kind;
  // Format strings and texts for the fetch progress line, its success, failure and empty outcomes,
  // the model multi-select and the final "added" line.
  std::string_view FetchingFmt, SuccessFmt, FailedFmt, Empty, SelectFmt, AddedFmt;
};

// The OpenAI kind pairs the prefix "custom" with kind "openai", and the Anthropic kind uses
// "anthropic" for both. These are the same pairs isStaleCustomEntry matches, but only for the bare
// names; new entries get "prefix-slug" names, which it never matches.
CustomTexts customTexts(CustomKind kind) {
  const auto& m = i18n::Active();
  if (kind == CustomKind::OpenAI) {
    return {m.CustomAddMethodLabel, m.CustomMethodManual, m.CustomMethodURL, m.CustomPromptBaseURL,
            m.CustomPromptKeyEnv,   m.CustomPromptAPIKey, m.CustomPromptModel, "CUSTOM_API_KEY",
            "custom",               "openai",             m.FetchingModelsFmt, m.FetchModelsSuccessFmt,
            m.FetchModelsFailedFmt, m.CustomFetchEmpty,   m.SelectModelsLabel, m.CustomAddedFmt};
  }
  // Brace initialisation is positional, so these values must stay in the declaration order of
  // CustomTexts' fields.
  return {m.AnthropicAddMethodLabel,
          m.AnthropicMethodManual,
          m.AnthropicMethodURL,
          m.AnthropicPromptBaseURL,
          m.AnthropicPromptKeyEnv,
          m.AnthropicPromptAPIKey,
          m.AnthropicPromptModel,
          "ANTHROPIC_API_KEY",
          "anthropic",
          "anthropic",
          m.AnthropicFetchingModelsFmt,
          m.AnthropicFetchModelsSuccessFmt,
          m.AnthropicFetchModelsFailedFmt,
          m.AnthropicFetchEmpty,
          m.AnthropicSelectModelsLabel,
          m.AnthropicAddedFmt};
}

// Shared start of both custom flows: only Kind and a fixed 128000-token context window are set.
// The callers fill in the name, base URL, model(s) and key variable.
config::ProviderEntry customTemplate(const CustomTexts& t) {
  config::ProviderEntry e;
  e.Kind = std::string(t.Kind);
  e.ContextWindow = 128000;
  return e;
}

// A variable name a shell would accept: the key goes into the environment and the credentials
// file under it, so "PATH" is as far as a typo can reach, never an "=" or a blank.
bool validVariableName(std::string_view name) {
  // A leading digit is refused ("1KEY"), and so is any other byte outside [A-Za-z0-9_]. For
  // example, "PATH=x" stops at the '='.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// First 8 hex digits of the digest; providerSlug uses them when a URL has no host.
std::string sha1Hex8(std::string_view text) { return base::Sha1Hex(text).substr(0, 8); }

// One row per id, with no description. Row index equals index into ids, which is how selected
// indexes are mapped back to the unsanitised ids.
std::vector<MenuItem> idRows(const std::vector<std::string>& ids) {
  std::vector<MenuItem> rows;
  rows.reserve(ids.size());
  for (const auto& id : ids) rows.push_back({safe(id), ""});
  return rows;
}

// Base URL (required), key variable and key, each asked when not given; a key typed here goes
// into penlark's own environment at once (no child gets it).
base::Status askEndpoint(const CustomTexts& t, LineScanner& in, std::string& base_url, std::string& key_env,
                         std::string& key, SetupIO& io) {
  // Each value is asked only when the caller passed it empty. After a failed URL fetch, the manual
  // flow receives the filled values, so only the model is asked then. An empty answer here ends
  // the flow with an error.
  if (base_url.empty()) base_url = setupAsk(in, io.Out, t.PromptBaseURL, "");
  if (base_url.empty()) return base::Fail("base URL is required");
  // An empty answer takes the kind's default variable, for example CUSTOM_API_KEY.
  if (key_env.empty()) key_env = setupAsk(in, io.Out, t.PromptKeyEnv, t.DefaultKeyEnv);
  if (!validVariableName(key_env)) {
    return base::Fail(base::Sprintf("API key env var name %q must be letters, digits and underscores", key_env));
  }
  // A skipped key leaves the environment untouched. The entry still records key_env, so a later
  // step can ask for it.
  if (key.empty()) key = setupAskSecret(in, io.Out, t.PromptAPIKey);
  if (!key.empty()) base::env::SetOwn(key_env, key);
  return {};
}

// Asks only when the entry names a variable that is unset or empty. The answer goes into the
// process environment before fetchOrFallback runs. A new scanner on io.In is possible because
// LineScanner reads byte by byte and leaves the rest for later readers.
void ensureProbeKey(const config::ProviderEntry& e, std::string_view family, SetupIO& io) {
  if (e.ApiKeyEnv.empty() || !base::env::Getenv(e.ApiKeyEnv).empty()) return;
  setupWrite(io.Out, "  " + Dim(base::Sprintf(i18n::Active().FamilyKeyPromptFmt, safe(family))) + "\n");
  LineScanner in(io.In);
  std::string answer = setupAskSecret(in, io.Out, "  " + e.ApiKeyEnv);
  if (!answer.empty()) base::env::SetOwn(e.ApiKeyEnv, answer);
}

// Presets are the entry's ModelList. Without a base URL they are returned with no request. A
// failed or empty fetch also yields the presets; the notice is printed only when there are
// presets. An empty result tells the caller the family has nothing to offer.
std::vector<std::string> fetchOrFallback(const config::ProviderEntry& e, std::string_view family, SetupIO& io) {
  const auto& msg = i18n::Active();
  std::vector<std::string> presets = e.ModelList();
  if (e.BaseUrl.empty()) return presets;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(kFetchLimit);
  auto fetched = e.FetchModels(ctx, io.Fetch);
  cancel();
  if (fetched && !fetched->empty()) {
    setupWrite(io.Out, "  " + Green(base::Sprintf(msg.FetchModelsSuccessFmt, fetched->size(), safe(family))) + "\n");
    return *fetched;
  }
  if (!presets.empty()) {
    setupWrite(io.Err, "  " + Dim(base::Sprintf(msg.FetchModelsUsingPresetsFmt, safe(family))) + "\n");
  }
  return presets;
}

// A cancelled method list returns its error. The manual path starts with base URL, variable and
// key all empty, so all three are asked.
base::Result<std::vector<config::ProviderEntry>> promptCustomProvider(CustomKind kind, SetupIO& io) {
  CustomTexts t = customTexts(kind);
  auto method = io.SelectOne(t.MethodTitle, {{std::string(t.MethodManual), ""}, {std::string(t.MethodURL), ""}});
  if (!method) return base::Fail(method.error());
  if (*method == 0) {
    LineScanner in(io.In);
    return promptCustomProviderManualWith(kind, in, "", "", "", io);
  }
  return promptCustomProviderFromURL(kind, io);
}

}  // namespace

// ---- families ----

ProviderFamily familyOf(const config::ProviderEntry& e) {
  // Families are keyed by case-sensitive name prefix. "deepseek-flash" and "deepseek-pro" share
  // the key "deepseek", while "DeepSeek-x" falls through to a family of its own.
  if (e.Name.starts_with("deepseek")) return {"deepseek", "DeepSeek", "fast & cheap, plus a stronger Pro SKU"};
  if (e.Name.starts_with("mimo")) return {"mimo", "MiMo (Xiaomi)", "long-horizon agentic"};
  // Any other entry forms its own family, keyed and named by its full name, with no description.
  return {e.Name, e.Name, ""};
}

// Only these exact names match. Slugged names such as "custom-localhost-8080", written by the
// current custom flows, are kept.
bool isStaleCustomEntry(const config::ProviderEntry& e) {
  return (e.Name == "custom" && e.Kind == "openai") || (e.Name == "anthropic" && e.Kind == "anthropic");
}

// Presence is checked per family key. One configured member of a built-in family keeps all that
// family's default entries out. Missing built-ins are appended after the given entries, in default
// order.
std::vector<config::ProviderEntry> withBuiltinFamilies(const std::vector<config::ProviderEntry>& entries) {
  std::set<std::string> present;
  for (const auto& e : entries) present.insert(familyOf(e).Key);
  std::vector<config::ProviderEntry> out = entries;
  for (const auto& d : config::Default().Providers) {
    if (!present.contains(familyOf(d).Key)) out.push_back(d);
  }
  return out;
}

// Keys keep first-seen order, which becomes the row order of the provider list. Members stores
// indexes into entries, so callers must index the same vector they grouped.
FamilyGroups groupByFamily(const std::vector<config::ProviderEntry>& entries) {
  FamilyGroups g;
  for (size_t i = 0; i < entries.size(); ++i) {
    ProviderFamily f = familyOf(entries[i]);
    if (!g.Families.contains(f.Key)) {
      g.Keys.push_back(f.Key);
      g.Families[f.Key] = f;
    }
    g.Members[f.Key].push_back(i);
  }
  return g;
}

std::vector<std::string> familyStaticModels(const std::vector<config::ProviderEntry>& family) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : family) {
    for (const auto& m : e.ModelList()) {
      // An id listed by several entries, or twice by one, is kept once, at its first position.
      if (!m.empty() && seen.insert(m).second) out.push_back(m);
    }
  }
  return out;
}

// The template goes in first, so a family entry with the same name replaces it. The owner map is
// written in family order, so an id listed by several entries belongs to the last one. With flash
// {f1, shared} and pro {p1, shared}, "shared" goes to pro.
std::vector<config::ProviderEntry> buildFamilyEntries(const std::vector<config::ProviderEntry>& family,
                                                      const std::vector<std::string>& chosen,
                                                      const config::ProviderEntry& tmpl) {
  std::map<std::string, config::ProviderEntry> by_name;
  by_name[tmpl.Name] = tmpl;
  for (const auto& e : family) by_name[e.Name] = e;
  std::map<std::string, std::string> owner;
  for (const auto& e : family) {
    for (const auto& m : e.ModelList()) owner[m] = e.Name;
  }
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> groups;
  // Ids no entry lists go to the template's name. Output order follows each owner's first chosen
  // id: with chosen {live, p1, shared} the template's entry comes first, then pro's entry with
  // {p1, shared}.
  for (const auto& id : chosen) {
    auto it = owner.find(id);
    const std::string& who = it == owner.end() ? tmpl.Name : it->second;
    if (!groups.contains(who)) order.push_back(who);
    groups[who].push_back(id);
  }
  std::vector<config::ProviderEntry> out;
  for (const auto& who : order) {
    // who is either the template name or a family member's name, both keys of by_name. Each group
    // received at least one id, so front() has an element.
    config::ProviderEntry e = by_name[who];
    const auto& ids = groups[who];
    e.Models = ids;
    e.Model = ids.front();
    // A default that is not among the chosen ids is replaced by the first chosen id. For example,
    // flash's default "f1" becomes "live" when only "live" was chosen.
    if (std::find(ids.begin(), ids.end(), e.Default) == ids.end()) e.Default = ids.front();
    out.push_back(std::move(e));
  }
  return out;
}

std::string providerSlug(std::string_view prefix, std::string_view base_url) {
  auto u = netclient::ParseURL(base_url);
  // An unparsable URL or one without a host is named by the URL's digest prefix instead.
  if (!u || u->Host.empty()) return std::string(prefix) + "-" + sha1Hex8(base_url);
  std::string host = u->Port.empty() ? u->Host : u->HostPort();
  std::string_view h = host;
  if (h.starts_with("www.")) h.remove_prefix(4);
  std::string lowered = base::strings::ToLower(h);
  std::string slug;
  bool pending_dash = false;
  // Each run of non-alphanumerics becomes one dash, emitted only before the next kept character.
  // Leading and trailing separators vanish: "[::1]:9000" gives "1-9000", and "-a--b-" gives "a-b".
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending_dash && !slug.empty()) slug += '-';
      pending_dash = false;
      slug += c;
    } else {
      pending_dash = true;
    }
  }
  return std::string(prefix) + "-" + slug;
}

// ---- custom providers ----

base::Result<std::vector<config::ProviderEntry>> promptCustomProviderManualWith(
    CustomKind kind, LineScanner& in, std::string base_url, std::string key_env, std::string key, SetupIO& io) {
  CustomTexts t = customTexts(kind);
  setupWrite(io.Out, "\n");
  // A failed endpoint step is returned as is. The caller prints it and goes on with the next
  // chosen row.
  if (auto st = askEndpoint(t, in, base_url, key_env, key, io); !st) return base::Fail(st.error());
  std::string model = setupAsk(in, io.Out, t.PromptModel, "");
  if (model.empty()) return base::Fail("model name is required");
  config::ProviderEntry e = customTemplate(t);
  // The name comes from the base URL, so two custom providers on the same host and port get the
  // same name.
  e.Name = providerSlug(t.Prefix, base_url);
  e.BaseUrl = base_url;
  e.Model = model;
  e.ApiKeyEnv = key_env;
  setupWrite(io.Out, "  " + Green(base::Sprintf(t.AddedFmt, safe(e.Name + "/" + model))) + "\n");
  return std::vector<config::ProviderEntry>{e};
}

base::Result<std::vector<config::ProviderEntry>> promptCustomProviderFromURL(CustomKind kind, SetupIO& io) {
  CustomTexts t = customTexts(kind);
  LineScanner in(io.In);
  setupWrite(io.Out, "\n");
  std::string base_url, key_env, key;
  if (auto st = askEndpoint(t, in, base_url, key_env, key, io); !st) return base::Fail(st.error());
  setupWrite(io.Out, "  " + Dim(base::Sprintf(t.FetchingFmt, t.Prefix)) + "\n");
  // Starts as a failure, so a missing Fetch takes the same manual fallback path as a failed
  // request.
  base::Result<std::vector<std::string>> ids = base::Fail("fetch models: no model-list client available");
  if (io.Fetch) {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(kFetchLimit);
    ids = io.Fetch(ctx, base_url + "/models", key);
    cancel();
  }
  if (!ids) {
    setupWrite(io.Err, "  " + Dim(base::Sprintf(t.FailedFmt, t.Prefix, safe(ids.error().Message()))) + "\n");
    // Manual fallback reuses the typed URL, variable and key, so only the model name is asked.
    return promptCustomProviderManualWith(kind, in, base_url, key_env, key, io);
  }
  if (ids->empty()) {
    setupWrite(io.Err, "  " + Dim(t.Empty) + "\n");
    return promptCustomProviderManualWith(kind, in, base_url, key_env, key, io);
  }
  setupWrite(io.Out, "  " + Green(base::Sprintf(t.SuccessFmt, ids->size(), t.Prefix)) + "\n");
  auto picked = io.SelectMany(base::Sprintf(t.SelectFmt, t.Prefix), idRows(*ids));
  // Unlike the manual path, this path stores a list of models, and its first pick becomes Model.
  if (!picked || picked->empty()) return base::Fail("no models selected");
  config::ProviderEntry e = customTemplate(t);
  e.Name = providerSlug(t.Prefix, base_url);
  e.BaseUrl = base_url;
  // at() throws for an index outside the fetched list.
  for (int i : *picked) e.Models.push_back(ids->at(static_cast<size_t>(i)));
  e.Model = e.Models.front();
  e.ApiKeyEnv = key_env;
  setupWrite(io.Out, "  " + Green(base::Sprintf(t.AddedFmt, safe(e.Name + "/" + e.Model))) + "\n");
  return std::vector<config::ProviderEntry>{e};
}

// ---- selection ----

base::Result<std::vector<config::ProviderEntry>> selectEnabledProviders(
    const std::vector<config::ProviderEntry>& entries, SetupIO& io, bool configured) {
  const auto& msg = i18n::Active();
  std::vector<config::ProviderEntry> remaining;
  for (const auto& e : entries) {
    // Stale entries are reported and dropped. They are neither candidates nor ticked.
    if (isStaleCustomEntry(e)) {
      setupWrite(io.Err, "  " + Dim(safe(base::Sprintf(msg.SkipStaleCustomEntryFmt, e.Name, e.BaseUrl))) + "\n");
    } else {
      remaining.push_back(e);
    }
  }
  std::vector<config::ProviderEntry> candidates = withBuiltinFamilies(remaining);
  FamilyGroups groups = groupByFamily(candidates);
  // What the configuration holds starts ticked: its families, and each family's models.
  std::set<std::string> ticked_families, ticked_models;
  // Ticks come only from the configured entries, so appended built-in families start unticked.
  // Each model key joins family key and id with "\n", so the same id in two families is ticked
  // separately.
  if (configured) {
    for (const auto& e : remaining) {
      ticked_families.insert(familyOf(e).Key);
      for (const auto& m : e.ModelList()) ticked_models.insert(familyOf(e).Key + "\n" + m);
    }
  }

  std::vector<MenuItem> rows;
  for (const auto& key : groups.Keys) {
    rows.push_back({groups.Families[key].Name, groups.Families[key].Desc, ticked_families.contains(key)});
  }
  // The two custom rows follow the family rows: index `families` is OpenAI-compatible and
  // `families + 1` is Anthropic-compatible.
  rows.push_back({std::string(msg.CustomProviderLabel), std::string(msg.CustomProviderDesc)});
  rows.push_back({std::string(msg.AnthropicProviderLabel), std::string(msg.AnthropicProviderDesc)});
  auto picked = io.SelectMany(msg.SelectProvidersLabel, rows);
  if (!picked) return base::Fail(picked.error());

  const size_t families = groups.Keys.size();
  std::vector<config::ProviderEntry> out;
  for (int row : *picked) {
    const size_t r = static_cast<size_t>(row);
    if (r >= families + 2) continue;  // never a row past the end
    if (r >= families) {
      const CustomKind kind = r == families ? CustomKind::OpenAI : CustomKind::Anthropic;
      // A failing custom flow is printed and skipped, so the remaining chosen rows still run.
      auto added = promptCustomProvider(kind, io);
      if (!added) {
        const char* fmt = kind == CustomKind::OpenAI ? "custom provider error: %v\n" : "anthropic provider error: %v\n";
        setupWrite(io.Err, safe(base::Sprintf(fmt, added.error())));
        continue;
      }
      out.insert(out.end(), added->begin(), added->end());
      continue;
    }
    const std::string& key = groups.Keys[r];
    const std::string& name = groups.Families[key].Name;
    std::vector<config::ProviderEntry> family;
    for (size_t i : groups.Members[key]) family.push_back(candidates[i]);
    // The first member, carrying the merged static models, stands for the whole family. One key
    // question and one fetch serve all members, and the presets are the union of their lists.
    config::ProviderEntry probe = family.front();
    probe.Models = familyStaticModels(family);
    ensureProbeKey(probe, name, io);
    std::vector<std::string> ids = fetchOrFallback(probe, name, io);
    if (ids.empty()) {
      setupWrite(io.Err, "  " + Dim(base::Sprintf(msg.NoModelsAvailableFmt, safe(name))) + "\n");
      continue;
    }
    std::vector<MenuItem> model_rows = idRows(ids);
    for (size_t i = 0; i < ids.size(); ++i) model_rows[i].Checked = ticked_models.contains(key + "\n" + ids[i]);
    auto chosen = io.SelectMany(base::Sprintf(msg.SelectModelsLabel, safe(name)), model_rows);
    // A cancelled model list drops only this family; entries gathered so far are kept.
    if (!chosen) continue;
    std::vector<std::string> chosen_ids;
    for (int i : *chosen) chosen_ids.push_back(ids.at(static_cast<size_t>(i)));
    // The probe is the template, so ids found only by the live fetch join the first member's
    // entry.
    auto built = buildFamilyEntries(family, chosen_ids, probe);
    out.insert(out.end(), built.begin(), built.end());
  }
  return out;
}

}  // namespace penlark::cli
