/*
 * A binding matches only while enabled, when a bound name equals the key's String().
 */
#include "tui/keybinding.h"

#include <algorithm>

namespace penlark::tui {

bool Binding::Matches(const KeyMsg& key) const {
  if (!Enabled()) return false;
  const std::string name = key.String();
  return std::find(keys_.begin(), keys_.end(), name) != keys_.end();
}

}  // namespace penlark::tui
