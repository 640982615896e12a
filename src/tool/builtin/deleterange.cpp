/*
 * Implements the delete_range tool, which removes the lines between two anchor lines. Each anchor
 * must equal exactly one whole line. Execute and Preview share preview, which parses the
 * arguments, confines the path, reads the file, splits it into lines with carriage returns removed
 * and locates both anchors. It then rejoins the kept lines with the file's own line ending and
 * builds a diff. Preview returns that change without writing. Execute writes the new text to the
 * confined target and appends any notices to the diff.
 */
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "diff/diff.h"
#include "tool/builtin/encoded.h"
#include "tool/builtin/files.h"

namespace penlark::tool::builtin {

namespace json = base::json;

namespace {

// Keeps the target that passed the confinement test with the change, so Execute writes where the
// check approved.
struct Planned {
  diff::Change Change;
  WriteTarget Target;
};

// The index of the one line equal to anchor; the error names the anchor's key.
base::Result<size_t> findAnchor(const std::vector<std::string_view>& lines, std::string_view anchor,
                                std::string_view key, const std::string& path) {
  std::optional<size_t> at;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The match is exact against the whole line after carriage returns are removed; no trimming is
    // done.
    if (lines[i] != anchor) continue;
    // A second match fails at once, so a repeated anchor is never resolved by position.
    if (at) {
      return base::Fail(
          base::Error(base::Sprintf("%s is not unique in %s; add more surrounding context", key, path)));
    }
    at = i;
  }
  if (!at) return base::Fail(base::Error(base::Sprintf("%s not found in %s", key, path)));
  return *at;
}

class DeleteRange : public Tool, public Previewer {
 public:
  DeleteRange(WriteRoots roots, std::string work_dir)
      : roots_(std::move(roots)), work_dir_(std::move(work_dir)) {}

  std::string Name() const override { return "delete_range"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override {
    return "Delete a contiguous text range from a file using exact start/end text anchors. "
           "Each anchor must match exactly one line. "
           "Returns unified diff on success. "
           "Use for large deletions — smaller changes should use edit_file.";
  }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["path"] = StringProp("File path");
    props["start_anchor"] = StringProp("Exact text of the first line to delete (must be unique in the file)");
    props["end_anchor"] = StringProp("Exact text of the last line to delete (must be unique in the file)");
    json::Value inc = json::Value::object();
    inc["type"] = "boolean";
    inc["description"] = "Whether to include the anchor lines in the deletion (default true)";
    props["inclusive"] = inc;
    return ObjectSchema(props, {"path", "start_anchor", "end_anchor"});
  }

  ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    auto plan = preview(raw);
    if (!plan) return Failed(plan.error());
    auto wrote = WriteTo(ctx, plan->Target, plan->Change.NewText);
    if (!wrote) return Failed(base::Errorf("write %s: %w", plan->Change.Path, wrote.error()));
    return {plan->Change.Diff + *wrote, std::nullopt};
  }

  base::Result<diff::Change> Preview(std::string_view raw) override {
    PL_ASSIGN_OR_RETURN(auto plan, preview(raw));
    return std::move(plan.Change);
  }

