// Reads command lines separated by NUL bytes on standard input and prints, one line each and in
// the same order, "1" when the shell classifier finds the line read-only and "0" otherwise. The
// behavioural check (gatecheck.py) runs only the lines this program allows. Each line is read as
// the gate reads it: run in the current directory, with "~" and $HOME the home folder, and the
// paths it names looked up on the file system.

#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/path.h"
#include "permission/shell_parse.h"
#include "permission/shell_rules.h"
#include "permission/shell_words.h"

namespace internal = penlark::permission::internal;

int main() {
  internal::ShellPlace place;
  place.WorkDir = penlark::base::path::Clean(std::filesystem::current_path().string());
  place.Home = penlark::base::env::Getenv("HOME");
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string_view rest = input;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view line = internal::TrimSpace(rest.substr(0, end));
    const bool read_only =
        !line.empty() && internal::IsReadOnlyLine(internal::ParseLine(line, place.Home), place);
    std::cout << (read_only ? "1\n" : "0\n");
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::cout.good() ? 0 : 1;
}
