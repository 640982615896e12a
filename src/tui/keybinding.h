// Key bindings: the keys that trigger an action, the help text shown for it, and whether it is
// enabled.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tui/message.h"

namespace penlark::tui {

struct KeyHelp {
  std::string Key;   // how the keys are shown, e.g. "↑/k"
  std::string Desc;  // what the action does
};

class Binding {
 public:
  Binding() = default;
  explicit Binding(std::vector<std::string> keys, KeyHelp help = {})
      : keys_(std::move(keys)), help_(std::move(help)) {}

  // Key names as KeyMsg::String() gives them ("enter", "ctrl+j", "alt+enter", "a").
  const std::vector<std::string>& Keys() const { return keys_; }
  void SetKeys(std::vector<std::string> keys) { keys_ = std::move(keys); }
  const KeyHelp& Help() const { return help_; }
  void SetHelp(std::string key, std::string desc) { help_ = {std::move(key), std::move(desc)}; }

  // A binding is enabled when it has keys and was not disabled.
  bool Enabled() const { return enabled_ && !keys_.empty(); }
  void SetEnabled(bool v) { enabled_ = v; }
  // Removes the keys and the help text.
  void Unbind() {
    keys_.clear();
    help_ = {};
  }

  // Whether the key is one of an enabled binding's keys.
  bool Matches(const KeyMsg& key) const;

 private:
  std::vector<std::string> keys_;
  KeyHelp help_;
  bool enabled_ = true;
};

// Whether the key matches any of the bindings.
template <class... B>
bool Matches(const KeyMsg& key, const Binding& first, const B&... rest) {
  return first.Matches(key) || (rest.Matches(key) || ...);
}

}  // namespace penlark::tui
