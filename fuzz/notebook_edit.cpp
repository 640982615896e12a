// notebook_edit through the tool itself, on any file: its preview and its run agree (both fail, or
// the run writes exactly the text the preview showed); a failed run leaves the file as it was; a
// successful one writes a notebook that parses, with one cell more, one fewer or as many as
// asked, and every other top-level member unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/io_support.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/files.h"

namespace {

namespace builtin = penlark::tool::builtin;
namespace json = penlark::base::json;


// The members of a parsed notebook other than its cells, in an order of their own (the tool
// writes keys sorted).
nlohmann::json rest(const json::Value& nb) {
  json::Value out = nb;
  out.erase("cells");
  return nlohmann::json::parse(out.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  auto in = penlark::fuzz::TakeSeed(data, size);
  const std::string& dir = penlark::fuzz::ScratchDir();
  const std::string path = dir + "/nb.ipynb";
  const std::string original(in.Text);
  if (!penlark::base::fs::WriteFile(path, original)) return 0;

  static const char* const kModes[] = {"replace", "insert", "delete"};
  const std::string mode = kModes[in.Seed % 3];
  json::Value args = json::Value::object();
  args["path"] = "nb.ipynb";
  args["edit_mode"] = mode;
  args["cell_number"] = static_cast<int64_t>(in.Seed / 3 % 5) - 1;
  args["cell_type"] = in.Seed / 15 % 2 == 0 ? "code" : "markdown";
  args["new_source"] = "x\ty\n\"q\"\u2028 $$\\alpha$$";
  const std::string raw = json::Marshal(args);

  auto tool = builtin::NewNotebookEdit(builtin::BindRoots({dir}), dir);
  auto* previewer = dynamic_cast<penlark::tool::Previewer*>(tool.get());
  Check(previewer != nullptr, "notebook_edit previews");
  auto preview = previewer->Preview(raw);
  auto run = tool->Execute(penlark::base::Context::Background(), raw);
  auto now = penlark::base::fs::ReadFile(path);
  Check(now.has_value(), "the notebook reads after the run");
  Check(preview.has_value() == !run.Err, "the preview and the run agree");
  if (run.Err) {
    Check(*now == original, "a failed run leaves the file as it was");
    return 0;
  }
  Check(preview->NewText == *now, "the run writes what the preview showed");
  auto before = json::Parse(original);
  auto after = json::Parse(*now);
  Check(before.has_value() && after.has_value() && after->is_object(), "the written notebook parses");
  const auto count = [](const json::Value& nb) {
    auto it = nb.find("cells");
    return it == nb.end() || it->is_null() ? size_t{0} : it->size();
  };
  const size_t want = mode == "insert" ? count(*before) + 1 : mode == "delete" ? count(*before) - 1 : count(*before);
  Check(count(*after) == want, "the cell count changes as asked");
  Check(rest(*after) == rest(*before), "the other members stay");
  return 0;
}
