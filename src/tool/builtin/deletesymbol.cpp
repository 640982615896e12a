/*
 * Implements the delete_symbol tool, which removes a Go declaration by name. preview confines the
 * path, accepts only a ".go" extension and reads the file once. It parses the read text into
 * GoSymbol records and narrows them by name, then kind, then parent to exactly one match.
 * DeleteDeclarationLines widens that symbol's span to whole lines, doc comment included, and cuts
 * them out. Execute writes the result to the confined target; Preview returns the diff with a
 * shorter wording for a non-Go file.
 */
#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/fs.h"
#include "diff/diff.h"
#include "tool/builtin/encoded.h"
#include "tool/builtin/files.h"
#include "tool/builtin/gosource.h"

namespace penlark::tool::builtin {

namespace json = base::json;

namespace {

struct Planned {
  diff::Change Change;
  WriteTarget Target;
};

// Lowercases the extension of the last path component, dot included. "src/A.GO" gives ".go", while
// "dir.x/file" gives "" because only the part after the last slash is searched.
std::string lowerExt(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = base.rfind('.');
  std::string ext(dot == std::string_view::npos ? std::string_view{} : base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The one declaration the arguments name, or the error that explains why there is none.
base::Result<GoSymbol> pick(std::vector<GoSymbol> all, const std::string& path, const std::string& name,
                            const std::string& kind, const std::string& parent) {
  // The filters run in order (name, then kind, then parent), and each stage that empties the list
  // has its own message.
  std::vector<GoSymbol> c;
  for (auto& s : all) {
    if (s.Name == name) c.push_back(std::move(s));
  }
  if (c.empty()) return base::Fail(base::Error(base::Sprintf("symbol %q not found in %s", name, path)));
  if (!kind.empty()) {
    // An empty kind or parent skips its filter, so only the arguments that were given narrow the
    // matches.
    std::erase_if(c, [&](const GoSymbol& s) { return s.Kind != kind; });
    if (c.empty())
      return base::Fail(base::Error(base::Sprintf("symbol %q with kind %q not found", name, kind)));
  }
  if (!parent.empty()) {
    std::erase_if(c, [&](const GoSymbol& s) { return s.Parent != parent; });
    if (c.empty()) {
      return base::Fail(
          base::Error(base::Sprintf("symbol %q (kind=%q parent=%q) not found", name, kind, parent)));
    }
  }
  // More than one match remains, so every candidate is listed with its line, kind and parent for
  // the caller to choose by kind or parent.
  if (c.size() > 1) {
    std::string msg = base::Sprintf("Multiple matches for %q \u2014 disambiguate with kind/parent:\n", name);
    for (const auto& s : c) {
      msg += base::Sprintf("  line %d: %s %s", s.Line, s.Kind, s.Name);
      if (!s.Parent.empty()) msg += base::Sprintf(" (on %s)", s.Parent);
      msg += "\n";
    }
    return base::Fail(base::Error(msg));
  }
  // The declaration shares its spec with other names; cutting its lines would delete them too, so
  // the match is refused.
  if (c[0].Siblings.size() > 1) {
    return base::Fail(base::Error(base::Sprintf(
        "%s %q is declared in a multi-name %s spec with %s; delete_symbol refuses to remove it because that "
        "would also delete sibling symbols",
        c[0].Kind, name, c[0].Kind, joined(c[0].Siblings))));
  }
  return std::move(c[0]);
}

class DeleteSymbol : public Tool, public Previewer {
 public:
  DeleteSymbol(WriteRoots roots, std::string work_dir)
      : roots_(std::move(roots)), work_dir_(std::move(work_dir)) {}

  std::string Name() const override { return "delete_symbol"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override {
    return "Delete a named symbol (function, method, type, interface, const, var) from a Go source file using AST parsing. "
           "For non-Go files, use delete_range with manual anchors.";
  }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["path"] = StringProp("Path to the source file");
    props["name"] = StringProp("Name of the symbol to delete");
    props["kind"] = StringProp("Optional kind filter: func, method, type, interface, const, var");
    props["parent"] = StringProp("Optional parent struct name for method disambiguation");
    return ObjectSchema(props, {"path", "name"});
  }

  ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    // Execute passes false to get the longer extension error, which names the extension and
    // suggests delete_range.
    auto plan = preview(raw, false);
    if (!plan) return Failed(plan.error());
    auto wrote = WriteTo(ctx, plan->Target, plan->Change.NewText);
    if (!wrote) return Failed(base::Errorf("write %s: %w", plan->Change.Path, wrote.error()));
    return {plan->Change.Diff + *wrote, std::nullopt};
  }

  base::Result<diff::Change> Preview(std::string_view raw) override {
    // Preview passes true to get the short extension error.
    PL_ASSIGN_OR_RETURN(auto plan, preview(raw, true));
    return std::move(plan.Change);
  }

 private:
  base::Result<Planned> preview(std::string_view raw, bool short_ext_error) const {
    auto a = Args::Parse(raw);
    if (!a) return base::Fail(InvalidArgs(a.error()));
    std::string path, name, kind, parent;
    for (auto [key, dst] :
         {std::pair{"path", &path}, {"name", &name}, {"kind", &kind}, {"parent", &parent}}) {
      auto v = a->String(key);
      if (!v) return base::Fail(InvalidArgs(v.error()));
      *dst = std::move(*v);
    }
    if (path.empty()) return base::Fail(base::Error("path is required"));
    if (name.empty()) return base::Fail(base::Error("name is required"));
    path = ResolveIn(work_dir_, path);
    // Confinement is checked before the extension, so a path outside the roots reports that first,
    // whatever its extension.
    PL_ASSIGN_OR_RETURN(WriteTarget target, Confine(roots_, path));
    if (const std::string ext = lowerExt(path); ext != ".go") {
      if (short_ext_error) return base::Fail(base::Error("delete_symbol only supports Go files"));
      return base::Fail(base::Error(
          base::Sprintf("delete_symbol only supports Go files \u2014 use delete_range for %s files", ext)));
    }
    // One read serves the parse and the edit, so the lines removed are those that were parsed.
    auto data = base::fs::ReadRegularFile(PathOf(target), kEditFileCap);
    // A read failure is worded as a parse failure.
    if (!data) return base::Fail(base::Errorf("parse %s: %w", path, data.error()));
    auto symbols = ParseGoSymbols(*data);
    if (!symbols) return base::Fail(base::Errorf("parse %s: %w", path, symbols.error()));
    PL_ASSIGN_OR_RETURN(GoSymbol match, pick(std::move(*symbols), path, name, kind, parent));
    // The same bytes that were parsed are edited, so the symbol's offsets point into this text.
    std::string text = DeleteDeclarationLines(*data, match);
    return Planned{.Change = diff::Build(path, *data, text, diff::kKindModify), .Target = std::move(target)};
  }

  const WriteRoots roots_;
  const std::string work_dir_;
};

}  // namespace

std::string DeleteDeclarationLines(std::string_view text, const GoSymbol& s) {
  // Starts at the doc comment when there is one, else at the declaration. The offset is clamped to
  // the text size.
  size_t from = std::min(s.DocStart.value_or(s.Start), text.size());
  const size_t nl = text.rfind('\n', from == 0 ? std::string_view::npos : from - 1);
  // Moves back to the start of that line. In "x\nfunc f() {}\ny\n" with Start 2, the newline at 1
  // keeps from at 2.
  from = from == 0 || nl == std::string_view::npos ? 0 : nl + 1;
  // The max keeps the end from falling before the start.
  size_t to = std::min(std::max(s.End, from), text.size());
  const size_t next = text.find('\n', to);
  // Cuts through the newline that ends the last line. In the same text with End 13, the newline at
  // 13 sets to to 14, leaving "x\ny\n". Without a final newline the cut runs to the end of the
  // text.
  to = next == std::string_view::npos ? text.size() : next + 1;
  return std::string(text.substr(0, from)) + std::string(text.substr(to));
}

std::shared_ptr<Tool> NewDeleteSymbol(WriteRoots roots, std::string work_dir) {
  return std::make_shared<DeleteSymbol>(std::move(roots), std::move(work_dir));
}

}  // namespace penlark::tool::builtin
