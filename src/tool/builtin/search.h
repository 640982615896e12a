// The read-only search tools: grep (a native engine or a ripgrep child), ls and glob.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/tool.h"

namespace penlark::tool::builtin {

// The most matching lines one grep call returns, and the most paths one glob call returns.
inline constexpr int kGrepMaxMatches = 200;
inline constexpr int kGlobMaxResults = 1000;

// grep bound to a working directory and an engine: rg is the ripgrep executable, empty for the
// native engine. Each of these passes over the places of secrets below where it starts
// (SecretFence), secret_paths the places the user adds.
std::shared_ptr<Tool> NewGrep(std::string work_dir, std::string rg,
                              std::vector<std::string> secret_paths = {});
std::shared_ptr<Tool> NewListDir(std::string work_dir, std::vector<std::string> secret_paths = {});
std::shared_ptr<Tool> NewGlob(std::string work_dir, std::vector<std::string> secret_paths = {});

// The ripgrep executable grep should run, or "" for the native engine, from the [tools.search]
// keys engine and rg_path. warn, when set, gets the warning line of an engine "rg" without
// ripgrep.
std::string ResolveSearch(std::string_view engine, const std::string& rg_path,
                          const std::function<void(std::string_view)>& warn = {});

}  // namespace penlark::tool::builtin
