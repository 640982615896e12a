/*
 * FlagSet stores each registered flag with an untyped pointer to its target and its default as
 * text. Parse walks the arguments left to right and writes each value through the target as soon
 * as it is read. A failure partway through therefore leaves earlier targets set. Errors and help
 * both go through fail, which records the message and writes it, followed by Usage, to the error
 * stream. Arguments not consumed become the positional list.
 */
#include "cli/flags.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/format.h"

namespace penlark::cli {

namespace {

// Only these spellings are accepted. Anything else, the empty string included, is nullopt and
// becomes a parse error.
std::optional<bool> parseSwitch(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

std::optional<int64_t> parseInteger(std::string_view v) {
  std::string_view digits = v;
  // A leading '+' is removed first, because from_chars accepts '-' but not '+'.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  // An empty value, as in "-max-steps=", is an error rather than zero.
  if (digits.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Rejects trailing characters, as in "10x", and values beyond int64_t, for which from_chars
  // reports result_out_of_range.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

void FlagSet::String(std::string* target, std::string_view name, std::string_view usage) {
  // The target's value at registration becomes the default shown by Usage.
  flags_.push_back({std::string(name), std::string(usage), Kind::Text, target, *target});
}

void FlagSet::Int(int64_t* target, std::string_view name, std::string_view usage) {
  // Zero is kept as an empty default, so Usage shows no "(default 0)".
  flags_.push_back(
      {std::string(name), std::string(usage), Kind::Integer, target, *target == 0 ? "" : std::to_string(*target)});
}

void FlagSet::Bool(bool* target, std::string_view name, std::string_view usage) {
  // False is kept as an empty default, so Usage shows no default for it.
  flags_.push_back({std::string(name), std::string(usage), Kind::Switch, target, *target ? "true" : ""});
}

// A linear search; with duplicate names, the first registration wins.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::fail(std::string msg, std::FILE* err) {
  error_ = std::move(msg);
  // Help passes an empty message, so only the flag list is written.
  if (!error_.empty()) std::fprintf(err, "%s\n", error_.c_str());
  const std::string usage = Usage();
  std::fwrite(usage.data(), 1, usage.size(), err);
  std::fflush(err);
  return false;
}

bool FlagSet::Parse(std::span<const std::string> args, std::FILE* err) {
  // Resets the results of any earlier Parse.
  rest_.clear();
  error_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or any argument not starting with '-' ends the flags and stays positional.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      // "--" is consumed and is not kept among the positional arguments.
      ++i;
      break;
    }
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    // After one or two dashes are removed, "---c" leaves "-c" and "-=x" leaves "=x". Both are bad
    // syntax.
    if (a.empty() || a[0] == '-' || a[0] == '=') return fail("bad flag syntax: " + args[i], err);
    std::string name(a), value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      // Help applies only when no flag is registered under that name.
      if (name == "h" || name == "help") return fail("", err);
      return fail("flag provided but not defined: -" + name, err);
    }
    if (f->Type == Kind::Switch) {
      // A switch never takes the next argument: "-c false" sets true and leaves "false" to be read
      // next.
      std::optional<bool> on = has_value ? parseSwitch(value) : std::optional<bool>(true);
      if (!on) return fail(base::Sprintf("invalid boolean value %q for -%s: parse error", value, name), err);
      *static_cast<bool*>(f->Target) = *on;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name, err);
      // The next argument is taken whole even if it looks like a flag: "-model --c" sets the model
      // to "--c".
      value = args[++i];
    }
    if (f->Type == Kind::Text) {
      *static_cast<std::string*>(f->Target) = value;
    } else if (auto n = parseInteger(value)) {
      *static_cast<int64_t*>(f->Target) = *n;
    } else {
      return fail(base::Sprintf("invalid value %q for flag -%s: parse error", value, name), err);
    }
  }
  // `i` is the first argument not consumed; this also holds when the loop ran out of arguments.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return true;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorts a copy of pointers, so registration order in flags_ (and find's first match) is
  // unchanged.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->Name;
    if (f->Type == Kind::Text) line += " string";
    if (f->Type == Kind::Integer) line += " int";
    // A one-letter switch keeps its description on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->Usage;
    if (!f->Default.empty()) {
      // A text default is quoted with %q; other defaults are shown bare.
      line += f->Type == Kind::Text ? base::Sprintf(" (default %q)", f->Default) : " (default " + f->Default + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace penlark::cli
