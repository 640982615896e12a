// Edit operations: validate the input, change the tree in memory. The knowledge-base setters
// also write their change to the configuration file at once.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/internal.h"
#include "mcpdiag/mcpdiag.h"
#include "permission/permission.h"

namespace penlark::config {

using base::Fail;
using base::Sprintf;

namespace {

// Edits take their texts from people typing commands, often through an input method that puts
// a full-width or no-break space around a word: trimming removes Unicode white space, and
// lower-casing folds every letter, not only ASCII ones.
std::string_view trim(std::string_view s) {
  // Strips leading characters one decoded rune at a time; an invalid byte sequence stops the trim
  // instead of being removed, so malformed input is left as it is from that point on.
  while (!s.empty()) {
    auto d = base::utf8::Decode(s);
    if (!d.Ok || !base::strings::IsUnicodeSpace(d.Rune)) break;
    s.remove_prefix(d.Width);
  }
  // Trailing side: decoding only runs forwards, so each pass first has to find where the last
  // character starts.
  while (!s.empty()) {
    // Step back to the start of the last character.
    size_t start = s.size() - 1;
    // Walks back over continuation bytes (10xxxxxx), at most three, because a UTF-8 character is
    // at most four bytes; for U+3000, encoded E3 80 80, start lands two bytes before the end.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto d = base::utf8::Decode(s.substr(start));
    // Stops unless the bytes from start form exactly one valid character that reaches the end and
    // is white space, so a stray continuation byte or a non-space ends the loop.
    if (!d.Ok || start + d.Width != s.size() || !base::strings::IsUnicodeSpace(d.Rune)) break;
    s.remove_suffix(d.Width);
  }
  return s;
}

std::string lower(std::string_view s) { return base::strings::ToLowerUnicode(s); }

}  // namespace

// The input is trimmed and folded first, so " ASK " is accepted; "ask" is stored as "on", which
// leaves off and on as the only stored values. On a bad value the field keeps what it had, and the
// message quotes the raw input.
base::Status Config::SetAutoPlan(std::string_view value) {
  std::string v = lower(trim(value));
  if (v == "on" || v == "ask") {
    Agent.AutoPlan = "on";
  } else if (v == "off") {
    Agent.AutoPlan = "off";
  } else {
    return Fail(Sprintf("auto_plan %q: must be off|on", value));
  }
  return base::Ok();
}

// Each required field only has to be non-empty after trimming; the entry itself is stored as
// given, untrimmed. Validation comes before the lookup, so a failure changes nothing.
base::Status Config::UpsertProvider(const ProviderEntry& entry) {
  if (trim(entry.Name).empty()) return Fail("provider: name is required");
  if (trim(entry.Kind).empty()) return Fail(Sprintf("provider %q: kind is required", entry.Name));
  if (trim(entry.BaseUrl).empty()) return Fail(Sprintf("provider %q: base_url is required", entry.Name));
  if (trim(entry.Model).empty()) return Fail(Sprintf("provider %q: model is required", entry.Name));
  // An entry that Provider finds under the same name is replaced whole, so fields left empty in
  // entry become empty there; otherwise the entry is appended.
  if (ProviderEntry* e = Provider(entry.Name); e != nullptr) {
    *e = entry;
  } else {
    Providers.push_back(entry);
  }
  return base::Ok();
}

// Only the provider's existence is checked; any text, once trimmed and lower-cased, is stored, the
// empty text included.
base::Status Config::SetProviderEffort(std::string_view name, std::string_view value) {
  ProviderEntry* e = Provider(name);
  if (e == nullptr) return Fail(Sprintf("set provider effort: no provider %q", name));
  e->Effort = lower(trim(value));
  return base::Ok();
}

// Same as SetProviderEffort, for the thinking field.
base::Status Config::SetProviderThinking(std::string_view name, std::string_view value) {
  ProviderEntry* e = Provider(name);
  if (e == nullptr) return Fail(Sprintf("set provider thinking: no provider %q", name));
  e->Thinking = lower(trim(value));
  return base::Ok();
}

namespace {

// "auto" and the empty text give the empty value; "en" and "zh" themselves.
std::optional<std::string> languageValue(std::string_view value) {
  std::string v = lower(trim(value));
  if (v.empty() || v == "auto") return std::string();
  if (v == "en" || v == "zh") return v;
  // Anything else is rejected, and both language setters turn that into an error that leaves their
  // field unchanged.
  return std::nullopt;
}

}  // namespace

// Shares languageValue with SetDesktopLanguage; only the target field and the message prefix
// differ.
base::Status Config::SetLanguage(std::string_view value) {
  auto v = languageValue(value);
  if (!v) return Fail(Sprintf("language %q: must be auto|en|zh", value));
  Language = *v;
  return base::Ok();
}

base::Status Config::SetDesktopLanguage(std::string_view value) {
  auto v = languageValue(value);
  if (!v) return Fail(Sprintf("desktop language %q: must be auto|en|zh", value));
  Desktop.Language = *v;
  return base::Ok();
}

// The list name is matched after trimming and folding, so " Allow " picks Allow. The rule is
// trimmed and must parse; it is appended only when the same text is not already in the list, so
// repeating a rule succeeds and changes nothing.
base::Status Config::AddPermissionRule(std::string_view list_name, std::string_view rule) {
  std::string name = lower(trim(list_name));
  std::vector<std::string>* list = name == "allow"  ? &Permissions.Allow
                                   : name == "ask"  ? &Permissions.Ask
                                   : name == "deny" ? &Permissions.Deny
                                                    : nullptr;
  if (list == nullptr) return Fail(Sprintf("unknown permission list %q (want allow|ask|deny)", list_name));
  std::string text(trim(rule));
  // Only the second member of ParseRule's result, whether the text parsed, is used; the list keeps
  // the trimmed text, not the parsed rule.
  if (!permission::ParseRule(text).second) {
    return Fail(Sprintf("invalid permission rule %q (want \"ToolName\" or \"ToolName(glob)\")", text));
  }
  if (std::find(list->begin(), list->end(), text) == list->end()) list->push_back(std::move(text));
  return base::Ok();
}

// The name is trimmed but not folded, and an empty SkillNameKey marks it invalid, which fails even
// when disabling.
base::Status Config::SetSkillEnabled(std::string_view name_in, bool enabled) {
  std::string name(trim(name_in));
  if (SkillNameKey(name).empty()) {
    return Fail(Sprintf(
        "skill name %q: use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric", name));
  }
  // The list is rebuilt from DisabledSkillNames() instead of the raw field; as the tests show,
  // that list drops duplicates and invalid names, so any call also tidies the stored list.
  // Enabling removes the match, disabling appends when absent, and the whole list is written back.
  auto names = DisabledSkillNames();
  auto it = std::find(names.begin(), names.end(), name);
  if (enabled && it != names.end()) {
    names.erase(it);
  } else if (!enabled && it == names.end()) {
    names.push_back(name);
  }
  Skills.DisabledSkills = std::move(names);
  return base::Ok();
}

// The type is folded for the check only: the empty type means stdio and needs a command, the three
// HTTP-style types need a url, and anything else fails. Messages quote the raw Type.
base::Status Config::UpsertPlugin(const PluginEntry& entry) {
  if (trim(entry.Name).empty()) return Fail("plugin: name is required");
  std::string type = lower(trim(entry.Type));
  if (type.empty() || type == "stdio") {
    if (trim(entry.Command).empty()) {
      return Fail(Sprintf("plugin %q: command is required for a stdio server", entry.Name));
    }
  } else if (type == "http" || type == "sse" || type == "streamable-http") {
    if (trim(entry.Url).empty()) {
      return Fail(Sprintf("plugin %q: url is required for a %s server", entry.Name, entry.Type));
    }
  } else {
    return Fail(Sprintf("plugin %q: unknown type %q (want stdio|http|sse)", entry.Name, entry.Type));
  }
  // Names match exactly, and a match is replaced whole, as in UpsertProvider.
  auto it = std::find_if(Plugins.begin(), Plugins.end(),
                         [&](const PluginEntry& p) { return p.Name == entry.Name; });
  if (it != Plugins.end()) {
    *it = entry;
  } else {
    Plugins.push_back(entry);
  }
  return base::Ok();
}

// Removes the first plugin with exactly this name; false means none was found and nothing changed.
bool Config::RemovePlugin(std::string_view name) {
  auto it =
      std::find_if(Plugins.begin(), Plugins.end(), [&](const PluginEntry& p) { return p.Name == name; });
  if (it == Plugins.end()) return false;
  Plugins.erase(it);
  return true;
}

base::Result<Config::ClearResult> Config::ClearPluginAuthentication(std::string_view name) {
  auto it =
      std::find_if(Plugins.begin(), Plugins.end(), [&](const PluginEntry& p) { return p.Name == name; });
  if (it == Plugins.end()) return Fail(Sprintf("clear plugin authentication: no plugin %q", name));
  // ClearAuthConfig works on the entry's headers, env and url together; they are written back only
  // when it reports a change.
  auto cleared = mcpdiag::ClearAuthConfig(it->Headers, it->Env, it->Url);
  if (cleared.Changed) {
    it->Headers = std::move(cleared.Headers);
    it->Env = std::move(cleared.Env);
    it->Url = std::move(cleared.Url);
  }
  // Holds a copy of the entry as it stands after the call, whether or not anything was cleared.
  return ClearResult{*it, cleared.Changed};
}

// Tries the project's penlark.toml, then the user's configuration file; the first that defines the
// plugin is the one changed, so a project entry shadows a user entry. A throwaway copy is cleared
// first to learn the result, and only on a change does EditFile apply the same clear to the file,
// so an entry with nothing to clear leaves the file's bytes alone.
base::Result<ClearSourceResult> ClearPluginAuthenticationInSource(std::string_view name) {
  std::vector<std::string> candidates = {"penlark.toml", UserConfigPath()};
  for (const auto& path : candidates) {
    // Skips a candidate whose path is empty or only white space.
    if (trim(path).empty()) continue;
    Config c = LoadForEdit(path);
    bool defines =
        std::any_of(c.Plugins.begin(), c.Plugins.end(), [&](const PluginEntry& p) { return p.Name == name; });
    if (!defines) continue;
    auto res = c.ClearPluginAuthentication(name);
    if (!res) return Fail(base::Errorf("%s: %w", path, res.error()));
    if (res->Changed) {
      auto st = EditFile(path, [&](Config& own) -> base::Status {
        auto cleared = own.ClearPluginAuthentication(name);
        return cleared ? base::Ok() : base::Fail(cleared.error());
      });
      if (!st) return Fail(base::Errorf("%s: %w", path, st.error()));
    }
    // Returns the entry as cleared in the throwaway copy, together with the path of the file that
    // defines it.
    return ClearSourceResult{res->Entry, res->Changed, path};
  }
  // Reached only when neither TOML file defines the plugin.
  PL_ASSIGN_OR_RETURN(auto cleared, internal::ClearMCPJSONAuthentication(".mcp.json", name));
  return ClearSourceResult{cleared.Entry, cleared.Changed, ".mcp.json"};
}

namespace {

// Writes one knowledge-base change to the file Save would write, leaving the rest of it alone.
base::Status saveRAG(const std::function<void(RAGConfig&)>& set) {
  // An empty SourcePath() falls back to penlark.toml in the working directory.
  std::string path = SourcePath();
  return EditFile(path.empty() ? "penlark.toml" : path, [&](Config& c) {
    set(c.Rag);
    return base::Ok();
  });
}

}  // namespace

// The range is checked before anything changes, so 0 or 51 leaves both memory and file as they
// were. Like every RAG setter, it changes the field in memory first and then writes the same
// change through saveRAG; a failed write is returned, but the change in memory stays.
base::Status Config::SetRAGTopK(int64_t k) {
  if (k < 1 || k > 50) return Fail(Sprintf("top_k must be between 1 and 50, got %d", k));
  Rag.TopK = k;
  return saveRAG([k](RAGConfig& r) { r.TopK = k; });
}

base::Status Config::SetRAGLocalPath(std::string_view path) {
  std::error_code ec;
  // A relative path is resolved against the working directory, and Clean then drops parts such as
  // "./" and a trailing slash, so "./corpus/" becomes <cwd>/corpus.
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) return Fail(base::Errorf("cannot resolve path %q: %w", path, base::Error(ec.message())));
  std::string p = base::path::Clean(abs.string());
  // The directory must exist; a path to a file fails here, before anything is set.
  if (!base::fs::IsDir(p)) return Fail(Sprintf("path %q is not a valid directory", path));
  Rag.LocalPath = p;
  // Choosing a local path also switches the mode to local and turns the knowledge base on.
  Rag.Mode = "local";
  Rag.Enabled = true;
  return saveRAG([&](RAGConfig& r) {
    r.LocalPath = p;
    r.Mode = "local";
    r.Enabled = true;
  });
}

base::Status Config::SetRAGEnabled(bool enabled) {
  Rag.Enabled = enabled;
  return saveRAG([enabled](RAGConfig& r) { r.Enabled = enabled; });
}

// The endpoint is stored exactly as given, untrimmed and unchecked, and it switches the mode to
// remote and turns the knowledge base on.
base::Status Config::SetRAGEndpoint(std::string_view endpoint) {
  Rag.Endpoint = endpoint;
  Rag.Mode = "remote";
  Rag.Enabled = true;
  return saveRAG([&](RAGConfig& r) {
    r.Endpoint = endpoint;
    r.Mode = "remote";
    r.Enabled = true;
  });
}

// Stored as given, with no check, so the empty text is accepted.
base::Status Config::SetRAGIndexName(std::string_view name) {
  Rag.IndexName = name;
  return saveRAG([&](RAGConfig& r) { r.IndexName = name; });
}

// Stores the variable name as given, unchecked.
base::Status Config::SetRAGAPIKeyEnv(std::string_view name) {
  Rag.ApiKeyEnv = name;
  return saveRAG([&](RAGConfig& r) { r.ApiKeyEnv = name; });
}

}  // namespace penlark::config