 private:
  // The core shared by Execute and Preview, confinement test included.
  base::Result<Planned> preview(std::string_view raw) const {
    auto a = Args::Parse(raw);
    if (!a) return base::Fail(InvalidArgs(a.error()));
    std::string path, start, end;
    // Each of the three keys is read as a string; a failure on any of them is reported as invalid
    // arguments.
    for (auto [key, dst] : {std::pair{"path", &path}, {"start_anchor", &start}, {"end_anchor", &end}}) {
      auto v = a->String(key);
      if (!v) return base::Fail(InvalidArgs(v.error()));
      *dst = std::move(*v);
    }
    bool inclusive = true;
    // An absent or null "inclusive" keeps the default of true; any other non-boolean value is
    // refused.
    if (auto it = a->Raw().find("inclusive"); it != a->Raw().end() && !it->is_null()) {
      if (!it->is_boolean())
        return base::Fail(InvalidArgs(base::Error("field \"inclusive\" must be a boolean")));
      inclusive = it->get<bool>();
    }
    if (path.empty()) return base::Fail(base::Error("path is required"));
    if (start.empty()) return base::Fail(base::Error("start_anchor is required"));
    if (end.empty()) return base::Fail(base::Error("end_anchor is required"));
    path = ResolveIn(work_dir_, path);
    // Confinement runs before the read, so a path outside the roots is never opened.
    PL_ASSIGN_OR_RETURN(WriteTarget target, Confine(roots_, path));

    // The read goes through the target's real path and stops at kEditFileCap; errors name the path
    // as resolved.
    auto data = base::fs::ReadRegularFile(PathOf(target), kEditFileCap);
    if (!data) return base::Fail(base::Errorf("read %s: %w", path, data.error()));
    // A single CRLF anywhere makes every output line end in CRLF: "a\r\nb\nc" becomes
    // "a\r\nb\r\nc".
    const std::string_view eol = data->find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::string bare;
    bare.reserve(data->size());
    // Every '\r' is removed, including one not followed by '\n'.
    for (char c : *data) {
      if (c != '\r') bare += c;
    }
    std::vector<std::string_view> lines;
    for (size_t pos = 0;;) {
      size_t nl = bare.find('\n', pos);
      // The piece after the last newline is kept even when empty, so "a\nb\n" splits into "a",
      // "b", "" and rejoins with its final line end.
      if (nl == std::string::npos) {
        lines.push_back(std::string_view(bare).substr(pos));
        break;
      }
      lines.push_back(std::string_view(bare).substr(pos, nl - pos));
      pos = nl + 1;
    }
    PL_ASSIGN_OR_RETURN(size_t first, findAnchor(lines, start, "start_anchor", path));
    PL_ASSIGN_OR_RETURN(size_t last, findAnchor(lines, end, "end_anchor", path));
    // Line numbers in the message are 1-based.
    if (last < first) {
      return base::Fail(
          base::Error(base::Sprintf("start_anchor appears after end_anchor (lines %d and %d)",
                                    static_cast<int64_t>(first + 1), static_cast<int64_t>(last + 1))));
    }
    std::vector<std::string_view> kept;
    if (inclusive) {
      // Inclusive, lines a,b,c,d with first=1 and last=2 keep a,d.
      kept.assign(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(first));
      kept.insert(kept.end(), lines.begin() + static_cast<ptrdiff_t>(last + 1), lines.end());
    } else {
      // An inclusive deletion of a single line is allowed; a non-inclusive one would remove
      // nothing, so it is refused.
      if (first == last) {
        return base::Fail(
            base::Error(base::Sprintf("start_anchor and end_anchor match the same line in %s; with "
                                      "inclusive=false there is nothing between "
                                      "them to delete",
                                      path)));
      }
      // Non-inclusive keeps both anchor lines: a,b,c,d with first=0 and last=3 keep a,d. Adjacent
      // anchors remove nothing, and this is not an error.
      kept.assign(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(first + 1));
      kept.insert(kept.end(), lines.begin() + static_cast<ptrdiff_t>(last), lines.end());
    }
    std::string text;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) text += eol;
      text += kept[i];
    }
    // Restores the final line end when the file had one and the joined text lacks it; an empty
    // result stays empty.
    if (!text.empty() && data->ends_with(eol) && !text.ends_with(eol)) text += eol;
    // The diff compares the raw bytes read, carriage returns included, with the new text, under
    // the resolved path rather than the real path.
    return Planned{.Change = diff::Build(path, *data, text, diff::kKindModify), .Target = std::move(target)};
  }

  const WriteRoots roots_;
  const std::string work_dir_;
};

}  // namespace

std::shared_ptr<Tool> NewDeleteRange(WriteRoots roots, std::string work_dir) {
  return std::make_shared<DeleteRange>(std::move(roots), std::move(work_dir));
}

}  // namespace penlark::tool::builtin
