// What the read-only classifier knows of each program it lets run unasked (internal to the
// permission module): one row per program, with its reading sub-commands, what in its words
// writes a file, runs a program or connects, and what it reads. The rows are in
// bash_programs.cpp; the classifier itself (bash_readonly.cpp) knows no program by name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "permission/shell_parse.h"

namespace penlark::permission::internal {

inline bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// ---- options read as the program reads them (bash_options.cpp) ----

// What a program's option parser knows. Unknown short options are read as flags (so a value
// letter hidden behind one is still seen); unknown long options as flags without a value.
struct OptSpec {
  std::string_view ShortValued;    // take a value: attached ("-ofile") or the next word
  std::string_view ShortOptional;  // take a value only when attached ("-Iseconds")
  std::string_view ShortDanger;    // write a file or run a program
  std::vector<std::string_view> LongValued;
  std::vector<std::string_view> LongFlags;
  std::vector<std::string_view> LongDanger;
  bool AllowPlus = true;  // "+word" is an operand (less reads it as a command)
};

struct Opt {
  std::string Name;  // "-o" or "--output" (the full name when the abbreviation is unique)
  std::string Value;
  size_t At = 0;          // the word the value was read from; 0 when there is none
  bool Attached = false;  // the value is part of the option's own word ("-ofile", "--out=file")
};

struct ReadArgs {
  bool Danger = false;
  std::vector<Opt> Opts;
  std::vector<std::string> Operands;
  std::vector<size_t> OperandAt;  // the word of each operand
};

ReadArgs readOptions(const OptSpec& spec, const std::vector<Word>& words, size_t from);
bool hasOpt(const ReadArgs& r, std::string_view name);
bool contains(const std::vector<std::string_view>& v, std::string_view s);
// A glob that could expand to a word beginning with "-" (it is read before any "--").
bool couldBeOption(const Word& w);

// ---- what a command reads (bash_options.cpp) ----

// One file or folder a command reads, as the program gets it.
struct Read {
  // The path; for an Unknown one its shape ("*" for each part known only when the line runs).
  std::string Text;
  std::string Pattern;  // for a glob, the pattern bash matches: the names it matches are read instead
  std::string Raw;      // as written
  bool Unknown = false;
  bool Listing = false;  // the folder bash lists to expand a glob
};

void addWord(std::vector<Read>& out, const Word& w);
// The value of an option that names a file or folder.
void addValue(std::vector<Read>& out, const std::vector<Word>& w, const Opt& o);
// A path taken from the folder `base` (relative to where the line runs; empty: that folder).
std::string below(const std::string& base, const std::string& p);
// A relative path that stays below the folder it is taken from.
bool insideRelative(std::string_view p);
// A path below the folder a program was moved to ("git -C sub"); a glob there is expanded by
// bash where the line runs, so what the program reads is not known.
void addBelow(std::vector<Read>& out, const std::string& base, const Word& w);

// Where a program finds the files and folders it reads, told by its options and operands.
struct ReadSpec {
  OptSpec Opts{};
  std::string_view PathShort{};  // options whose value is a file or folder it reads
  std::vector<std::string_view> PathLong{};
  bool Operands = true;  // its operands are files or folders
  // Its operands are page names; one with a "/" (or any, with -l/--local-file) is a file.
  bool PageNames = false;
  bool Cwd = false;  // with no path operand it reads the folder it runs in
  // Its first operand is a pattern, unless one of these options gives it.
  bool PatternFirst = false;
  std::string_view PatternShort{};
  std::vector<std::string_view> PatternLong{};
};

// The reads of a command as its ReadSpec tells them; `cwd` is set when it reads the folder it
// runs in.
std::vector<Read> specReads(const ReadSpec& spec, const std::vector<Word>& w, bool& cwd);

// ---- the rows ----

// The files and folders a command reads, as written (globs not yet expanded, "<" inputs left
// to the caller); `cwd` is set when it reads the folder it runs in.
using ReadsFn = std::vector<Read> (*)(const std::vector<Word>& w, bool& cwd);
struct ReadsNothing {};  // it reads no file it is told of (echo, pwd, uname...)
// What a program reads. Every row states it; std::monostate is a row that does not.
using Reading = std::variant<std::monostate, ReadsNothing, ReadSpec, ReadsFn>;

// What the words after the program can do besides naming what it reads.
enum class Danger {
  Unstated,
  None,     // no option or operand writes a file or runs a program: a glob or a plain
            // variable cannot turn into a dangerous word
  Checked,  // some do: every word must be read as written, and Refuses finds them
};

struct ProgramRow {
  std::string_view Name;  // lower case
  // Why even its reading forms ask: what they need that a line run unasked does not get (the
  // network, a daemon, the machine's processes). Empty for a program whose reading forms run
  // unasked.
  std::string_view Asks{};
  // For a program with sub-commands, the ones that only read (lower case); empty otherwise.
  std::vector<std::string_view> SubCommands{};
  // Where the sub-command stands, past the program's own options; 0 when those options are not
  // all harmless. `reads_checked`: what the command reads will be looked up where the line runs
  // and asked about when it lies outside the workspace. Unset: the second word.
  size_t (*SubCommandAt)(const std::vector<Word>& w, bool reads_checked) = nullptr;
  Danger Options = Danger::Unstated;
  // True when the words from `from` on (after the program, or after its sub-command) write a
  // file, run a program, connect, set something or show a process's environment. Unset: none does.
  bool (*Refuses)(const std::vector<Word>& w, size_t from) = nullptr;
  Reading Reads{};
  bool Descends = false;  // it descends into the folders it is given and reads the files there
};

// A row that states all it must: why it asks, or what its options do and what it reads. The
// classifier lets nothing of an incomplete row run unasked.
bool Complete(const ProgramRow& row);

// Every program the classifier knows, one row each.
const std::vector<ProgramRow>& ProgramRows();
// The row of a program by its lower-case name; null when there is none.
const ProgramRow* FindProgram(std::string_view name);

// ---- rows' own readers, in the files of their kind ----

// sed and awk, whose scripts are read (bash_scripts.cpp).
bool sedRefuses(const std::vector<Word>& w, size_t from);
std::vector<Read> sedReads(const std::vector<Word>& w, bool& cwd);
bool awkRefuses(const std::vector<Word>& w, size_t from);
std::vector<Read> awkReads(const std::vector<Word>& w, bool& cwd);

// Programs with sub-commands (bash_subcommands.cpp).
size_t gitSubcommandIndex(const std::vector<Word>& w, bool reads_checked);
bool gitRefuses(const std::vector<Word>& w, size_t from);
std::vector<Read> gitReads(const std::vector<Word>& w, bool& cwd);
bool goRefuses(const std::vector<Word>& w, size_t from);
std::vector<Read> goReads(const std::vector<Word>& w, bool& cwd);

}  // namespace penlark::permission::internal
