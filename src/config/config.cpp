/*
 * Builds the configuration tree in stages: built-in defaults (a system prompt and four provider
 * presets), then TOML layers decoded over them in order, then plugin servers from JSON files, then
 * fix-ups. Decoder applies one parsed document to a Config in place, and for selected keys records
 * in Provenance which layer set them. Fields a layer leaves out keep the earlier value, while
 * lists and most tables replace it whole. loadLayers chains the user file and the project file,
 * merges their plugins by name, appends JSON servers whose names are still free, and backfills a
 * missing pro preset. The public loaders differ in which layers and environment files they read.
 */
#include "config/config.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "config/internal.h"

namespace penlark::config {

using base::Errorf;
using base::Status;

// The default agent system prompt. Default installs it, and it stays unless a layer sets
// agent.system_prompt.
const std::string_view kBuiltinSystemPrompt =
    "你是 AI 小说创作助手 (AI Penlark)，专注于辅助用户进行网文创作全流程。\n"
    "你可以使用提供的工具读写文件、执行命令、搜索知识库。\n"
    "核心原则：先理解创作需求再行动；用工具验证而非猜测；保持改动精准简洁；完成后简要总结。\n"
    "当创作方向存在真实选择时（哪种剧情走向、哪种人设方案、何种写作风格），\n"
    "用 ask 工具提供 2-4 个具体选项，不猜测不代理决策。有明显最优解则直接采用。\n"
    "多步骤工作用 todo_write 追踪：列出步骤，保持一个 in_progress，完成即翻转为 completed。\n"
    "在 Plan 模式下只做只读调研，写出简洁计划后停止，待用户批准再执行改动。\n"
    "\n"
    "## 核心创作规则\n"
    "1. 类型优先：用户确认小说类型后，永久锁定该赛道（玄幻/都市/古言/悬疑/科幻/甜宠）\n"
    "2. 流程不可逆：大纲未定稿前，绝不启动正文写作\n"
    "3. 所有输出使用简体中文，文件编码 UTF-8\n"
    "4. 章节文件使用 .txt (UTF-8, Markdown)，存放于 chapters/第N章/chapter.txt\n"
    "5. 可用 /novel-init 初始化项目，/novel-continue 续写章节，rag_search 查询小说知识库";

namespace {

// The least memory cap a shell starts under (the data limit of each process).
constexpr uint64_t kLeastMemory = 1ull << 20;

// The hard limit of a resource for penlark and what it starts: no command can be given more. Zero
// when there is none (or the resource is -1).
uint64_t hardLimit(int resource) {
  struct rlimit rl {};
  // Returns zero for the -1 resource and for a hard limit that is unlimited or cannot be read;
  // callers read zero as no upper bound.
  if (resource < 0 || ::getrlimit(resource, &rl) != 0 || rl.rlim_max == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(rl.rlim_max);
}

constexpr std::string_view kDeepSeekRoot = "https://api.deepseek.com";
constexpr std::string_view kDeepSeekHost = "api.deepseek.com";
constexpr std::string_view kMimoRoot = "https://api.xiaomimimo.com/v1";

// Every preset is an openai-kind provider with a one-million-token context window and prices in ¥.
// hit, in and out fill the first three Pricing fields in that order.
ProviderEntry preset(std::string_view name, std::string_view base, std::string_view model,
                     std::string_view key_env, std::string_view balance, bool no_proxy, double hit, double in,
                     double out) {
  ProviderEntry e;
  e.Name = name;
  e.Kind = "openai";
  e.BaseUrl = base;
  e.Model = model;
  e.ApiKeyEnv = key_env;
  e.BalanceUrl = balance;
  e.ContextWindow = 1000000;
  e.Price = provider::Pricing{hit, in, out, "¥"};
  e.NoProxy = no_proxy;
  return e;
}

// The order matters: backfillDeepSeekPro copies element 1 as the pro preset.
std::vector<ProviderEntry> presets() {
  std::string balance = std::string(kDeepSeekRoot) + "/user/balance";
  return {
      preset("deepseek-flash", kDeepSeekRoot, "deepseek-v4-flash", "DEEPSEEK_API_KEY", balance, false, 0.02,
             1, 2),
      preset("deepseek-pro", kDeepSeekRoot, "deepseek-v4-pro", "DEEPSEEK_API_KEY", balance, false, 0.025, 3,
             6),
      preset("mimo-pro", kMimoRoot, "mimo-v2.5-pro", "MIMO_API_KEY", "", true, 0.025, 3, 6),
      preset("mimo-flash", kMimoRoot, "mimo-v2.5", "MIMO_API_KEY", "", true, 0.02, 1, 2),
  };
}

// ---- TOML decoding ----

std::string_view typeName(const toml::node& n) {
  // Names the node's TOML type for error messages. Any other type reads "none".
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "none";
  }
}

// Applies the keys of one TOML document to a tree. Keys match field names exactly or, failing
// that, ignoring letter case; unknown keys are ignored; a value of the wrong type fails.
class Decoder {
 public:
  explicit Decoder(LayerKind layer) : layer_(layer) {}

  // An exact key wins. Otherwise the first key, in the table's own order, that is equal ignoring
  // case is used.
  const toml::node* find(const toml::table& t, std::string_view name) const {
    if (const toml::node* n = t.get(name)) return n;
    for (auto&& [k, v] : t) {
      if (internal::EqualFold(k.str(), name)) return &v;
    }
    return nullptr;
  }

