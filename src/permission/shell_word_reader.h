// Reading one shell word the way bash reads it before it runs: quotes and escapes removed, the
// home folder put for "~" and "$HOME", "$'...'" decoded, brace expansions spelled out, and every
// part known only when the line runs marked in the word's shape.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace penlark::permission::internal {

// One word of a command line as the reader leaves it.
struct Word {
  std::string Raw;      // the source text of the word
  std::string Text;     // after quote and escape removal, "~" and "$HOME" resolved; Raw when !Static
  std::string Pattern;  // the glob pattern bash would match (quoted glob characters escaped)
  bool Literal = true;  // nothing left for bash to expand except "~" and a pathname glob
  bool Static = true;   // the value is known before the line runs
  bool Glob = false;    // holds an unquoted "*", "?" or "[...]"
  // Not literal only because of plain named-variable expansions ("$NAME", "${NAME}").
  bool PlainVars = false;
  std::vector<std::string> Braces;  // the words of a brace expansion, when it holds one
  // For a word that is not Static, its text with every part known only when the line runs as
  // "*": what the word could stand for.
  std::string Shape;
  bool Vanishes = false;  // only certainly-empty unquoted expansions: bash passes no word
  // The whole word is one "<(...)": bash passes the name of a pipe that carries the output of the
  // commands inside, which the parser nests in the command. Set by the parser.
  bool ProcessInput = false;
};

// Whether c may begin a shell variable name (a letter or "_").
bool IsNameStart(char c);

// Reads text as one word into w (w.Raw is text). `positionals_empty`: "$1"... "$@" and "$*" are
// certainly empty where the word runs (the top level of "bash -c LINE", given no arguments).
// False when the text is not one well-formed word.
bool ReadWord(std::string_view text, std::string_view home, bool positionals_empty, Word& w);

}  // namespace penlark::permission::internal
