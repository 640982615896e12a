// notebook_edit: replaces, inserts or deletes one cell of a notebook file (a JSON object whose
// "cells" key holds the cells) and writes the notebook back as valid JSON.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/format.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "diff/diff.h"
#include "tool/builtin/encoded.h"
#include "tool/builtin/files.h"

namespace penlark::tool::builtin {

namespace json = base::json;

namespace {

// Turns a tool call into one cell edit of a notebook file. Execute parses the arguments, resolves
// the path against the working directory and confines it to the write roots. editNotebook then
// reads the file, splits it into its top-level object and its cells, applies the edit and marshals
// the result, which WriteTo stores. Preview runs the same read, parse, edit and marshal steps on
// the resolved path, writes nothing and returns a diff of before and after. New cell ids are
// derived from the file's text, so a preview and the run after it on the same file produce the
// same bytes.
constexpr std::string_view kDescription =
    "Edit one cell of a Jupyter notebook (.ipynb). "
    "Target a cell by 0-based cell_number (or cell_id). "
    "edit_mode: \"replace\" (default) swaps the cell's source; \"insert\" adds a new cell after cell_number (use -1 to prepend at the top), taking cell_type and new_source; \"delete\" removes the cell. "
    "cell_type is \"code\" or \"markdown\" (required for insert). "
    "Editing a code cell clears its outputs. "
    "Prefer this over edit_file for notebooks — it keeps the JSON valid.";

// The arguments of one call after parsing. Absent string arguments read as empty, so an empty
// CellID means targeting by number. CellNumber stays unset when cell_number is absent or null.
struct NotebookArgs {
  std::string Path;
  std::optional<int64_t> CellNumber;
  std::string CellID;
  std::string NewSource;
  std::string CellType;
  std::string EditMode;
};

// The parsed file: its top-level object, and its cells (objects, or null where the file has null).
struct Notebook {
  // The whole top-level object; its "cells" entry is overwritten from Cells when the notebook is
  // written back.
  json::Value Rest;
  // Edited in place by applyEdit; empty when the file's "cells" is null.
  std::vector<json::Value> Cells;
};

// What applyEdit did: the index of the cell acted on (the new cell's index for an insert, the
// removed cell's former index for a delete) and the phrase that opens the tool's answer.
struct Applied {
  int64_t Index = 0;
  std::string Action;
};

// Any of the string fields holding another type fails as invalid args, while cell_number is read
// only when present and not null.
base::Result<NotebookArgs> parseArgs(std::string_view raw) {
  auto a = Args::Parse(raw);
  if (!a) return base::Fail(InvalidArgs(a.error()));
  NotebookArgs out;
  for (auto [key, dst] : {std::pair{"path", &out.Path},
                          {"cell_id", &out.CellID},
                          {"new_source", &out.NewSource},
                          {"cell_type", &out.CellType},
                          {"edit_mode", &out.EditMode}}) {
    auto v = a->String(key);
    if (!v) return base::Fail(InvalidArgs(v.error()));
    *dst = std::move(*v);
  }
  // A null cell_number counts as absent; a value such as "1" fails in Int and is reported as
  // invalid args.
  if (auto it = a->Raw().find("cell_number"); it != a->Raw().end() && !it->is_null()) {
    auto n = a->Int("cell_number");
    if (!n) return base::Fail(InvalidArgs(n.error()));
    out.CellNumber = *n;
  }
  // The source under the names the other writers use for it; a value of another type is passed over.
  for (const char* key : {"content", "source", "new_string"}) {
    // An alias is consulted only while new_source is still empty, and the first non-empty one
    // wins; e.g. "source":["x"] fails String and is skipped, and "new_string" then supplies the
    // text.
    if (!out.NewSource.empty()) break;
    if (auto v = a->String(key); v) out.NewSource = std::move(*v);
  }
  if (out.Path.empty()) return base::Fail(base::Error("path is required"));
  // The default is applied before the check below, so an absent edit_mode passes it as replace.
  if (out.EditMode.empty()) out.EditMode = "replace";
  if (out.EditMode != "replace" && out.EditMode != "insert" && out.EditMode != "delete") {
    return base::Fail(
        base::Error(base::Sprintf("edit_mode must be replace, insert, or delete (got %q)", out.EditMode)));
  }
  return out;
}

// A top-level null becomes an empty object, which then fails for lacking "cells". A null "cells"
// yields a notebook with no cells. Each cell must be an object or null, so [1] is refused.
base::Result<Notebook> parseNotebook(std::string_view data) {
  auto v = json::Parse(data);
  if (!v) return base::Fail(base::Errorf("not valid notebook JSON: %w", v.error()));
  if (!v->is_object() && !v->is_null()) {
    return base::Fail(
        base::Errorf("not valid notebook JSON: %w",
                     base::Error(base::Sprintf("cannot decode %s into an object", v->type_name()))));
  }
  Notebook nb;
  nb.Rest = v->is_null() ? json::Value::object() : std::move(*v);
  auto cells = nb.Rest.find("cells");
  if (cells == nb.Rest.end()) return base::Fail(base::Error("no \"cells\" array — not a notebook"));
  if (cells->is_null()) return nb;
  if (!cells->is_array()) {
    return base::Fail(
        base::Errorf("cells is not an array of objects: %w",
                     base::Error(base::Sprintf("cannot decode %s into an array", cells->type_name()))));
  }
  for (auto& c : *cells) {
    if (!c.is_object() && !c.is_null()) {
      return base::Fail(
          base::Errorf("cells is not an array of objects: %w",
                       base::Error(base::Sprintf("cannot decode %s into an object", c.type_name()))));
    }
    nb.Cells.push_back(std::move(c));
  }
  return nb;
}

// The cell's "id", empty when it has none that is a string.
std::string cellID(const json::Value& cell) {
  if (!cell.is_object()) return {};
  auto it = cell.find("id");
  return it != cell.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A source text as the list of its lines, each keeping its line feed.
json::Value sourceLines(std::string_view text) {
  json::Value out = json::Value::array();
  // Each piece ends just after its line feed, or at the text's end; e.g. "a\nb" gives ["a\n","b"]
  // and "a\nb\n" gives ["a\n","b\n"] with no empty last element, and an empty text gives an empty
  // array.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(std::string(text.substr(0, n)));
    text.remove_prefix(n);
  }
  return out;
}

// Whether the notebook's format asks for an "id" on every cell (4.5 and later).
bool wantsCellIDs(const Notebook& nb) {
  auto minor = nb.Rest.find("nbformat_minor");
  // Only nbformat_minor is read; a missing or non-integer value means no ids are added.
  return minor != nb.Rest.end() && minor->is_number_integer() && minor->get<int64_t>() >= 5;
}

// An id no cell of the notebook has: eight characters from the set the format allows, drawn
// from the notebook's own text, so that the approval's preview of an insert shows the id the run
// then writes.
std::string freshID(const Notebook& nb, std::string_view text) {
  std::unordered_set<std::string> taken;
  // Cells without a string id contribute "", which no eight-character candidate can match.
  for (const auto& c : nb.Cells) taken.insert(cellID(c));
  const std::string digest = base::Sha256Hex(text);
  // Candidates are the first eight characters of the hash of the file digest followed by a counter
  // 0, 1, 2, and so on. The same file text always yields the same id, and a clash moves on to the
  // next counter. A second insert gets a different id because it hashes the already changed file.
  for (int n = 0;; ++n) {
    std::string id = base::Sha256Hex(digest + std::to_string(n)).substr(0, 8);
    if (!taken.contains(id)) return id;
  }
}

// Any type string is accepted here. Only "code" gets outputs and execution_count, and an id is
// added only when wantsCellIDs says the format needs one.
json::Value newCell(const Notebook& nb, std::string_view text, const std::string& type,
                    std::string_view source) {
  json::Value c = json::Value::object();
  c["cell_type"] = type;
  if (wantsCellIDs(nb)) c["id"] = freshID(nb, text);
  c["metadata"] = json::Value::object();
  c["source"] = sourceLines(source);
  if (type == "code") {
    c["outputs"] = json::Value::array();
    c["execution_count"] = nullptr;
  }
  return c;
}

// Picks the cell for replace or delete. A given cell_id is searched first and overrides
// cell_number. Otherwise cell_number must lie in [0, count), so -1 on three cells fails. With
// neither, a one-cell notebook targets cell 0 and any other count fails.
base::Result<int64_t> targetIndex(const Notebook& nb, const NotebookArgs& a) {
  const auto count = static_cast<int64_t>(nb.Cells.size());
  if (!a.CellID.empty()) {
    for (int64_t i = 0; i < count; ++i) {
      if (cellID(nb.Cells[static_cast<size_t>(i)]) == a.CellID) return i;
    }
    return base::Fail(base::Error(base::Sprintf("no cell with id %q", a.CellID)));
  }
  if (a.CellNumber) {
    if (*a.CellNumber < 0 || *a.CellNumber >= count) {
      return base::Fail(base::Error(
          base::Sprintf("cell_number %d out of range (notebook has %d cells)", *a.CellNumber, count)));
    }
    return *a.CellNumber;
  }
  if (count == 1) return int64_t{0};
  return base::Fail(base::Error(base::Sprintf(
      "cell_number or cell_id is required for %s (notebook has %d cells; pass the 0-based cell_number)",
      a.EditMode, count)));
}

// text is the notebook's file as read.
base::Result<Applied> applyEdit(Notebook& nb, std::string_view text, const NotebookArgs& a) {
  const auto count = static_cast<int64_t>(nb.Cells.size());
  if (a.EditMode == "insert") {
    if (a.CellType.empty()) return base::Fail(base::Error("cell_type is required for insert"));
    // The anchor names the cell the new one follows, and cell_id plays no part. Valid anchors are
    // -1 through count-1, and the new cell lands at anchor+1; e.g. with three cells, anchor 2
    // appends at index 3 and anchor 3 fails.
    const int64_t anchor = a.CellNumber.value_or(-1);
    if (anchor < -1 || anchor > count - 1) {
      return base::Fail(base::Error(
          base::Sprintf("cell_number %d out of range for insert (notebook has %d cells; use -1 to prepend)",
                        anchor, count)));
    }
    // newCell runs before the insert, so freshID sees only the existing cells.
    nb.Cells.insert(nb.Cells.begin() + (anchor + 1), newCell(nb, text, a.CellType, a.NewSource));
    return Applied{anchor + 1, "inserted " + a.CellType + " cell"};
  }
  // Replace and delete both need an existing index; a null cell can be deleted but not replaced.
  PL_ASSIGN_OR_RETURN(int64_t idx, targetIndex(nb, a));
  json::Value& cell = nb.Cells[static_cast<size_t>(idx)];
  if (a.EditMode == "delete") {
    nb.Cells.erase(nb.Cells.begin() + idx);
    return Applied{idx, "deleted cell"};
  }
  if (!cell.is_object()) {
    return base::Fail(base::Error(
        base::Sprintf("cell %d is null, not a cell; delete it or insert a new cell in its place", idx)));
  }
  cell["source"] = sourceLines(a.NewSource);
  // The type set here decides the branch below, so retyping code to markdown drops outputs and
  // execution_count, and markdown to code adds them empty.
  if (!a.CellType.empty()) cell["cell_type"] = a.CellType;
  auto type = cell.find("cell_type");
  if (type != cell.end() && type->is_string() && type->get<std::string>() == "code") {
    // A code cell's outputs belong to its old source; attachments belong to text cells only.
    cell["outputs"] = json::Value::array();
    cell["execution_count"] = nullptr;
    cell.erase("attachments");
  } else {
    // Markdown and raw cells have neither.
    cell.erase("outputs");
    cell.erase("execution_count");
  }
  return Applied{idx, "replaced cell source"};
}

// v with the keys of the object at the top in ascending byte order, the values as they are.
json::Value sortedKeys(const json::Value& v) {
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  json::Value out = json::Value::object();
  // Only this level is reordered; nested values such as metadata keep the order they were parsed
  // in.
  for (const auto& k : keys) out[k] = v.at(k);
  return out;
}

// Sorts the keys of each cell and of the top-level object, indents by one space and ends with a
// line feed. The same notebook therefore always marshals to the same bytes, which keeps unchanged
// cells byte-stable across edits and lets Preview's After equal what Execute writes.
std::string marshalNotebook(const Notebook& nb) {
  json::Value cells = json::Value::array();
  for (const auto& c : nb.Cells) cells.push_back(sortedKeys(c));
  json::Value top = nb.Rest;
  top["cells"] = std::move(cells);
  return json::MarshalIndent(sortedKeys(top), "", " ") + "\n";
}

// The file text before the edit, the marshalled text after it, what was done, and the cell count
// after the edit for the answer.
struct Edited {
  std::string Before;
  std::string After;
  Applied Done;
  size_t Cells = 0;
};

// The file at read_path (named a.Path in messages) with the edit made.
base::Result<Edited> editNotebook(const NotebookArgs& a, const std::string& read_path) {
  // Messages name a.Path rather than read_path, so the caller sees the path they passed.
  auto data = base::fs::ReadRegularFile(read_path, kEditFileCap);
  if (!data) return base::Fail(base::Errorf("read %s: %w", a.Path, data.error()));
  auto nb = parseNotebook(*data);
  if (!nb) return base::Fail(base::Errorf("%s: %w", a.Path, nb.error()));
  // The raw file text is passed on so that freshID can derive new ids from it.
  PL_ASSIGN_OR_RETURN(Applied done, applyEdit(*nb, *data, a));
  return Edited{std::move(*data), marshalNotebook(*nb), std::move(done), nb->Cells.size()};
}

// Serves both as a tool and as a previewer for approvals. Its only state is the immutable roots
// and working directory, so calls share nothing.
class NotebookEdit : public Tool, public Previewer {
 public:
  NotebookEdit(WriteRoots roots, std::string work_dir)
      : roots_(std::move(roots)), work_dir_(std::move(work_dir)) {}