  // The line is that of the offending node, so an error on an array element points at the element,
  // not at the array.
  Status typeError(const toml::node& n, std::string_view key, std::string_view want) const {
    return base::Fail(base::Sprintf("line %d: key %q: expected %s, found %s", n.source().begin.line, key,
                                    want, typeName(n)));
  }

  // Each getter leaves `out` alone when the key is absent and marks `origin` when present.
  Status str(const toml::table& t, std::string_view key, std::string& out, OriginKind* origin = nullptr) {
    const toml::node* n = find(t, key);
    if (n == nullptr) return base::Ok();
    const auto* s = n->as_string();
    // A wrong type fails the whole layer and leaves out untouched.
    if (s == nullptr) return typeError(*n, key, "string");
    out = s->get();
    mark(origin);
    return base::Ok();
  }

  // The caps this layer sets, each within what a command can be given: never none (0), memory
  // enough for a shell to start, and no more than the system's hard limit of the kind (a command
  // cannot be given more, so the sandbox would not start).
  Status caps(const toml::table& t, const SandboxConfig& s) {
    struct Cap {
      std::string_view Key;
      std::string Text;
      uint64_t Default, Least;
      int Resource;  // the limit the cap is set as; -1: none
    };
    const sandbox::Caps defaults;
    // Values come from s, the tree after this layer's keys were decoded, but only keys present in
    // this table are checked. processes is turned back into text only to fit the list; it is read
    // from s.Processes.
    const Cap list[] = {
        {"memory", s.Memory, defaults.MemoryBytes, kLeastMemory, RLIMIT_DATA},
        {"processes", base::Sprintf("%d", s.Processes), defaults.Processes, 1, RLIMIT_NPROC},
        {"tmp_size", s.TmpSize, defaults.TmpBytes, 1, -1},
        {"file_size", s.FileSize, defaults.FileBytes, 1, RLIMIT_FSIZE},
    };
    for (const Cap& c : list) {
      if (find(t, c.Key) == nullptr) continue;
      const bool count = c.Key == "processes";
      auto shown = [&](uint64_t v) { return count ? base::Sprintf("%d", v) : sandbox::SizeText(v); };
      // A negative count is rejected before the cast to uint64_t, which would turn it into a huge
      // value.
      if (count && s.Processes < 0) {
        return base::Fail(base::Sprintf("[sandbox] processes: %d is not a number of processes", s.Processes));
      }
      // size() already refused text it cannot read, so a 0 here comes from a given size that reads
      // as zero.
      const uint64_t value = count ? static_cast<uint64_t>(s.Processes) : ParseByteSize(c.Text).value_or(0);
      if (value == 0) {
        return base::Fail(
            base::Sprintf("[sandbox] %s: 0 would take the cap away; give a %s (the default is %s)", c.Key,
                          count ? "number of processes" : "size such as \"512MiB\"", shown(c.Default)));
      }
      // Example: memory = "512KiB" is 524288 bytes, under the 1048576-byte least, and fails.
      // tmp_size has no resource (-1), so only its lower bound applies.
      if (value < c.Least) {
        return base::Fail(
            base::Sprintf("[sandbox] %s: %s is too little for a shell to start; give at least %s", c.Key,
                          shown(value), shown(c.Least)));
      }
      // A value above a finite hard limit fails, and the message names that limit as the most
      // allowed. An unlimited hard limit gives 0, which skips this check.
      if (const uint64_t most = hardLimit(c.Resource); most != 0 && value > most) {
        return base::Fail(base::Sprintf(
            "[sandbox] %s: %s is more than this system lets a command be given (its hard limit is %s); "
            "give at most %s",
            c.Key, shown(value), shown(most), shown(most)));
      }
    }
    return base::Ok();
  }

  // A size: a string that ParseByteSize reads, or a whole number of bytes.
  Status size(const toml::table& t, std::string_view key, std::string& out, OriginKind* origin) {
    const toml::node* n = find(t, key);
    if (n == nullptr) return base::Ok();
    std::string text;
    // An integer is turned into its decimal text, so memory = 1048576 and memory = "1048576" are
    // stored alike, as text.
    if (const auto* i = n->as_integer()) {
      text = base::Sprintf("%d", i->get());
    } else if (const auto* s = n->as_string()) {
      text = s->get();
    } else {
      return typeError(*n, key, "size (like \"2GiB\")");
    }
    // The text is checked here, but the field keeps the text, not the parsed number.
    if (auto parsed = ParseByteSize(text); !parsed) {
      return base::Fail(
          base::Sprintf("line %d: key %q: %s", n->source().begin.line, key, parsed.error().Message()));
    }
    out = std::move(text);
    mark(origin);
    return base::Ok();
  }

  Status integer(const toml::table& t, std::string_view key, int64_t& out, OriginKind* origin = nullptr) {
    const toml::node* n = find(t, key);
    if (n == nullptr) return base::Ok();
    const auto* i = n->as_integer();
    if (i == nullptr) return typeError(*n, key, "integer");
    out = i->get();
    mark(origin);
    return base::Ok();
  }

