// MCP servers from a project's .mcp.json and from the older JSON configuration, and the
// careful rewrite of .mcp.json that removes one server's stored credentials.

#include <algorithm>
#include <cctype>
#include <map>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "config/config.h"
#include "config/internal.h"
#include "fileutil/atomic_write.h"
#include "mcpdiag/mcpdiag.h"

namespace penlark::config::internal {

using base::Errorf;
using base::json::Value;

namespace {

// A member by exact name or, failing that, ignoring letter case; null when absent or null.
const Value* member(const Value& obj, std::string_view name) {
  // The exact name is tried first. Failing that, the first member in iteration order that matches
  // without case is taken, so "Command" is used only when there is no "command".
  auto it = obj.find(std::string(name));
  if (it == obj.end()) {
    for (auto i = obj.begin(); i != obj.end(); ++i) {
      if (internal::EqualFold(i.key(), name)) {
        it = i;
        break;
      }
    }
  }
  // A member holding JSON null counts as absent, so the caller keeps its default.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// When the member is absent, out is left untouched and the call succeeds; a value of the wrong
// type fails with the key in the message.
base::Status wantString(const Value* v, std::string_view key, std::string& out) {
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return base::Fail(base::Sprintf("%s: expected a string", key));
  out = v->get<std::string>();
  return base::Ok();
}

// Appends to out; an element that is not a string fails the whole key, but the elements before it
// have already been appended.
base::Status wantStrings(const Value* v, std::string_view key, std::vector<std::string>& out) {
  if (v == nullptr) return base::Ok();
  if (!v->is_array()) return base::Fail(base::Sprintf("%s: expected an array of strings", key));
  for (const auto& el : *v) {
    if (!el.is_string()) return base::Fail(base::Sprintf("%s: expected an array of strings", key));
    out.push_back(el.get<std::string>());
  }
  return base::Ok();
}

// Null values inside the object are skipped rather than stored; every other value must be a
// string, and keys already in out are overwritten.
base::Status wantMap(const Value* v, std::string_view key, StringMap& out) {
  if (v == nullptr) return base::Ok();
  if (!v->is_object()) return base::Fail(base::Sprintf("%s: expected an object of strings", key));
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) continue;
    if (!it->is_string()) return base::Fail(base::Sprintf("%s: expected an object of strings", key));
    out[it.key()] = it->get<std::string>();
  }
  return base::Ok();
}

// A server object of .mcp.json (also the shape read from the older layout).
struct ServerSpec {
  std::string Type, Command, Url, Transport;
  std::vector<std::string> Args;
  StringMap Env, Headers;
  // Stays unset when the key is absent, so absence can be told apart from false.
  std::optional<bool> AutoStart;
  // Filled only by a legacy decode, like Transport.
  bool Disabled = false;
};

// A null server gives an empty spec, not an error; transport and disabled are read only when
// legacy is set, and otherwise they are ignored.
base::Result<ServerSpec> decodeServer(const Value& v, bool legacy) {
  ServerSpec s;
  if (v.is_null()) return s;
  if (!v.is_object()) return base::Fail("expected an object");
  PL_RETURN_IF_ERROR(wantString(member(v, "type"), "type", s.Type));
  PL_RETURN_IF_ERROR(wantString(member(v, "command"), "command", s.Command));
  PL_RETURN_IF_ERROR(wantStrings(member(v, "args"), "args", s.Args));
  PL_RETURN_IF_ERROR(wantMap(member(v, "env"), "env", s.Env));
  PL_RETURN_IF_ERROR(wantString(member(v, "url"), "url", s.Url));
  PL_RETURN_IF_ERROR(wantMap(member(v, "headers"), "headers", s.Headers));
  if (const Value* a = member(v, "auto_start")) {
    if (!a->is_boolean()) return base::Fail("auto_start: expected a boolean");
    s.AutoStart = a->get<bool>();
  }
  if (!legacy) return s;
  PL_RETURN_IF_ERROR(wantString(member(v, "transport"), "transport", s.Transport));
  if (const Value* d = member(v, "disabled")) {
    if (!d->is_boolean()) return base::Fail("disabled: expected a boolean");
    s.Disabled = d->get<bool>();
  }
  return s;
}

// Transport and Disabled are not carried over; the layer records which kind of file the entry came
// from.
PluginEntry toPlugin(const std::string& name, const ServerSpec& s, LayerKind layer) {
  PluginEntry p;
  p.Name = name;
  p.Type = s.Type;
  p.Command = s.Command;
  p.Args = s.Args;
  p.Env = s.Env;
  p.Url = s.Url;
  p.Headers = s.Headers;
  p.AutoStart = s.AutoStart;
  p.Origin.Layer = layer;
  return p;
}

// The servers object of a document, sorted by name; an absent or null one gives none.
base::Result<std::map<std::string, ServerSpec>> decodeServers(const Value& doc, bool legacy) {
  // The std::map orders servers by name, whatever their order in the file.
  std::map<std::string, ServerSpec> out;
  if (!doc.is_object()) return base::Fail("expected a JSON object");
  const Value* servers = member(doc, "mcpServers");
  if (servers == nullptr) return out;
  if (!servers->is_object()) return base::Fail("mcpServers: expected an object");
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    auto s = decodeServer(*it, legacy);
    // The server name wraps the inner error, so a bad args value reads as: server "x": args:
    // expected an array of strings.
    if (!s) return base::Fail(Errorf("server %q: %w", it.key(), s.error()));
    out[it.key()] = std::move(*s);
  }
  return out;
}

