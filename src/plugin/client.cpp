// The connection to one tool server: handshake, tool names, calls, prompts and resources.
#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "plugin/internal.h"
#include "provider/schema_canonicalize.h"

namespace penlark::plugin {

using base::Errorf;
using base::Fail;
namespace json = base::json;

// Works on the expanded copy of the entry and copies only the listed fields; Dir,
// ReadOnlyToolNames and Stderr keep their Spec defaults.
Spec SpecFromEntry(const config::PluginEntry& entry) {
  const config::PluginEntry e = entry.ExpandedPlugin();
  Spec s;
  s.Name = e.Name;
  s.Type = e.Type;
  s.Command = e.Command;
  s.Args = e.Args;
  s.Env = e.Env;
  s.URL = e.Url;
  s.Headers = e.Headers;
  return s;
}

// Trims the type and lower-cases it without mapping aliases, so "streamable-http" comes back as
// is. Only an empty type becomes "stdio".
std::string TransportName(const Spec& spec) {
  std::string t = base::strings::ToLower(base::strings::TrimSpace(spec.Type));
  return t.empty() ? "stdio" : t;
}

// ---- names ------------------------------------------------------------------------------------------

std::string NormalizeName(std::string_view name) {
  // Keeps ASCII letters, digits, '_' and '-', and writes one '_' for each run of anything else. It
  // trims '_' from both ends and falls back to "unnamed". A name that changed gets a hash suffix,
  // so different names that normalize alike still differ.
  std::string out;
  bool in_run = false;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    size_t len = 1;
    // A lead byte of 0xC0 or above starts a 2-, 3- or 4-byte sequence, and the whole sequence is
    // skipped at once, so one multibyte character gives at most one '_'.
    if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;  // one character, one replacement
    const bool ok = (c < 0x80) && (std::isalnum(c) != 0 || c == '_' || c == '-');
    if (ok) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
    // The min keeps a sequence cut short at the end of the input from stepping past the end.
    i += std::min(len, name.size() - i);
  }
  size_t b = out.find_first_not_of('_');
  out = b == std::string::npos ? std::string() : out.substr(b, out.find_last_not_of('_') - b + 1);
  if (out.empty()) out = "unnamed";
  // An unchanged name is returned bare. Only rewritten names carry a suffix: "plain" stays
  // "plain", but "read.file" becomes "read_file_2d6f04".
  if (out == name) return out;
  // 32-bit hash of the original bytes: each byte is xored in, then the value is multiplied by the
  // constant.
  uint32_t h = 0x811c9dc5u;
  for (char ch : name) {
    h ^= static_cast<unsigned char>(ch);
    h *= 0x01000193u;
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", h);
  // Keeps the first 6 of the 8 hex digits, i.e. the top 24 bits of the hash.
  return out + "_" + std::string(hex, 6);
}

// Server and tool are each normalized on their own, so "canned" with "plain" gives
// "mcp__canned__plain".
std::string ToolName(std::string_view server, std::string_view tool_name) {
  return ToolPrefix(server) + NormalizeName(tool_name);
}

std::string ToolPrefix(std::string_view server) { return "mcp__" + NormalizeName(server) + "__"; }

// Splits on whitespace and rejoins the words with single spaces, which also trims both ends: "a\n
// b " gives "a b". Anything longer than 500 bytes is cut and ends with "...".
std::string SummarizeFailureError(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
    size_t j = i;
    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])) == 0) ++j;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(i, j - i));
    }
    i = j;
  }
  if (out.size() > 500) out = out.substr(0, 500) + "...";
  return out;
}