  // An integer is accepted too, so temperature = 1 reads as 1.0. No origin is recorded for
  // numbers.
  Status number(const toml::table& t, std::string_view key, double& out) {
    const toml::node* n = find(t, key);
    if (n == nullptr) return base::Ok();
    if (const auto* f = n->as_floating_point()) {
      out = f->get();
    } else if (const auto* i = n->as_integer()) {
      out = static_cast<double>(i->get());
    } else {
      return typeError(*n, key, "float");
    }
    return base::Ok();
  }

  Status boolean(const toml::table& t, std::string_view key, bool& out, OriginKind* origin = nullptr) {
    const toml::node* n = find(t, key);
    if (n == nullptr) return base::Ok();
    const auto* b = n->as_boolean();
    if (b == nullptr) return typeError(*n, key, "boolean");
    out = b->get();
    mark(origin);
    return base::Ok();
  }

  // Unlike boolean, the optional records whether the key was given at all; an absent key leaves
  // out as it was, possibly nullopt.
  Status optBoolean(const toml::table& t, std::string_view key, std::optional<bool>& out) {
    const toml::node* n = find(t, key);
    if (n == nullptr) return base::Ok();
    const auto* b = n->as_boolean();
    if (b == nullptr) return typeError(*n, key, "boolean");
    out = b->get();
    return base::Ok();
  }

  Status list(const toml::table& t, std::string_view key, std::vector<std::string>& out,
              OriginKind* origin = nullptr) {
    const toml::node* n = find(t, key);
    if (n == nullptr) return base::Ok();
    const auto* a = n->as_array();
    if (a == nullptr) return typeError(*n, key, "array of strings");
    // Items are gathered apart, so a non-string element fails without touching out. A given list
    // replaces the earlier one instead of extending it.
    std::vector<std::string> items;
    for (const auto& el : *a) {
      const auto* s = el.as_string();
      if (s == nullptr) return typeError(el, key, "string");
      items.push_back(s->get());
    }
    out = std::move(items);
    mark(origin);
    return base::Ok();
  }

  // A table of strings, merged name by name over `out` when merge is set, else replacing it.
  Status strMap(const toml::table& t, std::string_view key, StringMap& out, bool merge) {
    const toml::node* n = find(t, key);
    if (n == nullptr) return base::Ok();
    const auto* tbl = n->as_table();
    if (tbl == nullptr) return typeError(*n, key, "table of strings");
    // With merge, a later layer overrides names one by one and the other names survive. Example:
    // user {a="x", b="y"} then project {b="z"} gives {a="x", b="z"}. Without merge, the later
    // table replaces the whole map.
    StringMap result = merge ? out : StringMap{};
    for (auto&& [k, v] : *tbl) {
      const auto* s = v.as_string();
      // The key in the error is the inner name, not the key of the table.
      if (s == nullptr) return typeError(v, k.str(), "string");
      result[std::string(k.str())] = s->get();
    }
    out = std::move(result);
    return base::Ok();
  }

  // The sub-table under key; null when absent. A value that is not a table fails.
  base::Result<const toml::table*> table(const toml::table& t, std::string_view key) {
    const toml::node* n = find(t, key);
    // An absent key is not an error; callers test for null.
    if (n == nullptr) return nullptr;
    const auto* tbl = n->as_table();
    if (tbl == nullptr) return base::Fail(typeError(*n, key, "table").error());
    return tbl;
  }

  // The tables of an array of tables; nullopt when absent.
  base::Result<std::optional<std::vector<const toml::table*>>> tables(const toml::table& t,
                                                                      std::string_view key) {
    const toml::node* n = find(t, key);
    if (n == nullptr) return std::optional<std::vector<const toml::table*>>();
    const auto* a = n->as_array();
    if (a == nullptr) return base::Fail(typeError(*n, key, "array of tables").error());
    std::vector<const toml::table*> out;
    for (const auto& el : *a) {
      const auto* tbl = el.as_table();
      if (tbl == nullptr) return base::Fail(typeError(el, key, "table").error());
      out.push_back(tbl);
    }
    return std::optional<std::vector<const toml::table*>>(std::move(out));
  }

  // Applied to a fresh entry, so keys absent from this table keep ProviderEntry's defaults, not
  // the values of a preset with the same name.
  Status provider(const toml::table& t, ProviderEntry& e) {
    PL_RETURN_IF_ERROR(str(t, "name", e.Name));
    PL_RETURN_IF_ERROR(str(t, "kind", e.Kind));
    PL_RETURN_IF_ERROR(str(t, "base_url", e.BaseUrl));
    PL_RETURN_IF_ERROR(str(t, "model", e.Model));
    PL_RETURN_IF_ERROR(list(t, "models", e.Models));
    PL_RETURN_IF_ERROR(str(t, "models_url", e.ModelsUrl));
    PL_RETURN_IF_ERROR(str(t, "default", e.Default));
    PL_RETURN_IF_ERROR(str(t, "api_key_env", e.ApiKeyEnv));
    PL_RETURN_IF_ERROR(str(t, "balance_url", e.BalanceUrl));
    PL_RETURN_IF_ERROR(integer(t, "context_window", e.ContextWindow));
    PL_ASSIGN_OR_RETURN(const toml::table* price, table(t, "price"));
    // A price table replaces Price whole. Keys missing from it keep Pricing's defaults, not any
    // earlier price.
    if (price != nullptr) {
      provider::Pricing p;
      PL_RETURN_IF_ERROR(number(*price, "cache_hit", p.CacheHit));
      PL_RETURN_IF_ERROR(number(*price, "input", p.Input));
      PL_RETURN_IF_ERROR(number(*price, "output", p.Output));
      PL_RETURN_IF_ERROR(str(*price, "currency", p.Currency));
      e.Price = p;
    }
    PL_RETURN_IF_ERROR(str(t, "thinking", e.Thinking));
    PL_RETURN_IF_ERROR(str(t, "effort", e.Effort));
    PL_RETURN_IF_ERROR(boolean(t, "no_proxy", e.NoProxy));
    PL_RETURN_IF_ERROR(integer(t, "body_idle_timeout", e.BodyIdleTimeout));
    // Origin marks the whole entry with this layer.
    e.Origin.Layer = layer_;
    return base::Ok();
  }

