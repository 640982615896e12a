// Runs one choice list on the terminal and prints what came back: "chose N", "chose N M ...",
// "cancelled" or "error: ...". The first argument is "one" or "many".
#include <cstdio>
#include <string>
#include <vector>

#include "cli/render/choice.h"
#include "cli/render/theme.h"

int main(int argc, char** argv) {
  using penlark::cli::MenuItem;
  const std::string mode = argc > 1 ? argv[1] : "one";
  const std::vector<MenuItem> items = {{"alpha", "first"}, {"beta", "second"}, {"gamma", "third"}};
  std::string line;
  if (mode == "many") {
    auto r = penlark::cli::SelectMany("Enable", items);
    if (r) {
      line = "chose";
      for (int i : *r) line += " " + std::to_string(i);
    } else {
      line = r.error().Is(penlark::cli::ErrSelectionCancelled) ? "cancelled" : "error: " + r.error().Message();
    }
  } else {
    auto r = penlark::cli::SelectOne("Pick", items);
    if (r) {
      line = "chose " + std::to_string(*r);
    } else {
      line = r.error().Is(penlark::cli::ErrSelectionCancelled) ? "cancelled" : "error: " + r.error().Message();
    }
  }
  std::printf("%s\n", line.c_str());
  return 0;
}
