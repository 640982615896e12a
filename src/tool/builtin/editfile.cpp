/*
 * Implements the edit_file tool, which replaces one exact, unique string in a file. Execute and
 * Preview share parse and edit. parse reads and checks the JSON arguments. edit reads the file
 * decoded from its own encoding, adapts the strings to CR LF line endings when needed, requires
 * exactly one match and builds the new text. Execute also confines the path to the write roots
 * before reading, then writes the result back in the encoding the file was read in. Preview only
 * returns the diff and writes nothing.
 */
#include "base/format.h"
#include "diff/diff.h"
#include "tool/builtin/encoded.h"
#include "tool/builtin/files.h"

namespace penlark::tool::builtin {

namespace json = base::json;

namespace {

// Arguments after parse: Path is already resolved against the working folder, and Old is never
// empty.
struct EditArgs {
  std::string Path;
  std::string Old;
  std::string New;
};

// Before keeps the decoded original and its encoding, so After, the new UTF-8 text, can be written
// back in the same encoding.
struct Edited {
  EncodedText Before;
  std::string After;
};

class EditFile : public Tool, public Previewer {
 public:
  EditFile(WriteRoots roots, std::string work_dir)
      : roots_(std::move(roots)), work_dir_(std::move(work_dir)) {}

  std::string Name() const override { return "edit_file"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override {
    return "Replace an exact string in a file with another. "
           "old_string must occur exactly once; add surrounding context to disambiguate. "
           "Use for targeted edits instead of rewriting the whole file.";
  }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["path"] = StringProp("File path");
    props["old_string"] = StringProp("Exact text to replace (must be unique in the file)");
    props["new_string"] = StringProp("Replacement text (may be empty to delete)");
    return ObjectSchema(props, {"path", "old_string", "new_string"});
  }

  // The order matters: arguments, then confinement, then the read and the match. Any failure
  // returns before WriteTo, so a refused edit never touches the file.
  ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    auto a = parse(raw);
    if (!a) return Failed(a.error());
    auto target = Confine(roots_, a->Path);
    if (!target) return Failed(target.error());
    auto edited = edit(*a, PathOf(*target));
    if (!edited) return Failed(edited.error());
    // Encodes with the kind detected on read, so a UTF-16 or GB18030 file, and any byte-order
    // mark, stays as it was.
    auto wrote = WriteTo(ctx, *target, EncodeText(edited->After, edited->Before.Kind));
    if (!wrote) return Failed(base::Errorf("write %s: %w", a->Path, wrote.error()));
    return {base::Sprintf("edited %s", a->Path) + *wrote, std::nullopt};
  }

  // Reads a.Path directly and returns the diff of old and new decoded text; nothing is written.
  base::Result<diff::Change> Preview(std::string_view raw) override {
    PL_ASSIGN_OR_RETURN(auto a, parse(raw));
    PL_ASSIGN_OR_RETURN(auto edited, edit(a, a.Path));
    return diff::Build(a.Path, edited.Before.Text, edited.After, diff::kKindModify);
  }

 private:
  base::Result<EditArgs> parse(std::string_view raw) const {
    auto a = Args::Parse(raw);
    if (!a) return base::Fail(InvalidArgs(a.error()));
    EditArgs out;
    // Each key is copied into its field. Missing keys read as empty texts; a value of the wrong
    // type fails as invalid arguments.
    for (auto [key, dst] :
         {std::pair{"path", &out.Path}, {"old_string", &out.Old}, {"new_string", &out.New}}) {
      auto v = a->String(key);
      if (!v) return base::Fail(InvalidArgs(v.error()));
      *dst = std::move(*v);
    }
    // new_string is not checked here, so an empty replacement deletes the matched text.
    if (out.Path.empty()) return base::Fail(base::Error("path is required"));
    if (out.Old.empty()) return base::Fail(base::Error("old_string is required"));
    // A relative path is joined to the working folder; the edit test shows "a.txt" reported as the
    // folder plus "/a.txt".
    out.Path = ResolveIn(work_dir_, out.Path);
    return out;
  }

  // The file at read_path (named a.Path in messages) with the one replacement made.
  static base::Result<Edited> edit(const EditArgs& a, const std::string& read_path) {
    auto before = ReadFileForEdit(read_path);
    if (!before) return base::Fail(base::Errorf("read %s: %w", a.Path, before.error()));
    // With text "one\r\ntwo\r\n" and old "one\ntwo", old only matches as "one\r\ntwo", so both old
    // and new are converted to CR LF before counting.
    auto [old_s, new_s] = MatchLineEndings(before->Text, a.Old, a.New);
    // Counts non-overlapping matches, so in "aaa" the old string "aa" counts once, at offset 0.
    Occurrences occ = CountOccurrences(before->Text, old_s);
    if (occ.Count == 0) return base::Fail(base::Error(base::Sprintf("old_string not found in %s", a.Path)));
    if (occ.Count > 1) {
      return base::Fail(
          base::Error(base::Sprintf("old_string is not unique in %s; add more surrounding context", a.Path)));
    }
    Edited out{.Before = std::move(*before), .After = {}};
    out.After = out.Before.Text;
    // Replaces the single match at its first offset, using the adapted old string's length.
    out.After.replace(occ.First, old_s.size(), new_s);
    return out;
  }

  const WriteRoots roots_;
  const std::string work_dir_;
};

}  // namespace

// Each call returns a separate tool bound to the given roots and working folder.
std::shared_ptr<Tool> NewEditFile(WriteRoots roots, std::string work_dir) {
  return std::make_shared<EditFile>(std::move(roots), std::move(work_dir));
}

}  // namespace penlark::tool::builtin
