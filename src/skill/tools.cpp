/*
 * Builds the tools through which the model invokes and writes skills; each tool holds a shared
 * const Store and looks skills up in it when called. run_skill cleans the requested name and finds
 * the skill. Subagent skills go to the SubagentRunner with the trimmed arguments. Inline skills
 * come back as their rendered text inside a skill-pin tag. The four dedicated subagent tools come
 * from the kSubagentTools table and re-read their fixed skill on every call. install_skill
 * normalises its arguments, renders a front-matter file, has the store create it, then reports
 * through the optional hook and a sorted-key JSON result.
 */
#include "skill/tools.h"

#include <re2/re2.h>

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tool/args.h"

namespace penlark::skill {

namespace {

namespace json = base::json;

// Descriptions and schemas are handed to the model verbatim; the schema strings are hand-written
// JSON, so an edit must keep them valid JSON.
constexpr std::string_view kRunSkillDescription =
    "Invoke a playbook from the Skills index pinned in the system prompt. For the built-in subagent skills (explore "
    "/ research / review / security_review), prefer the dedicated top-level tools of the same name — they're easier "
    "to pick and do the same thing. Pass `name` as the BARE identifier (e.g. 'explore'), NOT the `[🧬 subagent]` "
    "tag that follows it in the index. `[🧬 subagent]` skills spawn an isolated subagent — only the final distilled "
    "answer returns; supply `arguments` describing the concrete task since the subagent has no other context. "
    "Untagged skills are inlined: the body becomes a tool result you read and follow.";

// Only name is required: an absent arguments reads as empty through stringArgs, and Execute
// decides per skill whether empty is acceptable.
constexpr std::string_view kRunSkillSchema =
    "{\n\"type\":\"object\",\n\"properties\":{\n  \"name\":{\"type\":\"string\",\"description\":\"Skill identifier as "
    "it appears in the pinned Skills index (e.g. 'explore', 'review'). Case-sensitive. Just the identifier, not the "
    "[🧬 subagent] tag.\"},\n  \"arguments\":{\"type\":\"string\",\"description\":\"Free-form arguments. For inline "
    "skills: appended as an 'Arguments:' line; the skill's own instructions decide how to use them. For subagent "
    "skills: REQUIRED — becomes the entire task the subagent receives.\"}\n},\n\"required\":[\"name\"]\n}";

constexpr std::string_view kInstallDescription =
    "Author and save a new skill — a reusable playbook future turns invoke via run_skill (or /<name>). Runnable "
    "immediately this turn; appears in the pinned Skills index on the next launch. ";
// Description() appends exactly one of these two texts, chosen by the same HasProjectScope test
// that picks the default scope in Execute.
constexpr std::string_view kInstallProjectScopes =
    "'project' (default) writes to <repo>/.penlark/skills/ (this workspace only); 'global' writes to "
    "~/.penlark/skills/ (every project).";
constexpr std::string_view kInstallGlobalOnly =
    "'global' (only option — no project workspace) writes to ~/.penlark/skills/.";

// The enums are not enforced by Execute: an unrecognised scope keeps the default, and any runAs
// other than "subagent" means inline.
constexpr std::string_view kInstallSchema =
    "{\n\"type\":\"object\",\n\"properties\":{\n"
    "  \"name\":{\"type\":\"string\",\"description\":\"Identifier — letters/digits/_/-/., 1-64 chars, starts "
    "alphanumeric. Becomes the filename.\"},\n"
    "  \"description\":{\"type\":\"string\",\"description\":\"≤120-char one-liner shown in the pinned Skills index — "
    "future agents read it to decide whether to invoke.\"},\n"
    "  \"body\":{\"type\":\"string\",\"description\":\"Markdown playbook. For subagent skills, write the subagent's "
    "persona/rules — it gets no context besides 'arguments' at runtime.\"},\n"
    "  \"scope\":{\"type\":\"string\",\"enum\":[\"project\",\"global\"],\"description\":\"Where to write. Defaults to "
    "project when a workspace exists, else global.\"},\n"
    "  \"runAs\":{\"type\":\"string\",\"enum\":[\"inline\",\"subagent\"],\"description\":\"inline (default) folds the "
    "body into the parent turn; subagent spawns an isolated child loop returning only its final answer (use for "
    "context-heavy work).\"},\n"
    "  \"model\":{\"type\":\"string\",\"description\":\"Optional model override for runAs=subagent (a configured "
    "provider/model name). Ignored otherwise.\"},\n"
    "  \"allowedTools\":{\"type\":\"array\",\"items\":{\"type\":\"string\"},\"description\":\"Optional tool allowlist "
    "for runAs=subagent (e.g. ['read_file','grep']).\"}\n"
    "},\n\"required\":[\"name\",\"description\",\"body\"]\n}";

// ToolName is the name the model calls, while SkillName is the store key passed to Read. The two
// differ for security_review and security-review. TaskDesc becomes the description of the schema's
// single task property.
struct SubagentToolSpec {
  std::string_view ToolName;
  std::string_view SkillName;
  std::string_view Description;
  std::string_view TaskDesc;
};

// Table order is the order BuiltinSubagentTools returns its tools in.
constexpr SubagentToolSpec kSubagentTools[] = {
    {"explore", "explore",
     "Run a focused read-only codebase investigation in an isolated subagent. Use for broad survey questions across "
     "many files — 'find all places that X', 'how does Y work across the project', 'audit Z'. Returns one distilled "
     "answer with file:line citations. Its reads + reasoning never enter your context, unlike chained read_file.",
     "Concrete investigation question. The subagent has none of your context — write a self-contained prompt naming "
     "the symbol / pattern / behavior to survey."},
    {"research", "research",
     "Combine web_fetch + code reading in an isolated subagent. Use when the answer needs both an external reference "
     "and local verification — 'is X supported by lib Y', 'compare our impl against the standard'. Returns one synthesis "
     "citing code (file:line) and web (URL).",
     "Concrete research question. The subagent has none of your context — name the external thing to look up and "
     "the local code to compare against."},
    {"review", "review",
     "Review the pending changes (current branch diff) in an isolated subagent — flags correctness / security / "
     "missing-tests / hidden behavior per file:line. Read-only; you decide what to act on. Use before suggesting a "
     "PR-shaped change or after finishing a multi-step edit.",
     "What to focus the review on (e.g. 'focus on the auth changes' or 'general'). "
     "The subagent reads the diff itself."},
    {"security_review", "security-review",
     "Security-focused review of the current branch diff in an isolated subagent — injection / authz / secrets / "
     "deserialization / path-traversal / crypto, severity-tagged. Read-only. Use when shipping changes that touch "
     "auth, input parsing, file IO, or external requests.",
     "Optional scope hint (e.g. 'focus on token handling in internal/auth/') or 'full' for everything in the diff."},
};

// Matches one bracketed run with no ']' inside, such as "[🧬 subagent]"; the function-local static
// compiles it once, on first use.
const RE2& bracketPattern() {
  static const RE2 kPattern(R"(\[[^\]]*\])");
  return kPattern;
}

// The white-space separated fields of s (Unicode white space).
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    auto d = base::utf8::Decode(s.substr(i));
    // An undecodable byte counts as non-space, so it stays inside a field instead of splitting
    // one.
    const bool space = d.Ok && base::strings::IsUnicodeSpace(d.Rune);
    // start stays npos across a run of spaces, so consecutive spaces never yield an empty field,
    // and every field holds at least one byte.
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.Width;
  }
  // A field running to the end of s has no following space to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// ASCII only, so a field starting with a multi-byte rune such as an emoji fails this test.
bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The bare identifier of a name the model may have copied with its index tag around it.
std::string cleanSkillName(std::string_view raw) {
  std::string s(base::strings::TrimSpace(raw));
  // Brackets become a space rather than vanishing, so "a[x]b" splits into "a" and "b" instead of
  // joining into "ab".
  RE2::GlobalReplace(&s, bracketPattern(), " ");
  // Takes the first field starting with an ASCII letter or digit. "explore [🧬 subagent]" gives
  // "explore". "🧬 explore" skips the emoji field and gives "explore". "[🧬 subagent]" leaves no
  // field, so the result is empty.
  for (auto f : fields(base::strings::TrimSpace(s))) {
    if (isAsciiAlnum(f.front())) return std::string(f);
  }
  return "";
}

// Every run of white space (line breaks included) as one space, trimmed: a value written into a
// one-line header field can never start a key of its own.
std::string collapseSpaces(std::string_view s) {
  // Example: "Draft\n  chapters" becomes "Draft chapters"; all-space input gives an empty string.
  std::string out;
  for (auto f : fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// Names are joined in the order Store::List gives them; an empty store yields the placeholder text
// instead of an empty list.
std::string availableNames(const Store& store) {
  std::string out;
  for (const auto& s : store.List()) {
    if (!out.empty()) out += ", ";
    out += s.Name;
  }
  return out.empty() ? "(none — no skills defined)" : out;
}

std::string renderInline(const Skill& s, std::string_view args) {
  std::string out = "<skill-pin name=";
  // The name is written as a JSON-quoted string, so notes becomes name="notes".
  json::AppendQuoted(out, s.Name, false);
  out += ">\n";
  out += Render(s, args);
  out += "\n</skill-pin>";
  return out;
}

// Writes the front-matter header, then the body. model and allowed-tools are written only for
// subagent skills, so an inline skill drops them even when given. name and description are written
// as passed; Execute has already trimmed the name and collapsed the description.
std::string renderSkillFile(std::string_view name, std::string_view description, std::string_view body,
                            RunAs run_as, std::string_view model, const std::vector<std::string>& allowed) {
  std::string out = "---\nname: ";
  out += name;
  out += "\ndescription: ";
  out += description;
  out += "\n";
  if (run_as == RunAs::Subagent) {
    out += "runAs: subagent\n";
    if (!model.empty()) {
      out += "model: ";
      out += model;
      out += "\n";
    }
    std::string tools;
    // Each tool name is collapsed to one line and blanks are skipped. For example, [" read_file ",
    // "", "grep\nagent: x"] becomes "read_file, grep agent: x".
    for (const auto& t : allowed) {
      std::string item = collapseSpaces(t);
      if (item.empty()) continue;
      if (!tools.empty()) tools += ", ";
      tools += item;
    }
    if (!tools.empty()) {
      out += "allowed-tools: ";
      out += tools;
      out += "\n";
    }
  }
  out += "---\n\n";
  // Trailing spaces, tabs, CR and LF are cut and exactly one newline is appended, so "Write.\n\n
  // \n" is stored as "Write.\n"; leading white space is kept.
  size_t end = body.size();
  while (end > 0 && (body[end - 1] == ' ' || body[end - 1] == '\t' || body[end - 1] == '\r' || body[end - 1] == '\n'))
    --end;
  out += body.substr(0, end);
  out += "\n";
  return out;
}

tool::ExecResult fail(std::string message) { return {{}, base::Error(std::move(message))}; }
// The "invalid args: " prefix wraps the parser error, e.g. "invalid args: cannot read number
// \"name\" as a string".
tool::ExecResult invalidArgs(const base::Error& err) { return {{}, base::Errorf("invalid args: %w", err)}; }

// The string fields of a call's arguments; absent ones are empty.
base::Result<std::vector<std::string>> stringArgs(std::string_view args, std::initializer_list<std::string_view> keys) {
  PL_ASSIGN_OR_RETURN(auto obj, tool::args::Object(args));
  std::vector<std::string> out;
  for (auto key : keys) {
    std::string v;
    PL_RETURN_IF_ERROR(tool::args::String(obj, key, v));
    out.push_back(std::move(v));
  }
  return out;
}

class RunSkillTool : public tool::Tool {
 public:
  RunSkillTool(std::shared_ptr<const Store> store, SubagentRunner runner)
      : store_(std::move(store)), runner_(std::move(runner)) {}

  std::string Description() const override { return std::string(kRunSkillDescription); }
  std::string Name() const override { return "run_skill"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kRunSkillSchema); }

  tool::ExecResult Execute(const base::Context& ctx, std::string_view args) override {
    auto a = stringArgs(args, {"name", "arguments"});
    if (!a) return invalidArgs(a.error());
    const std::string& given = (*a)[0];
    // A name that is only a tag cleans to empty; the error quotes the raw value so the model sees
    // what it sent.
    const std::string name = cleanSkillName(given);
    if (name.empty()) {
      return fail(base::Sprintf("run_skill requires a 'name' argument (got %q, which is just a marker/tag)", given));
    }
    // Lookup uses the cleaned name, and the unknown-name error lists every name the store has.
    auto s = store_->Read(name);
    if (!s) return fail(base::Sprintf("unknown skill %q — available: %s", name, availableNames(*store_)));
    // Trimmed for both paths; an inline skill accepts an empty task, and Render then omits the
    // Arguments line.
    const std::string task(base::strings::TrimSpace((*a)[1]));
    if (s->RunAs == RunAs::Subagent) {
      // A missing runner is reported before an empty task, so this message wins when both apply.
      if (!runner_) {
        return fail(base::Sprintf(
            "run_skill: skill %q is runAs=subagent but no subagent runner is configured in this session", name));
      }
      if (task.empty()) {
        return fail(base::Sprintf(
            "run_skill: skill %q is a subagent and requires 'arguments' — the subagent has no other context, so "
            "describe the concrete task",
            name));
      }
      auto answer = runner_(ctx, *s, task);
      // Runner errors pass through without a prefix, e.g. "sub-agent: model unavailable".
      if (!answer) return {{}, answer.error()};
      return {std::move(*answer), std::nullopt};
    }
    return {renderInline(*s, task), std::nullopt};
  }

 private:
  std::shared_ptr<const Store> store_;
  SubagentRunner runner_;
};

// Execute checks in this order: non-empty task, skill present, skill still a subagent, runner
// configured. The store is re-read on each call, so a skill removed or made inline after the tool
// was built is refused rather than run.
class SubagentSkillTool : public tool::Tool {
 public:
  SubagentSkillTool(const SubagentToolSpec& spec, std::shared_ptr<const Store> store, SubagentRunner runner)
      : spec_(spec), store_(std::move(store)), runner_(std::move(runner)) {}

  std::string Description() const override { return std::string(spec_.Description); }
  std::string Name() const override { return std::string(spec_.ToolName); }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override {
    std::string out = R"({"type":"object","properties":{"task":{"type":"string","description":)";
    // TaskDesc is JSON-quoted into the schema, so its quotes and apostrophes cannot break the
    // object.
    json::AppendQuoted(out, spec_.TaskDesc, false);
    out += R"(}},"required":["task"]})";
    return out;
  }

  tool::ExecResult Execute(const base::Context& ctx, std::string_view args) override {
    auto a = stringArgs(args, {"task"});
    if (!a) return invalidArgs(a.error());
    const std::string task(base::strings::TrimSpace((*a)[0]));
    if (task.empty()) {
      return fail(base::Sprintf("%s requires a non-empty 'task' argument — describe the concrete question",
                                spec_.ToolName));
    }
    auto s = store_->Read(spec_.SkillName);
    if (!s) return fail(base::Sprintf("%s: built-in skill %q is not registered", spec_.ToolName, spec_.SkillName));
    // BuiltinSubagentTools checks only that the skill exists, so a same-named inline skill still
    // gets this tool; the refusal happens here.
    if (s->RunAs != RunAs::Subagent) {
      return fail(base::Sprintf("%s: skill %q is overridden as inline; invoke it via run_skill instead",
                                spec_.ToolName, spec_.SkillName));
    }
    if (!runner_) return fail(base::Sprintf("%s: no subagent runner is configured in this session", spec_.ToolName));
    auto answer = runner_(ctx, *s, task);
    if (!answer) return {{}, answer.error()};
    return {std::move(*answer), std::nullopt};
  }

 private:
  SubagentToolSpec spec_;
  std::shared_ptr<const Store> store_;
  SubagentRunner runner_;
};

class InstallSkillTool : public tool::Tool {
 public:
  InstallSkillTool(std::shared_ptr<const Store> store, InstalledHook installed)
      : store_(std::move(store)), installed_(std::move(installed)) {}

  std::string Description() const override {
    std::string out(kInstallDescription);
    out += store_->HasProjectScope() ? kInstallProjectScopes : kInstallGlobalOnly;
    return out;
  }
  std::string Name() const override { return "install_skill"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kInstallSchema); }

  tool::ExecResult Execute(const base::Context& /*ctx*/, std::string_view args) override {
    // The JSON object is parsed once and each key is read from it. A missing string key leaves its
    // value empty. A wrongly typed key ends the call as invalid args.
    auto obj = tool::args::Object(args);
    if (!obj) return invalidArgs(obj.error());
    std::string name, description, body, scope_arg, run_as_arg, model;
    std::vector<std::string> allowed;
    for (auto [key, out] : {std::pair<std::string_view, std::string*>{"name", &name},
                            {"description", &description},
                            {"body", &body},
                            {"scope", &scope_arg},
                            {"runAs", &run_as_arg},
                            {"model", &model}}) {
      if (auto st = tool::args::String(*obj, key, *out); !st) return invalidArgs(st.error());
    }
    // allowedTools must be a list of strings; a plain string is rejected rather than wrapped.
    if (auto st = tool::args::StringList(*obj, "allowedTools", allowed); !st) return invalidArgs(st.error());

    name = std::string(base::strings::TrimSpace(name));
    // The description is collapsed to one line so that a line break in it cannot start a new
    // header key.
    description = collapseSpaces(description);
    if (name.empty()) return fail("install_skill requires a non-empty 'name'");
    if (description.empty()) {
      return fail("install_skill requires a non-empty 'description' — it is what appears in the Skills index");
    }
    // Blankness of the body is tested on the trimmed text, but the file gets the untrimmed body,
    // with only trailing white space cut in renderSkillFile.
    if (base::strings::TrimSpace(body).empty()) {
      return fail("install_skill requires a non-empty 'body' — the playbook the skill executes");
    }
    const auto scope_trimmed = base::strings::TrimSpace(scope_arg);
    // The default is project when a workspace exists, else global. Only the exact trimmed words
    // "global" and "project" override it, so "Global" keeps the default. An explicit "project"
    // with no workspace is refused below rather than silently changed.
    Scope scope = store_->HasProjectScope() ? Scope::Project : Scope::Global;
    if (scope_trimmed == "global") scope = Scope::Global;
    if (scope_trimmed == "project") scope = Scope::Project;
    if (scope == Scope::Project && !store_->HasProjectScope()) {
      return fail("install_skill: scope='project' requires a workspace — use scope='global'");
    }
    const RunAs run_as = base::strings::TrimSpace(run_as_arg) == "subagent" ? RunAs::Subagent : RunAs::Inline;
    // The model goes on a header line of its own: a line break in it must not start a new key.
    model = collapseSpaces(model);

    // On failure, such as an existing skill of that name, the error is returned as is and the hook
    // is not called.
    auto path = store_->CreateWithContent(name, scope,
                                          renderSkillFile(name, description, body, run_as, model, allowed));
    if (!path) return {{}, path.error()};
    if (installed_) installed_(name, *path, scope);

    // SortKeys gives the fixed order name, note, ok, path, runAs, scope; "{name}" in the note is
    // literal text, not substituted.
    json::Value result = json::Value::object();
    result["name"] = name;
    result["note"] = "Callable now via run_skill({name}) or /" + name +
                     ". Appears in the pinned Skills index on the next launch.";
    result["ok"] = true;
    result["path"] = *path;
    result["runAs"] = std::string(RunAsName(run_as));
    result["scope"] = std::string(ScopeName(scope));
    return {json::Marshal(result, {.SortKeys = true}), std::nullopt};
  }

 private:
  std::shared_ptr<const Store> store_;
  InstalledHook installed_;
};

}  // namespace

