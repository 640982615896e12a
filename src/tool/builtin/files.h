// The file tools: read_file and the writers (write_file, edit_file, multi_edit, delete_range,
// notebook_edit), and what they share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "tool/builtin/confine.h"
#include "tool/tool.h"

namespace penlark::tool::builtin {

std::shared_ptr<Tool> NewReadFile(std::string work_dir);
std::shared_ptr<Tool> NewWriteFile(WriteRoots roots, std::string work_dir);
std::shared_ptr<Tool> NewEditFile(WriteRoots roots, std::string work_dir);
std::shared_ptr<Tool> NewMultiEdit(WriteRoots roots, std::string work_dir);
std::shared_ptr<Tool> NewDeleteRange(WriteRoots roots, std::string work_dir);
std::shared_ptr<Tool> NewNotebookEdit(WriteRoots roots, std::string work_dir);

// Lines of read_file's page: at most this many bytes per line, line feed included.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;
inline constexpr int64_t kDefaultReadLimit = 2000;

// ---- arguments ---------------------------------------------------------------------------------

// A call's arguments: a JSON object (null counts as empty). Missing or null keys read as empty
// texts and zero numbers; a value of the wrong type is an error.
class Args {
 public:
  static base::Result<Args> Parse(std::string_view raw);
  base::Result<std::string> String(const std::string& key) const;
  base::Result<int64_t> Int(const std::string& key) const;
  const base::json::Value& Raw() const { return v_; }

 private:
  base::json::Value v_;
};

// "invalid args: %w".
base::Error InvalidArgs(const base::Error& cause);

// A schema object with the given properties (a JSON object text) and required keys.
std::string ObjectSchema(const base::json::Value& properties,
                         std::initializer_list<std::string_view> required);
base::json::Value StringProp(std::string_view description);

tool::ExecResult Failed(base::Error e);

}  // namespace penlark::tool::builtin
