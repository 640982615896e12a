// Go source files as delete_symbol sees them: a full syntax check and the top-level declarations
// with their names, kinds, receivers, spans and doc comments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tool/builtin/confine.h"
#include "tool/tool.h"

namespace penlark::tool::builtin {

// One top-level declaration that can be named: a function, a method, a type (or interface), or
// one name of a constant or variable line. Offsets are bytes into the source.
struct GoSymbol {
  std::string Name;
  std::string Kind;                   // "func", "method", "type", "interface", "const" or "var"
  std::string Parent;                 // a method's receiver type, when it is T or *T; otherwise empty
  int64_t Line = 0;                   // 1-based line of Start
  size_t Start = 0;                   // the declaration's own text (the keyword of a function, else the name)
  std::optional<size_t> DocStart;     // the doc comment, when there is one
  size_t End = 0;                     // just past the declaration
  std::vector<std::string> Siblings;  // const and var: every name its line declares
};

// The language version of the vendored grammar (the runtime loads 13 and 14).
uint32_t GoGrammarVersion();

// Parses a whole Go file. Any syntax error (an ERROR or MISSING node of the grammar, a file that
// does not start with its package clause, a statement at top level, an import after another
// declaration) gives "LINE:COL: ..." naming the first one. Otherwise the file's symbols in order.
base::Result<std::vector<GoSymbol>> ParseGoSymbols(std::string_view src);

// text without the whole lines from the symbol's doc comment (or its start) through its end,
// text sharing those lines included.
std::string DeleteDeclarationLines(std::string_view text, const GoSymbol& s);

// delete_symbol bound to its write roots and working directory.
std::shared_ptr<Tool> NewDeleteSymbol(WriteRoots roots, std::string work_dir);

}  // namespace penlark::tool::builtin
