// Configuration: TOML text that loads renders to a file that loads; from the first rendered
// file on, load and render are each other's inverse (the same file, the same configuration).
#include "config/config.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/internal.h"
#include "fuzz/fuzz_support.h"

namespace {

using penlark::config::Config;
using penlark::config::LayerKind;
using penlark::config::PluginEntry;

// One file over the defaults, as loading does (the file's plugins are the list).
bool load(std::string_view text, Config& out) {
  out = penlark::config::Default();
  std::vector<PluginEntry> plugins;
  if (!penlark::config::internal::DecodeLayer(text, "fuzz.toml", out, LayerKind::UserFile, &plugins))
    return false;
  out.Plugins = std::move(plugins);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::config::RenderTOMLForScope;
  using penlark::fuzz::Check;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Config loaded;
  if (!load(text, loaded)) return 0;
  // Rendering writes effective values (an empty language as "auto", the proxy type's default,
  // the resolved themes), so the first rendered file is the configuration in its normal form:
  // from there, rendering and loading again changes nothing.
  std::string rendered = RenderTOMLForScope(&loaded, "full");
  Config first;
  Check(load(rendered, first), "the rendered file loads");
  std::string again = RenderTOMLForScope(&first, "full");
  Check(again == rendered, "the reloaded configuration renders to the same file");
  Config second;
  Check(load(again, second), "the file rendered again loads");
  Check(second == first, "the reloaded configuration equals the first");
  return 0;
}
