/*
 * Implements the multi_edit tool, which applies an ordered list of exact-text replacements to one
 * file and writes it once. parse decodes and checks the path and steps and resolves the path
 * against the work folder; apply reads the file, runs each step on the text left by the one before
 * and stops at the first failing step. Execute confines the path to the write roots before apply
 * and writes the result in the file's original encoding, so a failing step leaves the file
 * unchanged. Preview runs the same parse and apply without writing and turns the before and after
 * text into a diff.
 */
#include <vector>

#include "base/format.h"
#include "diff/diff.h"
#include "tool/builtin/encoded.h"
#include "tool/builtin/files.h"

namespace penlark::tool::builtin {

namespace json = base::json;

namespace {

struct EditStep {
  std::string OldString;
  std::string NewString;
  bool ReplaceAll = false;
};

struct MultiArgs {
  std::string Path;
  std::vector<EditStep> Edits;
};

// Before keeps the decoded text with its encoding kind so the result can be written back in that
// kind; Total sums the replacements of all steps.
struct Applied {
  EncodedText Before;
  std::string After;
  int64_t Total = 0;
};

// A missing or null "edits" gives an empty list, which parse then rejects; in an item, a missing
// or null old_string or new_string stays empty and replace_all stays false, while a present value
// of the wrong type fails the whole decode.
base::Result<std::vector<EditStep>> decodeSteps(const json::Value& raw) {
  std::vector<EditStep> out;
  auto it = raw.find("edits");
  if (it == raw.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Fail(base::Error("field \"edits\" must be an array"));
  for (const auto& item : *it) {
    if (!item.is_object()) return base::Fail(base::Error("each edit must be an object"));
    EditStep step;
    // Pairs each key with the field it fills so both strings share one check.
    for (auto [key, dst] : {std::pair{"old_string", &step.OldString}, {"new_string", &step.NewString}}) {
      auto f = item.find(key);
      if (f == item.end() || f->is_null()) continue;
      if (!f->is_string()) return base::Fail(base::Sprintf("field %q must be a string", key));
      *dst = f->get<std::string>();
    }
    if (auto f = item.find("replace_all"); f != item.end() && !f->is_null()) {
      if (!f->is_boolean()) return base::Fail(base::Error("field \"replace_all\" must be a boolean"));
      step.ReplaceAll = f->get<bool>();
    }
    out.push_back(std::move(step));
  }
  return out;
}

class MultiEdit : public Tool, public Previewer {
 public:
  MultiEdit(WriteRoots roots, std::string work_dir)
      : roots_(std::move(roots)), work_dir_(std::move(work_dir)) {}

  std::string Name() const override { return "multi_edit"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override {
    return "Apply a list of edits to a single file atomically: each edit runs against the result of the previous one, all in memory; the file is rewritten only if every edit succeeds. "
           "Cheaper and safer than chaining edit_file calls — a failure in step 3 leaves the file untouched instead of half-edited.";
  }
  std::string Schema() const override {
    json::Value item_props = json::Value::object();
    item_props["old_string"] =
        StringProp("Exact text to find. Without replace_all, must match exactly once.");
    item_props["new_string"] = StringProp("Replacement text (empty deletes).");
    json::Value all = json::Value::object();
    all["type"] = "boolean";
    all["description"] = "Replace every occurrence instead of requiring uniqueness.";
    item_props["replace_all"] = all;
    json::Value item = json::Value::object();
    item["type"] = "object";
    item["properties"] = item_props;
    item["required"] = json::Value::array({"old_string", "new_string"});
    json::Value edits = json::Value::object();
    edits["type"] = "array";
    edits["description"] = "Ordered edits. Each step sees the file as left by the previous step.";
    edits["items"] = item;
    edits["minItems"] = 1;
    json::Value props = json::Value::object();
    props["path"] = StringProp("File path");
    props["edits"] = edits;
    return ObjectSchema(props, {"path", "edits"});
  }

  ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    auto a = parse(raw);
    if (!a) return Failed(a.error());
    // Only Execute passes the path through Confine, and both the read and the write use the
    // confined path.
    auto target = Confine(roots_, a->Path);
    if (!target) return Failed(target.error());
    auto applied = apply(*a, PathOf(*target));
    if (!applied) return Failed(applied.error());
    // EncodeText with Before.Kind writes the new text in the encoding the file was read in.
    auto wrote = WriteTo(ctx, *target, EncodeText(applied->After, applied->Before.Kind));
    if (!wrote) return Failed(base::Errorf("write %s: %w", a->Path, wrote.error()));
    // Counts steps and replacements separately: two steps where the second replaces 3 occurrences
    // report 2 edits and 4 total; WriteTo's own text is appended.
    return {base::Sprintf("multi_edit %s: %d edits applied (%d total replacements)", a->Path,
                          static_cast<int64_t>(a->Edits.size()), applied->Total) +
                *wrote,
            std::nullopt};
  }

  base::Result<diff::Change> Preview(std::string_view raw) override {
    PL_ASSIGN_OR_RETURN(auto a, parse(raw));
    // Reads from a.Path, the resolved path, without Confine.
    PL_ASSIGN_OR_RETURN(auto applied, apply(a, a.Path));
    return diff::Build(a.Path, applied.Before.Text, applied.After, diff::kKindModify);
  }

 private:
  base::Result<MultiArgs> parse(std::string_view raw) const {
    auto a = Args::Parse(raw);
    if (!a) return base::Fail(InvalidArgs(a.error()));
    MultiArgs out;
    auto path = a->String("path");
    if (!path) return base::Fail(InvalidArgs(path.error()));
    auto steps = decodeSteps(a->Raw());
    if (!steps) return base::Fail(InvalidArgs(steps.error()));
    // Type errors are returned as invalid args before these emptiness checks, so a malformed edits
    // array is reported even when the path is empty.
    if (path->empty()) return base::Fail(base::Error("path is required"));
    if (steps->empty()) return base::Fail(base::Error("edits must not be empty"));
    out.Path = ResolveIn(work_dir_, *path);
    out.Edits = std::move(*steps);
    return out;
  }

  // Every step applied in memory to the file at read_path; the first failing step ends it.
  static base::Result<Applied> apply(const MultiArgs& a, const std::string& read_path) {
    auto before = ReadFileForEdit(read_path);
    if (!before) return base::Fail(base::Errorf("read %s: %w", a.Path, before.error()));
    Applied out{.Before = std::move(*before), .After = {}, .Total = 0};
    std::string text = out.Before.Text;
    for (size_t i = 0; i < a.Edits.size(); ++i) {
      const auto n = static_cast<int64_t>(i + 1);
      const EditStep& step = a.Edits[i];
      // An empty old_string is refused here rather than in decoding, with the step numbered from
      // 1.
      if (step.OldString.empty())
        return base::Fail(base::Error(base::Sprintf("edit %d: old_string is required", n)));
      // The returned pair, not the step's own strings, is what is searched for and inserted.
      auto [old_s, new_s] = MatchLineEndings(text, step.OldString, step.NewString);
      Occurrences occ = CountOccurrences(text, old_s);
      if (occ.Count == 0) return base::Fail(base::Error(base::Sprintf("edit %d: old_string not found", n)));
      // With replace_all every occurrence is replaced and all are counted: text "a a" with
      // old_string "a" adds 2 to Total.
      if (step.ReplaceAll) {
        text = ReplaceAll(text, old_s, new_s);
        out.Total += static_cast<int64_t>(occ.Count);
        continue;
      }
      // Without it exactly one match is required; the same "a a" fails here and no later step
      // runs.
      if (occ.Count > 1) {
        return base::Fail(base::Error(base::Sprintf(
            "edit %d: old_string is not unique; add more surrounding context or set replace_all", n)));
      }
      text.replace(occ.First, old_s.size(), new_s);
      out.Total += 1;
    }
    // After is set only when every step succeeded; any earlier return leaves nothing to write.
    out.After = std::move(text);
    return out;
  }

  const WriteRoots roots_;
  const std::string work_dir_;
};

}  // namespace

std::shared_ptr<Tool> NewMultiEdit(WriteRoots roots, std::string work_dir) {
  return std::make_shared<MultiEdit>(std::move(roots), std::move(work_dir));
}

}  // namespace penlark::tool::builtin
