/*
 * Turns raw JSON tool arguments into typed fields and argument schemas, and builds the write_file
 * tool on them. Both Execute and Preview go through the private parse, so a call and its preview
 * see the same resolved path. Execute then confines that path to the write roots, creates its
 * parent folders and writes the content. Preview diffs the file's current text against the new
 * content without writing anything.
 */
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "diff/diff.h"
#include "tool/builtin/encoded.h"
#include "tool/builtin/files.h"

namespace penlark::tool::builtin {

namespace json = base::json;

// A literal JSON null counts as an empty object, so a call with no arguments still parses; any
// other non-object value fails with its type name.
base::Result<Args> Args::Parse(std::string_view raw) {
  PL_ASSIGN_OR_RETURN(json::Value v, json::Parse(raw));
  if (v.is_null()) v = json::Value::object();
  if (!v.is_object()) return base::Fail(base::Sprintf("cannot decode %s into an object", v.type_name()));
  Args a;
  a.v_ = std::move(v);
  return a;
}

// An absent or null field yields an empty string rather than an error, so each tool must check
// required fields itself (parse checks for an empty path). A present non-string value fails.
base::Result<std::string> Args::String(const std::string& key) const {
  auto it = v_.find(key);
  if (it == v_.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(base::Sprintf("field %q must be a string", key));
  return it->get<std::string>();
}

// An absent or null field yields 0. A float holding a whole number is accepted: 3.0 gives 3, while
// 3.5 falls through to the error.
base::Result<int64_t> Args::Int(const std::string& key) const {
  auto it = v_.find(key);
  if (it == v_.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return base::Fail(base::Sprintf("field %q must be an integer", key));
}

base::Error InvalidArgs(const base::Error& cause) { return base::Errorf("invalid args: %w", cause); }

// Produces {"type":"object","properties":…,"required":[…]} as JSON text, with the required names
// in the order given.
std::string ObjectSchema(const json::Value& properties, std::initializer_list<std::string_view> required) {
  json::Value s = json::Value::object();
  s["type"] = "object";
  s["properties"] = properties;
  json::Value req = json::Value::array();
  for (auto r : required) req.push_back(std::string(r));
  s["required"] = req;
  return json::Marshal(s);
}

json::Value StringProp(std::string_view description) {
  json::Value p = json::Value::object();
  p["type"] = "string";
  p["description"] = description;
  return p;
}

// The failed result carries empty output, so only the error text reaches the model.
tool::ExecResult Failed(base::Error e) { return {{}, std::move(e)}; }

namespace {

class WriteFile : public Tool, public Previewer {
 public:
  // roots_ bounds where Execute may write; work_dir_ is what relative paths resolve against in
  // parse.
  WriteFile(WriteRoots roots, std::string work_dir)
      : roots_(std::move(roots)), work_dir_(std::move(work_dir)) {}

  std::string Name() const override { return "write_file"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override {
    return "Write content to a file at the given path (overwriting existing content). "
           "Creates parent directories as needed.";
  }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["path"] = StringProp("File path");
    props["content"] = StringProp("Full content to write");
    return ObjectSchema(props, {"path", "content"});
  }

  // Each step returns before the next on failure, so a path rejected by Confine never creates
  // folders. path is already resolved here, so the messages name the resolved path. The reply
  // gives the byte count of content, followed by whatever text WriteTo returned.
  ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    auto a = parse(raw);
    if (!a) return Failed(a.error());
    const auto& [path, content] = *a;
    auto target = Confine(roots_, path);
    if (!target) return Failed(target.error());
    if (auto st = MkdirParents(*target); !st) {
      return Failed(base::Errorf("mkdir %s: %w", base::path::DirOf(path), st.error()));
    }
    auto wrote = WriteTo(ctx, *target, content);
    if (!wrote) return Failed(base::Errorf("write %s: %w", path, wrote.error()));
    return {base::Sprintf("wrote %d bytes to %s", static_cast<int64_t>(content.size()), path) + *wrote,
            std::nullopt};
  }

  // A file that does not exist (ErrNotExist) previews as a creation from empty text. Any other
  // read error fails the preview. Otherwise the diff is a modification against the file's decoded
  // text.
  base::Result<diff::Change> Preview(std::string_view raw) override {
    PL_ASSIGN_OR_RETURN(auto a, parse(raw));
    const auto& [path, content] = a;
    auto old = ReadFileEncoded(path);
    if (!old) {
      if (old.error().Is(base::ErrNotExist)) return diff::Build(path, "", content, diff::kKindCreate);
      return base::Fail(base::Errorf("read %s: %w", path, old.error()));
    }
    return diff::Build(path, old->Text, content, diff::kKindModify);
  }

 private:
  // Both fields are type-checked before the emptiness check, so a wrongly typed content is
  // reported even when path is empty. Empty content is allowed and writes an empty file.
  base::Result<std::pair<std::string, std::string>> parse(std::string_view raw) const {
    auto a = Args::Parse(raw);
    if (!a) return base::Fail(InvalidArgs(a.error()));
    auto path = a->String("path");
    if (!path) return base::Fail(InvalidArgs(path.error()));
    auto content = a->String("content");
    if (!content) return base::Fail(InvalidArgs(content.error()));
    if (path->empty()) return base::Fail(base::Error("path is required"));
    return std::pair{ResolveIn(work_dir_, *path), std::move(*content)};
  }

  const WriteRoots roots_;
  const std::string work_dir_;
};

}  // namespace

std::shared_ptr<Tool> NewWriteFile(WriteRoots roots, std::string work_dir) {
  return std::make_shared<WriteFile>(std::move(roots), std::move(work_dir));
}

}  // namespace penlark::tool::builtin