std::string Render(const Skill& s, std::string_view args) {
  std::string out = "# Skill: " + s.Name;
  // The "> description" line appears only when the description is non-empty. For example, notes
  // gives "# Skill: notes\n> Note style\n(scope: project · <path>)\n\nWrite notes.".
  if (!s.Description.empty()) out += "\n> " + s.Description;
  out += "\n(scope: ";
  out += ScopeName(s.Scope);
  out += " · ";
  out += s.Path;
  out += ")\n\n";
  out += s.Body;
  if (!args.empty()) {
    out += "\n\nArguments: ";
    out += args;
  }
  return out;
}

// runner may be empty; the tool then refuses subagent skills at call time.
std::shared_ptr<tool::Tool> NewRunSkillTool(std::shared_ptr<const Store> store, SubagentRunner runner) {
  return std::make_shared<RunSkillTool>(std::move(store), std::move(runner));
}

std::vector<std::shared_ptr<tool::Tool>> BuiltinSubagentTools(const std::shared_ptr<const Store>& store,
                                                              const SubagentRunner& runner) {
  std::vector<std::shared_ptr<tool::Tool>> out;
  for (const auto& spec : kSubagentTools) {
    // Existence is checked once here; each tool receives its own copy of the store pointer and
    // runner.
    if (store->Read(spec.SkillName)) out.push_back(std::make_shared<SubagentSkillTool>(spec, store, runner));
  }
  return out;
}

std::shared_ptr<tool::Tool> NewInstallSkillTool(std::shared_ptr<const Store> store, InstalledHook installed) {
  return std::make_shared<InstallSkillTool>(std::move(store), std::move(installed));
}

}  // namespace penlark::skill
