// The language-server manager: a table of server definitions by language, the mapping of a
// file's extension to its language, one server per language started on first use, and the
// model's way of naming a place in code (file, 1-based line, symbol text) turned into protocol
// positions and the servers' answers into short text.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "lsp/client.h"

namespace penlark::lsp {

// One server definition.
struct ServerSpec {
  std::string Command;                     // the program's name (looked up on PATH) or path
  std::vector<std::string> Args;           // its arguments
  std::map<std::string, std::string> Env;  // added to the environment
  std::string LanguageID;                  // sent when a document is opened
  std::vector<std::string> Extensions;     // with their leading dot
  std::string InstallHint;                 // one line, shown when the command is missing
  bool operator==(const ServerSpec&) const = default;
};

// Language key to definition.
using SpecTable = std::map<std::string, ServerSpec>;

// The built-in table (a new one on every call).
SpecTable DefaultSpecs();

// The table with each configured server laid over the row of its key field by field (a non-empty
// text or a present list or table, even an empty one, replaces the built-in field; a new key adds
// a row); an empty language id becomes the key.
SpecTable OverlaySpecs(SpecTable table, const config::LSPConfig& cfg);

// The error of a server program missing from PATH.
struct NotInstalledError {
  std::string Command;
  std::string Hint;
};

// The position of the first occurrence of symbol on the 1-based line of text, its column in
// bytes for "utf-8" and in UTF-16 code units for any other encoding.
base::Result<Position> Locate(std::string_view text, int64_t line, std::string_view symbol,
                              std::string_view encoding);

// A definition or references result as locations (a location, a list of them or a list of
// location links); anything else gives none.
struct Location {
  std::string URI;
  lsp::Range Range;
};
std::vector<Location> ParseLocations(std::string_view result);

// The text of a hover result's contents: a string, a markup or marked-string object's value, or
// a list of those joined by line feeds.
std::string MarkedToText(std::string_view contents);

// "no diagnostics for <path>", or a count line and one line per diagnostic.
std::string FormatDiagnostics(const std::vector<Diagnostic>& diags, std::string_view display_path);

class Manager {
 public:
  // No server starts here. ws_root is made absolute.
  Manager(std::string ws_root, SpecTable specs);
  // Closes the servers still running.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Result<std::string> Definition(const base::Context& ctx, const std::string& file, int64_t line,
                                       const std::string& symbol);
  base::Result<std::string> References(const base::Context& ctx, const std::string& file, int64_t line,
                                       const std::string& symbol);
  base::Result<std::string> Hover(const base::Context& ctx, const std::string& file, int64_t line,
                                  const std::string& symbol);
  base::Result<std::string> Diagnostics(const base::Context& ctx, const std::string& file);

  // Shuts every running server down, then cancels the root context, which kills any server whose
  // start was still in progress. Reports nothing.
  void Close();

  // How long Diagnostics waits for a publication of the current version.
  static constexpr base::Duration kDiagnosticsWait = std::chrono::seconds(2);

 private:
  struct Prepared {
    std::shared_ptr<Client> C;
    std::string URI;
    Position Pos;
  };
  std::string abs(const std::string& path) const;
  std::string rel(const std::string& abs_path) const;
  base::Result<std::shared_ptr<Client>> resolve(const base::Context& ctx, const std::string& abs_path);
  base::Result<std::shared_ptr<Client>> spawn(const ServerSpec& spec);
  base::Result<Prepared> prepare(const base::Context& ctx, const std::string& file, int64_t line,
                                 const std::string& symbol);
  base::Result<std::string> locations(const base::Context& ctx, bool references, const std::string& file,
                                      int64_t line, const std::string& symbol);
  std::string formatLocations(std::string_view word, std::vector<Location> locs) const;

  base::Context root_;
  base::CancelFunc cancel_;
  std::string ws_root_;
  SpecTable specs_;
  std::map<std::string, std::string> ext_index_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Client>> clients_;
  std::map<std::string, std::shared_ptr<base::Channel<int>>> starting_;
};

}  // namespace penlark::lsp