// The JSON reader quotes the text it last read in its messages; these files hold tokens and
// keys, so that part is cut off before the error can be shown or logged.
base::Error jsonError(const base::Error& err) {
  // Everything from "; last read:" on is dropped; a message without that marker is returned
  // unchanged.
  const std::string& msg = err.Message();
  auto cut = msg.find("; last read:");
  if (cut == std::string::npos) return err;
  return base::Error(msg.substr(0, cut));
}

// Parses a JSON document; errors carry no text of the document.
base::Result<Value> parseJSON(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc) return base::Fail(jsonError(doc.error()));
  return doc;
}

// Rebuilds the object with its keys inserted in sorted order. Only this level is sorted; nested
// values are copied as they are.
Value sortedObject(const Value& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Value out = Value::object();
  for (const auto& k : keys) out[k] = obj.at(k);
  return out;
}

Value mapToJSON(const StringMap& m) {
  Value out = Value::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

base::Status writeMCPJSON(const std::string& path, const Value& doc) {
  // The parent directory is created (0755) first, so a missing folder does not fail the write; the
  // text ends with a newline.
  std::string text = base::json::MarshalIndent(doc) + "\n";
  if (auto st = base::fs::MkdirAll(internal::DirOf(path), 0755); !st) {
    return base::Fail(Errorf("mcp config %s: create dir: %w", path, st.error()));
  }
  // Through a link to the file it leads to, keeping that file's mode (0600 when new).
  if (auto st = fileutil::ReplaceText(path, text, 0600); !st) {
    return base::Fail(Errorf("mcp config %s: write: %w", path, st.error()));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<PluginEntry>> LoadMCPJSON(const std::string& path) {
  auto text = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap);
  if (!text) {
    // A folder there is no file: the bash sandbox holds a missing .mcp.json so while a command runs.
    if (text.error().Is(base::ErrNotExist) || base::fs::IsDir(path)) return std::vector<PluginEntry>{};
    return base::Fail(Errorf("mcp config %s: %w", path, text.error()));
  }
  // Parse and decode errors both carry the path, and the first bad server fails the whole file.
  auto doc = parseJSON(*text);
  if (!doc) return base::Fail(Errorf("mcp config %s: %w", path, doc.error()));
  auto servers = decodeServers(*doc, false);
  if (!servers) return base::Fail(Errorf("mcp config %s: %w", path, servers.error()));
  std::vector<PluginEntry> out;
  for (const auto& [name, s] : *servers) out.push_back(toPlugin(name, s, LayerKind::MCPJSON));
  return out;
}

std::vector<PluginEntry> LoadLegacyMCP(const std::string& path) {
  // An empty path, an unreadable file, bad JSON, a top level that is not an object, a bad server
  // or a bad mcpDisabled all give an empty list instead of an error.
  if (path.empty()) return {};
  auto text = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap);
  if (!text) return {};
  std::string_view body = *text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto doc = parseJSON(body);
  if (!doc || !doc->is_object()) return {};
  // Read like .mcp.json servers: the older layout's transport and disabled keys play no part here.
  auto servers = decodeServers(*doc, false);
  if (!servers) return {};
  std::vector<std::string> disabled;
  if (auto st = wantStrings(member(*doc, "mcpDisabled"), "mcpDisabled", disabled); !st) return {};
  std::vector<PluginEntry> out;
  for (const auto& [name, s] : *servers) {
    // Servers named in mcpDisabled are left out altogether here, whereas ParseLegacyConfig keeps
    // them with AutoStart set to false.
    if (std::find(disabled.begin(), disabled.end(), name) != disabled.end()) continue;
    out.push_back(toPlugin(name, s, LayerKind::LegacyJSON));
  }
  return out;
}

base::Result<LegacyConfig> ParseLegacyConfig(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  PL_ASSIGN_OR_RETURN(auto doc, parseJSON(text));
  if (!doc.is_object()) return base::Fail("expected a JSON object");
  LegacyConfig out;
  PL_RETURN_IF_ERROR(wantString(member(doc, "apiKey"), "apiKey", out.ApiKey));
  PL_RETURN_IF_ERROR(wantString(member(doc, "baseUrl"), "baseUrl", out.BaseUrl));
  PL_RETURN_IF_ERROR(wantString(member(doc, "lang"), "lang", out.Lang));
  std::vector<std::string> disabled;
  PL_RETURN_IF_ERROR(wantStrings(member(doc, "mcpDisabled"), "mcpDisabled", disabled));
  std::map<std::string, StringMap> extra_env;
  if (const Value* me = member(doc, "mcpEnv")) {
    if (!me->is_object()) return base::Fail("mcpEnv: expected an object");
    for (auto it = me->begin(); it != me->end(); ++it) {
      // Each mcpEnv member must be an object of strings. A null member leaves an empty map under
      // that name, because operator[] creates the entry either way.
      PL_RETURN_IF_ERROR(wantMap(it->is_null() ? nullptr : &*it, "mcpEnv", extra_env[it.key()]));
    }
  }
  PL_ASSIGN_OR_RETURN(auto servers, decodeServers(doc, true));
  for (const auto& [name, s] : servers) {
    PluginEntry p;
    p.Name = name;
    // A non-blank type wins over transport. For example, a blank type with transport "
    // Streamable-HTTP " becomes "streamable-http" and then "http"; any other value, such as
    // "stdio", gives "".
    std::string type = ToLower(TrimSpace(TrimSpace(s.Type).empty() ? s.Transport : s.Type));
    p.Type = type == "sse" ? "sse" : (type == "http" || type == "streamable-http") ? "http" : "";
    p.Command = s.Command;
    p.Args = s.Args;
    p.Env = s.Env;
    // On a shared key, the mcpEnv value overwrites the server's own env value.
    for (const auto& [k, v] : extra_env[name]) p.Env[k] = v;
    p.Url = s.Url;
    p.Headers = s.Headers;
    // The server's own auto_start is not copied here, so AutoStart is either false or unset.
    if (s.Disabled || std::find(disabled.begin(), disabled.end(), name) != disabled.end())
      p.AutoStart = false;
    out.Plugins.push_back(std::move(p));
  }
  return out;
}

base::Result<MCPJSONClear> ClearMCPJSONAuthentication(const std::string& path, std::string_view name) {
  auto no_plugin = [&] {
    return base::Fail(base::Sprintf("clear plugin authentication: no plugin %q", name));
  };
  auto text = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap);
  if (!text) {
    // A missing file is reported the same way as a missing server.
    if (text.error().Is(base::ErrNotExist)) return no_plugin();
    return base::Fail(Errorf("mcp config %s: %w", path, text.error()));
  }
  auto doc = parseJSON(*text);
  if (!doc || !doc->is_object()) {
    return base::Fail(
        Errorf("mcp config %s: %w", path, doc ? base::Error("expected a JSON object") : doc.error()));
  }
  auto servers_it = doc->find("mcpServers");
  // The lookup here uses exact names, unlike member(); a missing, non-object or empty mcpServers
  // means there is no such plugin.
  if (servers_it == doc->end() || !servers_it->is_object() || servers_it->empty()) return no_plugin();
  auto server_it = servers_it->find(std::string(name));
  if (server_it == servers_it->end()) return no_plugin();

  auto spec = decodeServer(*server_it, false);
  if (!spec) return base::Fail(Errorf("mcp config %s: server %q: %w", path, name, spec.error()));
  // What counts as credentials is decided by mcpdiag::ClearAuthConfig; when nothing changes, the
  // entry is returned as read and the file is not written.
  auto cleared = mcpdiag::ClearAuthConfig(spec->Headers, spec->Env, spec->Url);
  PluginEntry entry = toPlugin(std::string(name), *spec, LayerKind::MCPJSON);
  if (!cleared.Changed) return MCPJSONClear{entry, false};
  // A null server decodes as an empty spec, but writing needs an object to edit, so this check
  // comes only once a change is due.
  if (!server_it->is_object())
    return base::Fail(base::Sprintf("mcp config %s: server %q is not an object", path, name));

  // The top level, mcpServers and this server are each rebuilt with sorted keys; the other
  // servers' contents are copied unchanged.
  Value server = sortedObject(*server_it);
  auto set_or_erase = [&](const char* key, const StringMap& m) {
    // A map left empty removes its key instead of writing an empty object.
    if (m.empty()) {
      server.erase(key);
    } else {
      server[key] = mapToJSON(m);
    }
  };
  set_or_erase("headers", cleared.Headers);
  set_or_erase("env", cleared.Env);
  // An emptied url is removed the same way.
  if (cleared.Url.empty()) {
    server.erase("url");
  } else {
    server["url"] = cleared.Url;
  }
  Value servers = sortedObject(*servers_it);
  servers[std::string(name)] = sortedObject(server);
  Value top = sortedObject(*doc);
  top["mcpServers"] = servers;
  // If the write fails, the error is returned and the entry is not updated; on success the entry
  // carries the cleared headers, env and url.
  PL_RETURN_IF_ERROR(writeMCPJSON(path, top));
  entry.Headers = cleared.Headers;
  entry.Env = cleared.Env;
  entry.Url = cleared.Url;
  return MCPJSONClear{entry, true};
}

}  // namespace penlark::config::internal
