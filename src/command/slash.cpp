/*
 * Builds the slash_command tool over a fixed table of entries, each carrying its own render
 * function. The constructor normalizes the names and removes duplicates into an ordered map, and
 * caches the sorted names. Execute parses the JSON arguments and answers an empty or "list"
 * command with a listing. Otherwise it looks the name up exactly and wraps the entry's rendered
 * text. The description, the listing and the lookup error all use the same cached name list.
 */
#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "command/command.h"
#include "tool/args.h"

namespace penlark::command {

namespace {

constexpr std::string_view kDescription =
    "Invoke a project slash command (a reusable prompt template or skill) by name. Returns the command's expanded "
    "prompt text for you to act on in this turn — it does not run on its own. Call with an empty command (or "
    "\"list\") to see what's available. ";
constexpr std::string_view kNoCommands = "No slash commands are configured in this project.";
constexpr std::string_view kSchema =
    R"({"type":"object","properties":{"command":{"type":"string","description":"Slash command name (with or without )"
    R"(a leading slash). Empty or \"list\" returns the available commands."},"arguments":{"type":"string",)"
    R"("description":"Arguments passed to the command, as you'd type them after the name (space-separated)."}}})";

// Only one leading slash is removed after trimming: "//x" stays "/x", and "/" becomes empty.
std::string_view withoutSlash(std::string_view name) {
  name = base::strings::TrimSpace(name);
  if (name.starts_with("/")) name.remove_prefix(1);
  return name;
}

// The arguments text split at runs of white space; quotes group nothing.
std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && base::strings::IsAsciiSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !base::strings::IsAsciiSpace(text[i])) ++i;
    // Trailing blanks leave i equal to start, so no empty argument is added; text that is all
    // blanks gives none.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

class SlashCommandTool : public tool::Tool {
 public:
  explicit SlashCommandTool(const std::vector<SlashEntry>& entries) {
    for (const auto& e : entries) {
      std::string name(withoutSlash(e.Name));
      if (name.empty()) continue;
      SlashEntry stored = e;
      stored.Name = name;
      // A later entry with the same normalized name replaces the earlier one in full, description
      // and renderer included.
      entries_.insert_or_assign(std::move(name), std::move(stored));
    }
    for (const auto& [name, _] : entries_) names_.push_back(name);  // the map keeps byte order
  }

  std::string Description() const override {
    std::string out(kDescription);
    if (names_.empty()) return out + std::string(kNoCommands);
    out += "Available: " + joined() + ".";
    return out;
  }
  std::string Name() const override { return "slash_command"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::ExecResult Execute(const base::Context& /*ctx*/, std::string_view args) override {
    std::string command, arguments;
    auto obj = tool::args::Object(args);
    // command is read first, and arguments only if that succeeded. A parse failure or a wrong type
    // gives an "invalid args" error. As the tests show, an absent arguments key leaves arguments
    // empty.
    base::Status st = obj ? tool::args::String(*obj, "command", command) : base::Status(base::Fail(obj.error()));
    if (st) st = tool::args::String(*obj, "arguments", arguments);
    if (!st) return {{}, base::Errorf("invalid args: %w", st.error())};

    const std::string name(withoutSlash(command));
    // Empty, or "list" in any letter case, returns the listing, so a command named list can never
    // be expanded.
    if (name.empty() || base::strings::EqualFold(name, "list")) return {listing(), std::nullopt};
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      return {{}, base::Error(base::Sprintf("no slash command %q; available: %s", name, joined()))};
    }
    // An entry without a render function expands to empty text instead of failing.
    std::string text = it->second.Render ? it->second.Render(splitArgs(arguments)) : std::string();
    return {base::Sprintf("Expanded /%s — follow these instructions now:\n\n%s", name, text), std::nullopt};
  }

 private:
  std::string joined() const {
    std::string out;
    for (const auto& n : names_) {
      if (!out.empty()) out += ", ";
      out += n;
    }
    return out;
  }

  std::string listing() const {
    if (names_.empty()) return std::string(kNoCommands);
    std::string out = "Available slash commands:\n";
    for (const auto& n : names_) {
      const auto& e = entries_.at(n);
      out += "- /" + n;
      if (!e.ArgHint.empty()) out += " " + e.ArgHint;
      if (!e.Description.empty()) out += " — " + e.Description;
      out += "\n";
    }
    while (out.ends_with("\n")) out.pop_back();
    return out;
  }

  std::map<std::string, SlashEntry, std::less<>> entries_;
  std::vector<std::string> names_;
};

}  // namespace

std::shared_ptr<tool::Tool> NewSlashCommandTool(const std::vector<SlashEntry>& entries) {
  return std::make_shared<SlashCommandTool>(entries);
}

}  // namespace penlark::command
