// The command line's flag sets: "-name" and "--name", "-name=value" and "-name value" for text
// and integer flags, switches without a value (or "-name=true"/"-name=false"). Parsing stops at
// "--" or at the first argument that is not a flag; what follows is left as the positional
// arguments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace penlark::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each registration adds one name; registering a second name on the same target makes an alias
  // (both set one value) with its own description. The target's current value is the default.
  void String(std::string* target, std::string_view name, std::string_view usage);
  void Int(int64_t* target, std::string_view name, std::string_view usage);
  void Bool(bool* target, std::string_view name, std::string_view usage);

  // Parses args into the targets. On a parse error, or "-h"/"--help", writes the error line (none
  // for help) and the flag list to err and returns false.
  bool Parse(std::span<const std::string> args, std::FILE* err = stderr);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // The error of the last failed Parse, empty after help.
  const std::string& Error() const { return error_; }
  // "Usage of <name>:" and the flags sorted by name, with their types, descriptions and defaults.
  std::string Usage() const;

 private:
  enum class Kind { Text, Integer, Switch };
  struct Flag {
    std::string Name;
    std::string Usage;
    Kind Type;
    void* Target;
    std::string Default;  // as text, empty for a zero value
  };
  const Flag* find(std::string_view name) const;
  bool fail(std::string msg, std::FILE* err);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace penlark::cli
