// Reads command lines separated by NUL bytes on standard input and prints, one line each and in
// the same order, "1" when the shell classifier finds the line read-only and "0" otherwise. The
// behavioural check (gatecheck.py) runs only the lines this program allows.

#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "permission/permission.h"

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string_view rest = input;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view line = rest.substr(0, end);
    std::cout << (penlark::permission::IsReadOnlyCommand(line) ? "1\n" : "0\n");
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::cout.good() ? 0 : 1;
}