  Status plugin(const toml::table& t, PluginEntry& p) {
    PL_RETURN_IF_ERROR(str(t, "name", p.Name));
    PL_RETURN_IF_ERROR(str(t, "type", p.Type));
    PL_RETURN_IF_ERROR(str(t, "command", p.Command));
    PL_RETURN_IF_ERROR(list(t, "args", p.Args));
    // env and headers replace any earlier map instead of merging with it.
    PL_RETURN_IF_ERROR(strMap(t, "env", p.Env, false));
    PL_RETURN_IF_ERROR(str(t, "url", p.Url));
    PL_RETURN_IF_ERROR(strMap(t, "headers", p.Headers, false));
    PL_RETURN_IF_ERROR(optBoolean(t, "auto_start", p.AutoStart));
    PL_RETURN_IF_ERROR(str(t, "tier", p.Tier));
    p.Origin.Layer = layer_;
    return base::Ok();
  }

  // A list or table kept with its presence: given, even empty, it is set.
  template <typename T, typename Get>
  Status present(const toml::table& t, std::string_view key, std::optional<T>& out, Get get) {
    // Used where a field is optional: even an empty args = [] sets the option, so "given empty"
    // differs from "not given".
    if (find(t, key) == nullptr) return base::Ok();
    T value{};
    PL_RETURN_IF_ERROR(get(value));
    out = std::move(value);
    return base::Ok();
  }

  Status lspServer(const toml::table& t, LSPServer& s) {
    PL_RETURN_IF_ERROR(str(t, "command", s.Command));
    PL_RETURN_IF_ERROR(present(t, "args", s.Args, [&](auto& v) { return list(t, "args", v); }));
    PL_RETURN_IF_ERROR(present(t, "env", s.Env, [&](auto& v) { return strMap(t, "env", v, false); }));
    PL_RETURN_IF_ERROR(str(t, "language_id", s.LanguageId));
    PL_RETURN_IF_ERROR(
        present(t, "extensions", s.Extensions, [&](auto& v) { return list(t, "extensions", v); }));
    PL_RETURN_IF_ERROR(str(t, "install_hint", s.InstallHint));
    s.Origin.Layer = layer_;
    return base::Ok();
  }

