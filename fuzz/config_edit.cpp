// The one-file configuration edit, through its public entry: a change that changes nothing leaves
// the file byte for byte, and a change of one key leaves every line that does not set that key as
// it was, in its order. A file that does not load is refused and stays as it is.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "config/config.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/io_support.h"

namespace {

namespace config = penlark::config;
namespace fs = penlark::base::fs;

// Whether the line sets key (its text before "=", blanks and quotes aside, is key in any letter
// case: the reader takes a key whose case differs when none matches exactly).
bool setsKey(std::string_view line, std::string_view key) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string name;
  for (char c : line.substr(0, eq)) {
    if (c != ' ' && c != '\t' && c != '"' && c != '\'') name += c;
  }
  return penlark::base::strings::EqualFold(name, key);
}

struct Change {
  const char* Key;
  std::function<penlark::base::Status(config::Config&)> Apply;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  auto in = penlark::fuzz::TakeSeed(data, size);
  const std::string path = penlark::fuzz::ScratchDir() + "/penlark.toml";
  const std::string original(in.Text);
  if (!fs::WriteFile(path, original)) return 0;

  auto noop = config::EditFile(path, [](config::Config&) { return penlark::base::Ok(); });
  auto now = fs::ReadFile(path);
  Check(now.has_value() && *now == original, noop ? "a change of nothing leaves every byte"
                                                  : "a file an edit refuses stays as it is");
  if (!noop) return 0;

  const std::vector<Change> changes = {
      {"default_model", [](config::Config& c) { c.DefaultModel = "fuzz-model"; return penlark::base::Ok(); }},
      {"auto_plan", [](config::Config& c) { return c.SetAutoPlan(c.Agent.AutoPlan == "on" ? "off" : "on"); }},
      {"language", [](config::Config& c) { c.Language = c.Language == "en" ? "zh" : "en"; return penlark::base::Ok(); }},
  };
  const Change& change = changes[in.Seed % changes.size()];
  if (!config::EditFile(path, change.Apply)) return 0;
  auto after = fs::ReadFile(path);
  Check(after.has_value(), "the edited file reads");
  const std::vector<std::string_view> new_lines = penlark::fuzz::SplitLines(*after);
  size_t at = 0;
  for (std::string_view line : penlark::fuzz::SplitLines(original)) {
    if (setsKey(line, change.Key)) continue;
    while (at < new_lines.size() && new_lines[at] != line) ++at;
    Check(at < new_lines.size(), "a line the change does not set stays, in its order");
    ++at;
  }
  return 0;
}
