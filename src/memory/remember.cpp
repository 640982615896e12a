/*
 * Builds the remember and forget tools over a fact Store. Each Execute decodes the JSON arguments
 * into string fields with decodeStrings, checks the required ones, then calls Store::Save or
 * Store::Delete. Only after that succeeds, and only when the call's context carries a memory
 * queue, it queues a one-line note so the running model learns of the change; the returned text
 * tells the model what was done. Every failure comes back as the ExecResult's error with empty
 * output.
 */
#include "memory/remember.h"

#include <map>
#include <optional>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "memory/queue.h"
#include "memory/text.h"

namespace penlark::memory {

namespace {

namespace json = base::json;

constexpr std::string_view kRememberDescription =
    "Save a durable fact to project memory so it survives across sessions. Use for things worth remembering "
    "long-term: who the user is and their preferences (type \"user\"); guidance on how to work, including the why "
    "(type \"feedback\"); ongoing goals or constraints not derivable from the code (type \"project\"); or pointers "
    "to external resources (type \"reference\"). For feedback/project, structure the body with a \"**Why:**\" line "
    "and a \"**How to apply:**\" line so the fact is actionable later; link related memories inline with "
    "[[their-name]]. Do NOT save what the repo already records (code structure, git history) or facts that only "
    "matter to the current conversation; if asked to remember one of those, save instead the non-obvious point "
    "behind it. Before saving, check the loaded memory index for an entry that already covers this — reuse that "
    "name to update it rather than create a near-duplicate, and use `forget` to drop one that is now wrong. The "
    "saved index loads into context at the start of each session.";

constexpr std::string_view kForgetDescription =
    "Delete a saved memory by name when it is wrong, stale, or superseded, so it stops loading into future "
    "sessions. Use the slug from the memory index — the \"<name>\" in \"[label](<name>.md)\". Prefer updating a "
    "memory with `remember` (reuse its name) over forget-then-recreate; reach for forget only when the fact should "
    "no longer exist at all.";

// A JSON Schema property of type string with the given description.
json::Value stringProp(std::string_view description) {
  json::Value p = json::Value::object();
  p["type"] = "string";
  p["description"] = description;
  return p;
}

// The string fields of a call's arguments; a missing or null field is empty. Anything but an
// object (or null), or a field that is not a string, is an error.
base::Result<std::map<std::string, std::string>> decodeStrings(std::string_view args,
                                                               std::initializer_list<std::string_view> keys) {
  // Malformed JSON returns the parse error, which callers wrap with invalidArgs.
  PL_ASSIGN_OR_RETURN(json::Value v, json::Parse(args));
  std::map<std::string, std::string> out;
  // Arguments of literal null decode to no fields, so callers see every field as empty.
  if (v.is_null()) return out;
  if (!v.is_object()) return base::Fail(base::Sprintf("cannot decode %s into an object", v.type_name()));
  for (auto key : keys) {
    auto it = v.find(std::string(key));
    // A null field counts as absent, so the model may pass null for an optional field; keys not
    // listed are never looked at.
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(base::Sprintf("field %q must be a string", key));
    out[std::string(key)] = it->get<std::string>();
  }
  return out;
}

// %w keeps the decoding error as the cause of the returned error.
base::Error invalidArgs(const base::Error& err) { return base::Errorf("invalid arguments: %w", err); }

// Holds its own Store; with an empty Dir every Save fails and the error reaches the model.
class RememberTool : public tool::Tool {
 public:
  explicit RememberTool(Store store) : store_(std::move(store)) {}

  std::string Description() const override { return std::string(kRememberDescription); }
  std::string Name() const override { return "remember"; }
  bool ReadOnly() const override { return false; }

  // Only description and body are required; name and title have fallbacks in Execute, and type is
  // limited to the four kinds NormalizeType accepts.
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["name"] = stringProp(
        "Short kebab-case slug identifying the fact, e.g. \"prefers-tabs\". Reusing a name overwrites that memory — "
        "do that to update an existing fact. Omit to derive one from the description.");
    props["title"] = stringProp(
        "Short human-readable label shown in the memory index, e.g. \"Prefers tabs\". "
        "Omit to derive one from the name.");
    props["description"] = stringProp(
        "One-line hook shown in the index — the phrase a future session reads to decide whether to open this "
        "memory. Make it specific.");
    json::Value type = stringProp("Category of the fact.");
    type["enum"] = json::Value::array({"user", "feedback", "project", "reference"});
    props["type"] = type;
    props["body"] = stringProp(
        "The fact itself (Markdown). For feedback/project, include a \"**Why:**\" line and a \"**How to apply:**\" "
        "line; link related memories with [[their-name]].");
    json::Value s = json::Value::object();
    s["type"] = "object";
    s["properties"] = props;
    s["required"] = json::Value::array({"description", "body"});
    return json::Marshal(s);
  }