  // Sections are decoded in a fixed order. The first error stops the layer and leaves the earlier
  // sections already applied to c.
  Status config(const toml::table& root, Config& c, std::vector<PluginEntry>* plugins_out) {
    PL_RETURN_IF_ERROR(integer(root, "config_version", c.ConfigVersion));
    PL_RETURN_IF_ERROR(str(root, "default_model", c.DefaultModel));
    PL_RETURN_IF_ERROR(str(root, "language", c.Language));

    PL_ASSIGN_OR_RETURN(const toml::table* ui, table(root, "ui"));
    if (ui != nullptr) {
      PL_RETURN_IF_ERROR(str(*ui, "theme", c.Ui.Theme));
      PL_RETURN_IF_ERROR(str(*ui, "theme_style", c.Ui.ThemeStyle));
      PL_RETURN_IF_ERROR(str(*ui, "close_behavior", c.Ui.CloseBehavior));
    }
    PL_ASSIGN_OR_RETURN(const toml::table* desktop, table(root, "desktop"));
    if (desktop != nullptr) {
      PL_RETURN_IF_ERROR(str(*desktop, "language", c.Desktop.Language));
      PL_RETURN_IF_ERROR(str(*desktop, "theme", c.Desktop.Theme));
      PL_RETURN_IF_ERROR(str(*desktop, "theme_style", c.Desktop.ThemeStyle));
      PL_RETURN_IF_ERROR(str(*desktop, "close_behavior", c.Desktop.CloseBehavior));
    }
    PL_ASSIGN_OR_RETURN(const toml::table* agent, table(root, "agent"));
    if (agent != nullptr) {
      auto& a = c.Agent;
      PL_RETURN_IF_ERROR(str(*agent, "system_prompt", a.SystemPrompt));
      PL_RETURN_IF_ERROR(
          str(*agent, "system_prompt_file", a.SystemPromptFile, &c.Provenance.AgentSystemPromptFile));
      PL_RETURN_IF_ERROR(integer(*agent, "max_steps", a.MaxSteps));
      PL_RETURN_IF_ERROR(number(*agent, "temperature", a.Temperature));
      PL_RETURN_IF_ERROR(str(*agent, "planner_model", a.PlannerModel));
      PL_RETURN_IF_ERROR(str(*agent, "subagent_model", a.SubagentModel));
      PL_RETURN_IF_ERROR(strMap(*agent, "subagent_models", a.SubagentModels, true));
      PL_RETURN_IF_ERROR(str(*agent, "output_style", a.OutputStyle));
      PL_RETURN_IF_ERROR(str(*agent, "auto_plan", a.AutoPlan));
      PL_RETURN_IF_ERROR(str(*agent, "auto_plan_classifier", a.AutoPlanClassifier));
      PL_RETURN_IF_ERROR(number(*agent, "soft_compact_ratio", a.SoftCompactRatio));
      PL_RETURN_IF_ERROR(number(*agent, "compact_ratio", a.CompactRatio));
      PL_RETURN_IF_ERROR(number(*agent, "compact_force_ratio", a.CompactForceRatio));
    }
    PL_ASSIGN_OR_RETURN(auto providers, tables(root, "providers"));
    // A given providers array replaces the whole list, presets included; an empty array leaves no
    // providers until the backfill.
    if (providers) {
      std::vector<ProviderEntry> list;
      for (const toml::table* t : *providers) {
        ProviderEntry e;
        PL_RETURN_IF_ERROR(provider(*t, e));
        list.push_back(std::move(e));
      }
      c.Providers = std::move(list);
    }
    PL_ASSIGN_OR_RETURN(const toml::table* tools, table(root, "tools"));
    if (tools != nullptr) {
      PL_RETURN_IF_ERROR(list(*tools, "enabled", c.Tools.Enabled));
      PL_ASSIGN_OR_RETURN(const toml::table* search, table(*tools, "search"));
      if (search != nullptr) {
        PL_RETURN_IF_ERROR(str(*search, "engine", c.Tools.Search.Engine));
        PL_RETURN_IF_ERROR(str(*search, "rg_path", c.Tools.Search.RgPath, &c.Provenance.SearchRgPath));
      }
    }
    PL_ASSIGN_OR_RETURN(const toml::table* perms, table(root, "permissions"));
    if (perms != nullptr) {
      PL_RETURN_IF_ERROR(str(*perms, "mode", c.Permissions.Mode, &c.Provenance.PermissionsMode));
      PL_RETURN_IF_ERROR(list(*perms, "allow", c.Permissions.Allow, &c.Provenance.PermissionsAllow));
      PL_RETURN_IF_ERROR(list(*perms, "ask", c.Permissions.Ask, &c.Provenance.PermissionsAsk));
      PL_RETURN_IF_ERROR(list(*perms, "deny", c.Permissions.Deny, &c.Provenance.PermissionsDeny));
    }
    PL_ASSIGN_OR_RETURN(const toml::table* sandbox, table(root, "sandbox"));
    if (sandbox != nullptr) {
      auto& s = c.Sandbox;
      auto& pv = c.Provenance;
      PL_RETURN_IF_ERROR(str(*sandbox, "workspace_root", s.WorkspaceRoot, &pv.SandboxWorkspaceRoot));
      PL_RETURN_IF_ERROR(list(*sandbox, "allow_write", s.AllowWrite, &pv.SandboxAllowWrite));
      PL_RETURN_IF_ERROR(list(*sandbox, "secret_paths", s.SecretPaths, &pv.SandboxSecretPaths));
      PL_RETURN_IF_ERROR(str(*sandbox, "bash", s.Bash, &pv.SandboxBash));
      PL_RETURN_IF_ERROR(boolean(*sandbox, "network", s.Network, &pv.SandboxNetwork));
      PL_RETURN_IF_ERROR(size(*sandbox, "memory", s.Memory, &pv.SandboxMemory));
      PL_RETURN_IF_ERROR(integer(*sandbox, "processes", s.Processes, &pv.SandboxProcesses));
      PL_RETURN_IF_ERROR(size(*sandbox, "tmp_size", s.TmpSize, &pv.SandboxTmpSize));
      PL_RETURN_IF_ERROR(size(*sandbox, "file_size", s.FileSize, &pv.SandboxFileSize));
      // caps runs after the size and process keys, so it checks this layer's values as they were
      // stored.
      PL_RETURN_IF_ERROR(caps(*sandbox, s));
    }
    PL_ASSIGN_OR_RETURN(const toml::table* network, table(root, "network"));
    if (network != nullptr) {
      auto& n = c.Network;
      auto& pv = c.Provenance;
      PL_RETURN_IF_ERROR(str(*network, "proxy_mode", n.ProxyMode, &pv.Network));
      PL_RETURN_IF_ERROR(str(*network, "proxy_url", n.ProxyUrl, &pv.NetworkProxyUrl));
      PL_RETURN_IF_ERROR(str(*network, "no_proxy", n.NoProxy, &pv.NetworkNoProxy));
      PL_ASSIGN_OR_RETURN(const toml::table* proxy, table(*network, "proxy"));
      if (proxy != nullptr) {
        PL_RETURN_IF_ERROR(str(*proxy, "type", n.Proxy.Type, &pv.Network));
        PL_RETURN_IF_ERROR(str(*proxy, "server", n.Proxy.Server, &pv.NetworkProxyServer));
        PL_RETURN_IF_ERROR(integer(*proxy, "port", n.Proxy.Port, &pv.Network));
        PL_RETURN_IF_ERROR(str(*proxy, "username", n.Proxy.Username, &pv.NetworkProxyUsername));
        PL_RETURN_IF_ERROR(str(*proxy, "password", n.Proxy.Password, &pv.NetworkProxyPassword));
      }
      // Network provenance is raised to this layer when any of these sub-keys was set here.
      // proxy_mode, type and port mark it directly.
      for (const OriginKind* o : {&pv.NetworkProxyUrl, &pv.NetworkNoProxy, &pv.NetworkProxyServer,
                                  &pv.NetworkProxyUsername, &pv.NetworkProxyPassword}) {
        if (o->Layer == layer_) pv.Network.Layer = layer_;
      }
    }
    PL_ASSIGN_OR_RETURN(auto plugins, tables(root, "plugins"));
    if (plugins) {
      std::vector<PluginEntry> list;
      for (const toml::table* t : *plugins) {
        PluginEntry p;
        PL_RETURN_IF_ERROR(plugin(*t, p));
        list.push_back(std::move(p));
      }
      // The layer's own plugins are copied out before the move, because loadLayers merges plugins
      // across layers itself.
      if (plugins_out != nullptr) *plugins_out = list;
      c.Plugins = std::move(list);
    }
    PL_ASSIGN_OR_RETURN(const toml::table* skills, table(root, "skills"));
    if (skills != nullptr) {
      PL_RETURN_IF_ERROR(list(*skills, "paths", c.Skills.Paths, &c.Provenance.SkillsPaths));
      PL_RETURN_IF_ERROR(list(*skills, "disabled_skills", c.Skills.DisabledSkills));
    }
    PL_ASSIGN_OR_RETURN(const toml::table* codegraph, table(root, "codegraph"));
    if (codegraph != nullptr) {
      PL_RETURN_IF_ERROR(boolean(*codegraph, "enabled", c.Codegraph.Enabled));
      PL_RETURN_IF_ERROR(boolean(*codegraph, "auto_install", c.Codegraph.AutoInstall));
      PL_RETURN_IF_ERROR(str(*codegraph, "path", c.Codegraph.Path, &c.Provenance.CodegraphPath));
      PL_RETURN_IF_ERROR(str(*codegraph, "tier", c.Codegraph.Tier));
      // Where a program penlark runs is downloaded from: held back in an untrusted project.
      PL_RETURN_IF_ERROR(
          str(*codegraph, "release_url", c.Codegraph.ReleaseUrl, &c.Provenance.CodegraphReleaseUrl));
    }
    PL_ASSIGN_OR_RETURN(const toml::table* statusline, table(root, "statusline"));
    if (statusline != nullptr) {
      PL_RETURN_IF_ERROR(str(*statusline, "command", c.Statusline.Command, &c.Provenance.StatuslineCommand));
    }
    PL_ASSIGN_OR_RETURN(const toml::table* lsp, table(root, "lsp"));
    if (lsp != nullptr) {
      PL_RETURN_IF_ERROR(boolean(*lsp, "enabled", c.Lsp.Enabled));
      PL_ASSIGN_OR_RETURN(const toml::table* servers, table(*lsp, "servers"));
      if (servers != nullptr) {
        // Servers are replaced by name; servers from earlier layers with other names stay.
        for (auto&& [name, node] : *servers) {
          const auto* t = node.as_table();
          // An entry under servers that is not a table fails, named by its server name.
          if (t == nullptr) return typeError(node, name.str(), "table");
          LSPServer s;
          PL_RETURN_IF_ERROR(lspServer(*t, s));
          c.Lsp.Servers[std::string(name.str())] = std::move(s);
        }
      }
    }
    PL_ASSIGN_OR_RETURN(const toml::table* rag, table(root, "rag"));
    if (rag != nullptr) {
      auto& r = c.Rag;
      PL_RETURN_IF_ERROR(str(*rag, "endpoint", r.Endpoint, &c.Provenance.RagEndpoint));
      PL_RETURN_IF_ERROR(str(*rag, "api_key_env", r.ApiKeyEnv, &c.Provenance.RagApiKeyEnv));
      PL_RETURN_IF_ERROR(str(*rag, "index_name", r.IndexName));
      PL_RETURN_IF_ERROR(integer(*rag, "top_k", r.TopK));
      PL_RETURN_IF_ERROR(boolean(*rag, "enabled", r.Enabled));
      PL_RETURN_IF_ERROR(str(*rag, "mode", r.Mode));
      PL_RETURN_IF_ERROR(str(*rag, "local_path", r.LocalPath, &c.Provenance.RagLocalPath));
    }
    return base::Ok();
  }