  std::string Name() const override { return "notebook_edit"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override { return std::string(kDescription); }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["path"] = StringProp("Path to the .ipynb notebook.");
    props["cell_number"] = {
        {"type", "integer"},
        {"description",
         "0-based index of the target cell. For insert, the new cell goes after this one (-1 prepends)."}};
    props["cell_id"] = StringProp("Target the cell by its id instead of cell_number (replace/delete).");
    props["new_source"] = StringProp("The cell's new source text (replace/insert).");
    props["cell_type"] = StringProp("Cell type for insert (and optional retype on replace).");
    props["cell_type"]["enum"] = {"code", "markdown"};
    props["edit_mode"] = StringProp("replace (default), insert, or delete.");
    props["edit_mode"]["enum"] = {"replace", "insert", "delete"};
    return ObjectSchema(props, {"path"});
  }

  // Every failure before WriteTo returns without touching the file; on success the summary is
  // followed by whatever WriteTo returned.
  ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    auto a = parse(raw);
    if (!a) return Failed(a.error());
    // A resolved path outside the write roots fails here, before the file is read.
    auto target = Confine(roots_, a->Path);
    if (!target) return Failed(target.error());
    // The confined location is read, so the edited bytes come from the same file WriteTo replaces.
    auto edited = editNotebook(*a, PathOf(*target));
    if (!edited) return Failed(edited.error());
    auto wrote = WriteTo(ctx, *target, edited->After);
    if (!wrote) return Failed(base::Errorf("write %s: %w", a->Path, wrote.error()));
    return {base::Sprintf("%s in %s (cell %d; %d cells total)", edited->Done.Action, a->Path,
                          edited->Done.Index, static_cast<int64_t>(edited->Cells)) +
                *wrote,
            std::nullopt};
  }

  // Makes the same edit as Execute, reading the resolved path directly and writing nothing; a
  // refused edit returns its error instead of a change.
  base::Result<diff::Change> Preview(std::string_view raw) override {
    PL_ASSIGN_OR_RETURN(auto a, parse(raw));
    PL_ASSIGN_OR_RETURN(auto edited, editNotebook(a, a.Path));
    return diff::Build(a.Path, edited.Before, edited.After, diff::kKindModify);
  }

 private:
  // Relative paths are resolved against work_dir_ here, so Execute and Preview both work from the
  // same absolute path.
  base::Result<NotebookArgs> parse(std::string_view raw) const {
    PL_ASSIGN_OR_RETURN(auto a, parseArgs(raw));
    a.Path = ResolveIn(work_dir_, a.Path);
    return a;
  }

  const WriteRoots roots_;
  const std::string work_dir_;
};

}  // namespace

// Each call builds a separate tool bound to the given roots and working directory.
std::shared_ptr<Tool> NewNotebookEdit(WriteRoots roots, std::string work_dir) {
  return std::make_shared<NotebookEdit>(std::move(roots), std::move(work_dir));
}

}  // namespace penlark::tool::builtin