  tool::ExecResult Execute(const base::Context& ctx, std::string_view args) override {
    // Fields left out are absent from the map; operator[] below reads them as empty strings.
    auto fields = decodeStrings(args, {"name", "title", "description", "type", "body"});
    if (!fields) return {{}, invalidArgs(fields.error())};
    auto& f = *fields;
    // Checked here because decoding does not enforce the schema's required list.
    if (f["description"].empty() || f["body"].empty()) return {{}, base::Error("description and body are required")};
    // An unknown or empty type becomes "project".
    Memory m{f["name"], f["title"], f["description"], NormalizeType(f["type"]), f["body"]};
    // Without a name the title, else the description, is used; Save turns it into a slug, so the
    // description "Prefers tabs in Go" is stored as "prefers-tabs-in-go".
    if (m.Name.empty()) m.Name = !m.Title.empty() ? m.Title : m.Description;

    // Must be checked before Save, which always leaves the file in place. FactPath is empty when
    // the store has no Dir or the name has no letters or digits, and then replaced stays false.
    const std::string existing = store_.FactPath(m.Name);
    const bool replaced = !existing.empty() && base::fs::Exists(existing);
    auto path = store_.Save(m);
    if (!path) return {{}, path.error()};

    if (auto q = QueueFromContext(ctx)) {
      // Slug gives the name actually stored, and the collapsed description keeps the note on one
      // line.
      q->QueueMemory("Saved memory \"" + Slug(m.Name) + "\": " + CollapseSpace(m.Description));
    }
    // A separate message, so the model knows an earlier fact under that name was overwritten.
    if (replaced) {
      return {base::Sprintf(
                  "Saved memory to %s, replacing the earlier fact of that name (it applies now and loads "
                  "automatically in future sessions).",
                  *path),
              std::nullopt};
    }
    return {base::Sprintf("Saved memory to %s (it applies now and loads automatically in future sessions).", *path),
            std::nullopt};
  }

 private:
  Store store_;
};

// Holds its own Store, like RememberTool.
class ForgetTool : public tool::Tool {
 public:
  explicit ForgetTool(Store store) : store_(std::move(store)) {}

  std::string Description() const override { return std::string(kForgetDescription); }
  std::string Name() const override { return "forget"; }
  bool ReadOnly() const override { return false; }

  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["name"] = stringProp(
        "Slug of the memory to delete, as shown in the index (the \"<name>\" in \"[label](<name>.md)\").");
    json::Value s = json::Value::object();
    s["type"] = "object";
    s["properties"] = props;
    s["required"] = json::Value::array({"name"});
    return json::Marshal(s);
  }

  tool::ExecResult Execute(const base::Context& ctx, std::string_view args) override {
    auto fields = decodeStrings(args, {"name"});
    if (!fields) return {{}, invalidArgs(fields.error())};
    const std::string name = (*fields)["name"];
    // A name missing, null or empty is refused before the store is touched.
    if (name.empty()) return {{}, base::Error("name is required")};
    // Delete does not fail when the fact file is already gone, so forgetting an unknown name still
    // succeeds and still drops any index line for it.
    if (auto st = store_.Delete(name); !st) return {{}, st.error()};
    if (auto q = QueueFromContext(ctx)) {
      // The index in the system prompt keeps the deleted line, so the note tells the model to
      // ignore it.
      q->QueueMemory("Deleted memory \"" + Slug(name) +
                     "\" — disregard its line still shown in the saved-memories index until next session.");
    }
    return {base::Sprintf("Forgot memory %q (it no longer applies and will not load in future sessions).", name),
            std::nullopt};
  }

 private:
  Store store_;
};

}  // namespace

// Each factory moves the given Store into a new tool and returns it as a shared pointer.
std::shared_ptr<tool::Tool> NewRememberTool(Store store) { return std::make_shared<RememberTool>(std::move(store)); }
std::shared_ptr<tool::Tool> NewForgetTool(Store store) { return std::make_shared<ForgetTool>(std::move(store)); }

}  // namespace penlark::memory