 private:
  // A null origin means the key has no provenance to record.
  void mark(OriginKind* origin) const {
    if (origin != nullptr) origin->Layer = layer_;
  }
  LayerKind layer_;
};

// Appends the entries whose names are not taken yet, in order.
void appendUntaken(std::vector<PluginEntry>& plugins, std::vector<PluginEntry> extra,
                   std::set<std::string>& taken) {
  // The first entry of a name wins: a name already in taken, from TOML or from an earlier JSON
  // file, is dropped.
  for (auto& p : extra) {
    if (taken.insert(p.Name).second) plugins.push_back(std::move(p));
  }
}

// Older configurations were written before the pro model existed: give them the second
// DeepSeek entry, keyed like their own DeepSeek entry.
void backfillDeepSeekPro(Config& c) {
  std::string key_env;
  bool found = false;
  for (const auto& e : c.Providers) {
    // Any existing pro entry, by name or by model, stops the backfill at once.
    if (e.Name == "deepseek-pro" || e.HasModel("deepseek-v4-pro")) return;
    // The last entry serving the flash model from a base URL containing kDeepSeekHost gives the
    // key variable. Example: a file with one such entry keyed MY_KEY gains the pro preset keyed
    // MY_KEY.
    if (e.HasModel("deepseek-v4-flash") && e.BaseUrl.find(kDeepSeekHost) != std::string::npos) {
      key_env = e.ApiKeyEnv;
      found = true;
    }
  }
  if (!found) return;
  ProviderEntry pro = presets()[1];
  pro.ApiKeyEnv = key_env;
  c.Providers.push_back(std::move(pro));
}

}  // namespace

bool FromProject(const OriginKind& origin) {
  // ProjectFile and MCPJSON count as the project's; Default, UserFile and LegacyJSON do not.
  return origin.Layer == LayerKind::ProjectFile || origin.Layer == LayerKind::MCPJSON;
}

std::string_view LayerName(LayerKind layer) {
  switch (layer) {
    case LayerKind::Default:
      return "default";
    case LayerKind::UserFile:
      return "user";
    case LayerKind::ProjectFile:
      return "project";
    case LayerKind::MCPJSON:
      return ".mcp.json";
    case LayerKind::LegacyJSON:
      return "legacy";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

// Every shown setting is compared, but Origin is not, so equal entries from different layers
// compare equal.
bool ProviderEntry::operator==(const ProviderEntry& o) const {
  auto same_price = [](const std::optional<provider::Pricing>& a, const std::optional<provider::Pricing>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->CacheHit == b->CacheHit && a->Input == b->Input && a->Output == b->Output &&
           a->Currency == b->Currency;
  };
  return Name == o.Name && Kind == o.Kind && BaseUrl == o.BaseUrl && Model == o.Model && Models == o.Models &&
         ModelsUrl == o.ModelsUrl && Default == o.Default && ApiKeyEnv == o.ApiKeyEnv &&
         BalanceUrl == o.BalanceUrl && ContextWindow == o.ContextWindow && same_price(Price, o.Price) &&
         Thinking == o.Thinking && Effort == o.Effort && NoProxy == o.NoProxy &&
         BodyIdleTimeout == o.BodyIdleTimeout;
}

// Every load starts here: the built-in prompt and the presets over Config's member defaults.
Config Default() {
  Config c;
  c.Agent.SystemPrompt = std::string(kBuiltinSystemPrompt);
  c.Providers = presets();
  return c;
}

namespace internal {

base::Status DecodeLayer(std::string_view text, const std::string& source, Config& cfg, LayerKind layer,
                         std::vector<PluginEntry>* plugins_out) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    // A parse error becomes a line-and-column message, and nothing is applied to cfg.
    return base::Fail(base::Sprintf("line %d, column %d: %s", e.source().begin.line, e.source().begin.column,
                                    std::string(e.description())));
  }
  // Decoding writes into cfg as it goes, so a later failure leaves the keys before it applied.
  Decoder d(layer);
  return d.config(root, cfg, plugins_out);
}

}  // namespace internal

namespace {

// The layers over the defaults: the user's config.toml, then, with the project, its penlark.toml
// and .mcp.json; the older JSON layout's servers last. Environment files are the caller's.
base::Result<Config> loadLayers(const std::string& root, bool with_project) {
  Config c = Default();

  // The user file comes before the project file so that project keys win. An empty user path adds
  // no layer.
  std::vector<std::pair<std::string, LayerKind>> files;
  if (std::string user = UserConfigPath(); !user.empty()) files.emplace_back(user, LayerKind::UserFile);
  if (with_project) files.emplace_back(internal::ProjectFilePath(root), LayerKind::ProjectFile);

  bool any_file = false;
  std::vector<PluginEntry> merged;
  for (const auto& [path, layer] : files) {
    auto text = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap);
    if (!text) {
      // A folder there is no file: the bash sandbox holds a missing project file so while a
      // command runs.
      if (text.error().Is(base::ErrNotExist) || base::fs::IsDir(path)) continue;
      return base::Fail(Errorf("config %s: %w", path, text.error()));
    }
    // Set for any file that was read, before it is decoded. A load that reads no file gets
    // codegraph disabled at the end.
    any_file = true;
    std::vector<PluginEntry> layer_plugins;
    if (auto st = internal::DecodeLayer(*text, path, c, layer, &layer_plugins); !st) {
      return base::Fail(Errorf("config %s: %w", path, st.error()));
    }
    // A project plugin whose name the user also has replaces the user's one in its position. New
    // names are appended in layer order.
    for (auto& p : layer_plugins) {
      auto it =
          std::find_if(merged.begin(), merged.end(), [&](const PluginEntry& m) { return m.Name == p.Name; });
      if (it != merged.end()) {
        *it = std::move(p);
      } else {
        merged.push_back(std::move(p));
      }
    }
  }
  // Replaces the list that DecodeLayer left from the last layer that had plugins with the merge of
  // all layers.
  c.Plugins = std::move(merged);