namespace internal {
plugin::Tools SortToolsByName(plugin::Tools tools) {
  // A stable sort, so tools with equal public names keep the order the server listed them in.
  std::stable_sort(tools.begin(), tools.end(), [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  return tools;
}
}  // namespace internal

// ---- transports by type -------------------------------------------------------------------------------

namespace {

// Only the stdio transport gets the context, which is the process-lifetime context passed by
// Client::Start. The three HTTP spellings all pick the same transport, while sse and any other
// type fail before anything is started.
base::Result<std::unique_ptr<Transport>> newTransport(const base::Context& ctx, const Spec& spec) {
  const std::string t = base::strings::ToLower(base::strings::TrimSpace(spec.Type));
  if (t.empty() || t == "stdio") return NewStdioTransport(ctx, spec);
  if (t == "http" || t == "streamable-http" || t == "streamable_http") return NewHTTPTransport(spec);
  if (t == "sse") {
    return Fail(Errorf("plugin %q: legacy sse transport not yet supported — use type=\"http\" (Streamable HTTP)",
                       spec.Name));
  }
  return Fail(Errorf("unknown transport type %q (want stdio|http|sse)", spec.Type));
}

// The result decoded as an object; a missing or null result reads as an empty object.
base::Result<json::Value> decodeObject(std::string_view raw) {
  // An empty or whitespace-only reply counts as a missing result.
  if (base::strings::TrimSpace(raw).empty()) return json::Value::object();
  PL_ASSIGN_OR_RETURN(auto v, json::Parse(raw));
  if (v.is_null()) return json::Value::object();
  if (!v.is_object()) return Fail("result is not an object");
  return v;
}

// Member key of obj as a string ("" when missing or null); a member of another type fails.
base::Result<std::string> str(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(base::Sprintf("%s is not a string", key));
  return it->get<std::string>();
}

// A missing or null member reads as an empty array, so a reply without the list yields no items
// rather than an error.
base::Result<json::Value> list(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return json::Value::array();
  if (!it->is_array()) return Fail(base::Sprintf("%s is not a list", key));
  return *it;
}

}  // namespace

// Without a schema, tools advertise a bare object schema. Otherwise the stored text is
// canonicalized on each call (the test shows "required" coming back sorted).
std::string internal::RemoteTool::Schema() const {
  if (schema_.empty()) return R"({"type":"object"})";
  return provider::CanonicalizeSchema(schema_);
}

namespace {
// Declared ahead of Execute, which uses it; the definition follows below.
base::Result<std::pair<std::string, bool>> parseToolResult(std::string_view raw);
}  // namespace

// Blank args are sent as null arguments. Other args must parse to an object or null, otherwise the
// call fails with "invalid args:" before anything is sent. The request carries raw_, the server's
// own tool name, not the prefixed public one.
tool::ExecResult internal::RemoteTool::Execute(const base::Context& ctx, std::string_view args) {
    json::Value arguments = nullptr;
    if (!base::strings::TrimSpace(args).empty()) {
      auto v = json::Parse(args);
      if (!v) return {"", Errorf("invalid args: %w", v.error())};
      if (!v->is_null() && !v->is_object()) {
        return {"", Errorf("invalid args: %w", base::Error("json: cannot unmarshal into an object"))};
      }
      arguments = std::move(*v);
    }
    json::Value params = json::Value::object();
    params["arguments"] = std::move(arguments);
    params["name"] = raw_;
    auto res = client_->Call(ctx, "tools/call", params);
    if (!res) return {"", res.error()};
    auto parsed = parseToolResult(*res);
    if (!parsed) return {"", Errorf("decode tool result: %w", parsed.error())};
    // When the server flags an error, the text is returned as output and as the error.
    if (parsed->second) return {parsed->first, Errorf("plugin tool reported error: %s", parsed->first)};
    return {parsed->first, std::nullopt};
}

namespace {
// Joins the text of "text" items with no separator and skips other types. Each item's type and
// text must still be strings when present, or the whole result fails to decode.
base::Result<std::pair<std::string, bool>> parseToolResult(std::string_view raw) {
    PL_ASSIGN_OR_RETURN(auto obj, decodeObject(raw));
    PL_ASSIGN_OR_RETURN(auto content, list(obj, "content"));
    std::string out;
    for (const auto& item : content) {
      if (!item.is_object()) return Fail("content item is not an object");
      PL_ASSIGN_OR_RETURN(auto type, str(item, "type"));
      PL_ASSIGN_OR_RETURN(auto text, str(item, "text"));
      if (type == "text") out += text;
    }
    bool is_error = false;
    if (auto it = obj.find("isError"); it != obj.end() && !it->is_null()) {
      if (!it->is_boolean()) return Fail("isError is not a boolean");
      is_error = it->get<bool>();
    }
    return std::make_pair(std::move(out), is_error);
}
}  // namespace

// ---- client ---------------------------------------------------------------------------------------------

base::Result<std::shared_ptr<Client>> Client::Start(const base::Context& process_ctx, const base::Context& call_ctx,
                                                    const Spec& spec) {
  // The transport is bound to process_ctx and may outlive this call, while the handshake below
  // runs under call_ctx.
  PL_ASSIGN_OR_RETURN(auto t, newTransport(process_ctx, spec));
  // Shared ownership is required: ListTools and ListPrompts call shared_from_this() so tools and
  // prompts can keep the client alive.
  std::shared_ptr<Client> c(new Client());
  c->t_ = std::move(t);
  c->spec_ = spec;
  c->transport_ = TransportName(spec);
  // A failed handshake closes the transport before the error is returned, so no half-started
  // client is left open.
  if (auto st = c->initialize(call_ctx); !st) {
    c->Close();
    return Fail(st.error());
  }
  return c;
}

Client::~Client() = default;

// Sends initialize, records which capabilities the server declared, then sends the initialized
// notification, whose status is the result.
base::Status Client::initialize(const base::Context& ctx) {
  json::Value params = json::Value::object();
  params["capabilities"] = json::Value::object();
  params["clientInfo"] = json::Value{{"name", "penlark"}, {"version", "dev"}};
  params["protocolVersion"] = "2024-11-05";
  PL_ASSIGN_OR_RETURN(auto raw, Call(ctx, "initialize", params));
  auto caps = json::RawMember(raw, "capabilities");
  if (caps) {
    auto v = json::Parse(*caps);
    if (!v || !v->is_object()) {
      base::log::Warn("plugin: parse initialize capabilities",
                      {{"server", spec_.Name}, {"err", v ? std::string("not an object") : v.error().Message()}});
    } else {
      // Only the key's presence counts, so "prompts":null still sets the flag (the handshake test
      // relies on this).
      has_prompts_ = v->contains("prompts");
      has_resources_ = v->contains("resources");
    }
  }
  return Notify(ctx, "notifications/initialized", json::Value::object());
}

// Returns a copy, taken under the lock, of the list stored by the last successful ListTools.
std::vector<ToolInfo> Client::Tools() const {
  std::lock_guard lk(tools_mu_);
  return tools_;
}

// Any malformed entry fails the whole listing and leaves the stored infos unchanged. A tool is
// read-only when the server hints so or its raw name is in the spec's ReadOnlyToolNames.
base::Result<std::vector<std::shared_ptr<tool::Tool>>> Client::ListTools(const base::Context& ctx) {
  PL_ASSIGN_OR_RETURN(auto raw, Call(ctx, "tools/list", json::Value::object()));
  auto decoded = [&]() -> base::Result<json::Value> {
    PL_ASSIGN_OR_RETURN(auto obj, decodeObject(raw));
    return list(obj, "tools");
  }();
  if (!decoded) return Fail(Errorf("plugin %q: decode tools/list: %w", spec_.Name, decoded.error()));
  plugin::Tools out;
  std::vector<ToolInfo> infos;
  for (const auto& entry : *decoded) {
    auto fields = [&]() -> base::Result<std::tuple<std::string, std::string, std::string, bool>> {
      if (!entry.is_object()) return Fail("tool is not an object");
      PL_ASSIGN_OR_RETURN(auto name, str(entry, "name"));
      PL_ASSIGN_OR_RETURN(auto desc, str(entry, "description"));
      std::string schema;
      if (auto it = entry.find("inputSchema"); it != entry.end() && !it->is_null()) schema = json::Marshal(*it);
      bool ro_hint = false;
      if (auto a = entry.find("annotations"); a != entry.end() && a->is_object()) {
        if (auto h = a->find("readOnlyHint"); h != a->end() && h->is_boolean()) ro_hint = h->get<bool>();
      }
      return std::make_tuple(std::move(name), std::move(desc), std::move(schema), ro_hint);
    }();
    if (!fields) return Fail(Errorf("plugin %q: decode tools/list: %w", spec_.Name, fields.error()));
    auto& [name, desc, schema, ro_hint] = *fields;
    const bool read_only = ro_hint || spec_.ReadOnlyToolNames.contains(name);
    out.push_back(std::make_shared<internal::RemoteTool>(shared_from_this(), ToolName(spec_.Name, name), name, desc,
                                               provider::CanonicalizeSchema(schema), read_only));
    infos.push_back({name, desc});
  }
  // Infos are ordered by raw server name, while the returned tools are ordered by public name in
  // SortToolsByName.
  std::stable_sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  {
    std::lock_guard lk(tools_mu_);
    tools_ = std::move(infos);
  }
  return internal::SortToolsByName(std::move(out));
}

base::Result<std::vector<Prompt>> Client::ListPrompts(const base::Context& ctx) {
  PL_ASSIGN_OR_RETURN(auto raw, Call(ctx, "prompts/list", json::Value::object()));
  auto decoded = [&]() -> base::Result<std::vector<Prompt>> {
    PL_ASSIGN_OR_RETURN(auto obj, decodeObject(raw));
    PL_ASSIGN_OR_RETURN(auto items, list(obj, "prompts"));
    std::vector<Prompt> out;
    for (const auto& p : items) {
      if (!p.is_object()) return Fail("prompt is not an object");
      Prompt pr;
      PL_ASSIGN_OR_RETURN(pr.Raw, str(p, "name"));
      PL_ASSIGN_OR_RETURN(pr.Description, str(p, "description"));
      PL_ASSIGN_OR_RETURN(auto args, list(p, "arguments"));
      for (const auto& a : args) {
        if (!a.is_object()) return Fail("argument is not an object");
        PromptArg arg;
        PL_ASSIGN_OR_RETURN(arg.Name, str(a, "name"));
        PL_ASSIGN_OR_RETURN(arg.Description, str(a, "description"));
        if (auto r = a.find("required"); r != a.end() && !r->is_null()) {
          if (!r->is_boolean()) return Fail("required is not a boolean");
          arg.Required = r->get<bool>();
        }
        pr.Args.push_back(std::move(arg));
      }
      // Built the same way as ToolName, so prompts and tools of one server share a prefix.
      pr.Name = "mcp__" + NormalizeName(spec_.Name) + "__" + NormalizeName(pr.Raw);
      pr.Server = spec_.Name;
      // Owner lets Prompt::Get reach this client later.
      pr.Owner = shared_from_this();
      out.push_back(std::move(pr));
    }
    return out;
  }();
  if (!decoded) return Fail(Errorf("plugin %q: decode prompts/list: %w", spec_.Name, decoded.error()));
  return std::move(*decoded);
}

// The arguments member is sent only when arguments are given. Text messages are joined with a
// blank line, and null content, non-text content and empty text are skipped.
base::Result<std::string> Client::GetPrompt(const base::Context& ctx, std::string_view name,
                                            const std::map<std::string, std::string>& args) {
  json::Value params = json::Value::object();
  if (!args.empty()) {
    json::Value a = json::Value::object();
    for (const auto& [k, v] : args) a[k] = v;
    params["arguments"] = std::move(a);
  }
  params["name"] = std::string(name);
  PL_ASSIGN_OR_RETURN(auto raw, Call(ctx, "prompts/get", params));
  auto decoded = [&]() -> base::Result<std::string> {
    PL_ASSIGN_OR_RETURN(auto obj, decodeObject(raw));
    PL_ASSIGN_OR_RETURN(auto msgs, list(obj, "messages"));
    std::string out;
    for (const auto& m : msgs) {
      if (!m.is_object()) return Fail("message is not an object");
      auto c = m.find("content");
      if (c == m.end() || c->is_null()) continue;
      if (!c->is_object()) return Fail("content is not an object");
      PL_ASSIGN_OR_RETURN(auto type, str(*c, "type"));
      PL_ASSIGN_OR_RETURN(auto text, str(*c, "text"));
      if (type != "text" || text.empty()) continue;
      if (!out.empty()) out += "\n\n";
      out += text;
    }
    return out;
  }();
  if (!decoded) return Fail(Errorf("plugin %q: decode prompts/get: %w", spec_.Name, decoded.error()));
  return std::move(*decoded);
}

base::Result<std::vector<Resource>> Client::ListResources(const base::Context& ctx) {
  PL_ASSIGN_OR_RETURN(auto raw, Call(ctx, "resources/list", json::Value::object()));
  auto decoded = [&]() -> base::Result<std::vector<Resource>> {
    PL_ASSIGN_OR_RETURN(auto obj, decodeObject(raw));
    PL_ASSIGN_OR_RETURN(auto items, list(obj, "resources"));
    std::vector<Resource> out;
    for (const auto& r : items) {
      if (!r.is_object()) return Fail("resource is not an object");
      Resource res;
      res.Server = spec_.Name;
      PL_ASSIGN_OR_RETURN(res.URI, str(r, "uri"));
      PL_ASSIGN_OR_RETURN(res.Name, str(r, "name"));
      PL_ASSIGN_OR_RETURN(res.Description, str(r, "description"));
      PL_ASSIGN_OR_RETURN(res.MimeType, str(r, "mimeType"));
      out.push_back(std::move(res));
    }
    return out;
  }();
  if (!decoded) return Fail(Errorf("plugin %q: decode resources/list: %w", spec_.Name, decoded.error()));
  return std::move(*decoded);
}

base::Result<std::string> Client::ReadResource(const base::Context& ctx, std::string_view uri) {
  json::Value params = json::Value::object();
  params["uri"] = std::string(uri);
  PL_ASSIGN_OR_RETURN(auto raw, Call(ctx, "resources/read", params));
  auto decoded = [&]() -> base::Result<std::string> {
    PL_ASSIGN_OR_RETURN(auto obj, decodeObject(raw));
    PL_ASSIGN_OR_RETURN(auto items, list(obj, "contents"));
    std::string out;
    for (const auto& item : items) {
      if (!item.is_object()) return Fail("content is not an object");
      // The separator goes in before every item after the first, even one with no text or blob, so
      // an empty middle item yields four newlines in a row.
      if (!out.empty()) out += "\n\n";
      PL_ASSIGN_OR_RETURN(auto text, str(item, "text"));
      PL_ASSIGN_OR_RETURN(auto blob, str(item, "blob"));
      if (!text.empty()) {
        out += text;
      } else if (!blob.empty()) {
        PL_ASSIGN_OR_RETURN(auto u, str(item, "uri"));
        PL_ASSIGN_OR_RETURN(auto mime, str(item, "mimeType"));
        out += base::Sprintf("[binary resource %s, %s — %d base64 bytes omitted]", u, mime, blob.size());
      }
    }
    return out;
  }();
  if (!decoded) return Fail(Errorf("plugin %q: decode resources/read: %w", spec_.Name, decoded.error()));
  return std::move(*decoded);
}

// Call and Notify forward to the transport set in Start.
base::Result<std::string> Client::Call(const base::Context& ctx, std::string_view method,
                                       const std::optional<json::Value>& params) {
  return t_->Call(ctx, method, params);
}

base::Status Client::Notify(const base::Context& ctx, std::string_view method,
                            const std::optional<json::Value>& params) {
  return t_->Notify(ctx, method, params);
}

void Client::Close() { t_->Close(); }

// Asks the owning server for the prompt by its raw name, not the prefixed Name.
base::Result<std::string> Prompt::Get(const base::Context& ctx, const std::map<std::string, std::string>& args) const {
  if (!Owner) return Fail(Errorf("prompt %q has no server", Name));
  return Owner->GetPrompt(ctx, Raw, args);
}

}  // namespace penlark::plugin