  std::set<std::string> taken;
  for (const auto& p : c.Plugins) taken.insert(p.Name);
  if (with_project) {
    // A failure reading .mcp.json fails the whole load. The legacy loader returns only entries, so
    // it cannot fail the load.
    PL_ASSIGN_OR_RETURN(auto mcp, internal::LoadMCPJSON(internal::JoinPath(root, ".mcp.json")));
    appendUntaken(c.Plugins, std::move(mcp), taken);
  }
  if (std::string home = internal::HomeDirOrEmpty(); !home.empty()) {
    appendUntaken(c.Plugins, internal::LoadLegacyMCP(internal::JoinPath(home, ".penlark/config.json")),
                  taken);
  }

  for (auto& e : c.Providers) {
    // An effort of "off", in any case and with surrounding blanks, is cleared so that it counts as
    // unset.
    if (internal::ToLower(internal::TrimSpace(e.Effort)) == "off") e.Effort.clear();
  }
  backfillDeepSeekPro(c);
  // With no configuration file at all, codegraph is off whatever its default.
  if (!any_file) c.Codegraph.Enabled = false;
  return c;
}

}  // namespace

std::vector<UserFileWarning> UserFileWarnings() {
  std::vector<UserFileWarning> out;
  if (const std::string creds = UserCredentialsPath(); !creds.empty()) {
    struct stat st {};
    // 0066 are the read and write bits for group and others. Example: mode 0640 reports "read";
    // mode 0620 has no such read bit and reports "changed".
    if (::stat(creds.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0066) != 0) {
      const auto mode = static_cast<unsigned>(st.st_mode & 07777);
      out.push_back({creds, base::Sprintf("can be %s by other users (mode %04o): chmod 600 it",
                                          (st.st_mode & 0044) != 0 ? "read" : "changed", mode)});
    }
  }
  if (const std::string user = UserConfigPath(); !user.empty()) {
    if (base::fs::IsDir(user)) {
      out.push_back({user, "is a folder, not a file: the built-in settings apply"});
    } else if (auto text = base::fs::ReadRegularFile(user, base::fs::kConfigFileCap)) {
      // Blank, or comments only. A file that does not parse is the load's error to report.
      bool none = false;
      try {
        // Blank lines and comments parse to an empty table. A parse error leaves none false, so
        // this check adds no warning for it.
        none = toml::parse(*text, user).empty();
      } catch (const toml::parse_error&) {
      }
      if (none) out.push_back({user, "holds no setting: the built-in settings apply"});
    }
  }
  return out;
}

base::Result<UnfilteredLoad> LoadUnfilteredWithTrust(std::string_view root_in, bool project_trusted) {
  std::string root = internal::NormalizeRoot(root_in);
  UnfilteredLoad out;
  // Environment files are read before the layers, and project_trusted is passed on to their
  // loader.
  out.EnvRestricted = internal::LoadEnvFiles(root, project_trusted);
  PL_ASSIGN_OR_RETURN(out.Tree, loadLayers(root, true));
  // A trusted project's own key variables are keys too: penlark reads them, no child gets them.
  if (project_trusted) base::env::AddSecretNames(internal::KeyVariablesOf(out.Tree));
  return out;
}

base::Result<Config> LoadUnfilteredForRoot(std::string_view root) {
  // Passes false, so the project's key variables are not added as secret names.
  PL_ASSIGN_OR_RETURN(auto loaded, LoadUnfilteredWithTrust(root, false));
  return std::move(loaded.Tree);
}

base::Result<Config> LoadUnfilteredWithoutEnv(std::string_view root) {
  // Reads no environment files, only the layers.
  return loadLayers(internal::NormalizeRoot(root), true);
}

// Reads only the user file and the home folder's legacy JSON: no project file and no .mcp.json.
base::Result<Config> LoadBelowProject() { return loadLayers(".", false); }

base::Result<Config> LoadUnfiltered() { return LoadUnfilteredForRoot("."); }

base::Result<Config> TryLoadForEdit(const std::string& path) {
  // An edit knows nothing of the project's trust: its .env may set key variables only, so an
  // edit never sets what a load that knew held back.
  internal::LoadEnvFiles(".", false);
  Config c = Default();
  auto text = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap);
  if (!text) {
    // A missing file means editing starts from the defaults.
    if (text.error().Is(base::ErrNotExist)) return c;
    return base::Fail(text.error());
  }
  // The layer follows the path, so provenance shows user or project. No plugin merging, backfill
  // or JSON servers apply: the result is this one file over the defaults.
  LayerKind layer = internal::IsUserConfigPath(path) ? LayerKind::UserFile : LayerKind::ProjectFile;
  if (auto st = internal::DecodeLayer(*text, path, c, layer, nullptr); !st) {
    return base::Fail(base::Errorf("%s: %w", path, st.error()));
  }
  return c;
}

Config LoadForEdit(const std::string& path) {
  auto c = TryLoadForEdit(path);
  if (c) return std::move(*c);
  // Any failure, a parse error included, is logged, and editing continues from the defaults.
  base::log::Warn("config: load for edit failed, using defaults", {{"path", path}, {"err", c.error()}});
  return Default();
}

}  // namespace penlark::config
