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

// How a program tells its options from its operands, and where an option's value stands.
enum class OptStyle {
  // getopt_long: "-abc" groups flags; a short option's value is the rest of its word ("-ofile")
  // or the next word; a long one's "--name=value" or the next word, and a long name may be
  // shortened to a unique prefix.
  Getopt,
  // Each option a word of its own, named in full: "-X value", "--name value", "--name=value"
  // (git before its sub-command, test).
  Exact,
  // Each option a word of its own with one dash before its name, its value the next word (find).
  SingleDash,
  // Go's flag package: "-name" or "--name", its value "=value" or the next word; no groups.
  GoFlag,
};

// What a program's option parser knows, one entry per option. Short options are letters, long
// ones names without their dashes (in the GoFlag and SingleDash styles every option is long).
// An option that is not listed is read as a flag without a value (so that a value letter hidden
// behind it in a group is still seen), or, in a closed table, refused.
struct OptSpec {
  OptStyle Style = OptStyle::Getopt;
  std::string_view ShortFlags{};     // take no value (listed where the table is closed)
  std::string_view ShortValued{};    // take a value: attached ("-ofile") or the next word
  std::string_view ShortOptional{};  // take a value only when attached ("-Iseconds")
  std::string_view ShortPath{};      // take a value that is a file or folder the program reads
  std::string_view ShortDanger{};    // write a file, run a program or connect
  std::vector<std::string_view> LongFlags{};
  std::vector<std::string_view> LongValued{};    // "--name=value" or "--name value"
  std::vector<std::string_view> LongOptional{};  // a value only as "--name=value"
  std::vector<std::string_view> LongPath{};      // valued, and the value is a file or folder it reads
  std::vector<std::string_view> LongDanger{};
  // Options after which the first operand is not a pattern: they give it, or ask for none.
  std::string_view ShortPattern{};
  std::vector<std::string_view> LongPattern{};
  bool AllowPlus = true;       // "+word" is an operand (less reads it as a command)
  bool Closed = false;         // an option not listed is refused
  bool StopAtOperand = false;  // every word from the first operand on is an operand
};

struct Opt {
  std::string Name;  // "-o" or "--output" (the full name when the abbreviation is unique)
  std::string Value;
  size_t At = 0;          // the word the value was read from; 0 when there is none
  bool Attached = false;  // the value is part of the option's own word ("-ofile", "--out=file")
  bool Path = false;      // the value is a file or folder the program reads
  bool Pattern = false;   // an option of OptSpec::ShortPattern or LongPattern
  bool Listed = true;     // the table knows it
};

struct ReadArgs {
  bool Danger = false;  // a dangerous option, or one a closed table does not list
  bool Unsure = false;  // a glob that could expand to an option
  size_t From = 0;      // the first word read
  std::vector<Opt> Opts;
  std::vector<std::string> Operands;
  std::vector<size_t> OperandAt;  // the word of each operand
};

// The one reader of options: the words from `from` on, as a program with the table `spec` reads
// them.
ReadArgs readOptions(const OptSpec& spec, const std::vector<Word>& words, size_t from);
bool hasOpt(const ReadArgs& r, std::string_view name);
// The value of the last option named `name` ("-v" or "--long"), when it has one.
const Opt* findOpt(const ReadArgs& r, std::string_view name);
bool contains(const std::vector<std::string_view>& v, std::string_view s);
// A glob that could expand to a word beginning with "-" (it is read before any "--").
bool couldBeOption(const Word& w);
// Whether a table lists an option that writes a file, runs a program or connects.
bool listsDanger(const OptSpec& spec);

// How an option of a table (a letter or a long name) may be written, each spelling as the words
// it takes, with `value` as the value of one that takes a value: the forms the program's parser
// accepts (attached, with "=", as the next word, grouped behind a flag, shortened), and for
// one that takes no value or takes it only attached, the option alone.
std::vector<std::vector<std::string>> Spellings(const OptSpec& spec, std::string_view name,
                                                std::string_view value);

// ---- what a command reads (bash_options.cpp) ----

// How git reaches what it prints of a repository: beside what the file system shows, the
// repository's history holds every file it ever tracked, whatever the sandbox hides.
enum class GitRead {
  None,  // not through git: a file or folder read as any program reads it
  // A path whose content git may print from the history: every place of secrets at or below it
  // counts.
  Path,
  // The same for a file it prints by name ("rev:./path"), which limits no patch.
  Shown,
  // A word git takes for a path when one of that name exists (then as Path), else for a
  // revision, which shows nothing by itself.
  PathOrRevision,
  // The same, but where a revision may name any object, a file's content among them (show,
  // diff, grep): then the whole repository is read.
  PathOrObject,
  // Text is a path from the top of the repository around the folder Repo ("HEAD:path").
  FromTop,
  // The whole repository around the folder Repo: its top, and every place of secrets below.
  Whole,
  // The whole repository, unless a path of the same command limits what git shows.
  WholeUnlessPaths,
};

// One file or folder a command reads, as the program gets it.
struct Read {
  // The path; for an Unknown one its shape ("*" for each part known only when the line runs).
  std::string Text;
  std::string Pattern;  // for a glob, the pattern bash matches: the names it matches are read instead
  std::string Raw;      // as written
  bool Unknown = false;
  bool Listing = false;  // the folder bash lists to expand a glob
  bool Pipe = false;     // the output of a process substitution: no file is opened
  GitRead Git = GitRead::None;
  std::string Repo{};  // for a read through git, the folder git runs in (relative, like Text)
};

void addWord(std::vector<Read>& out, const Word& w);
// The value of an option, as a file or folder taken from `base`.
void addValue(std::vector<Read>& out, const std::vector<Word>& w, const Opt& o, const std::string& base = {});
// The values of the options that name a file or folder it reads, each taken from `base`.
void addPathValues(std::vector<Read>& out, const std::vector<Word>& w, const ReadArgs& r,
                   const std::string& base = {});
// A path taken from the folder `base` (relative to where the line runs; empty: that folder).
std::string below(const std::string& base, const std::string& p);
// A relative path that stays below the folder it is taken from.
bool insideRelative(std::string_view p);
// A path below the folder a program was moved to ("git -C sub"); a glob there is expanded by
// bash where the line runs, so what the program reads is not known.
void addBelow(std::vector<Read>& out, const std::string& base, const Word& w);

// Where a program finds the files and folders it reads besides its options' values.
struct ReadSpec {
  bool Operands = true;  // its operands are files or folders
  // Its operands are page names; one with a "/" (or any, with -l/--local-file) is a file.
  bool PageNames = false;
  bool Cwd = false;  // with no path operand it reads the folder it runs in
  // Its first operand is a pattern, unless an option of the table's pattern lists is given.
  bool PatternFirst = false;
};

// The reads of a command as its ReadSpec and its options tell them; `cwd` is set when it reads
// the folder it runs in.
std::vector<Read> specReads(const ReadSpec& spec, const std::vector<Word>& w, const ReadArgs& r, bool& cwd);

// ---- the rows ----

// The files and folders a command reads, as written (globs not yet expanded, "<" inputs left
// to the caller), given its words as its table reads them (`r`: after the program, or after its
// sub-command); `cwd` is set when it reads the folder it runs in.
using ReadsFn = std::vector<Read> (*)(const std::vector<Word>& w, const ReadArgs& r, bool& cwd);
struct ReadsNothing {};  // it reads no file it is told of (echo, pwd, uname...)
// What a program reads. Every row states it; std::monostate is a row that does not.
using Reading = std::variant<std::monostate, ReadsNothing, ReadSpec, ReadsFn>;

// What the words after the program can do besides naming what it reads.
enum class Danger {
  Unstated,
  None,     // no option or operand writes a file or runs a program: a glob or a plain
            // variable cannot turn into a dangerous word
  Checked,  // some do: every word must be read as written, and the table's dangerous options
            // and Refuses find them
};

// A sub-command that only reads (lower case), with the table of its options.
struct SubCommand {
  std::string_view Name;
  OptSpec Opts{};
};

struct ProgramRow {
  std::string_view Name;  // lower case
  // Why even its reading forms ask: what they need that a line run unasked does not get (the
  // network, a daemon, the machine's processes). Empty for a program whose reading forms run
  // unasked.
  std::string_view Asks{};
  // Its options (for a program with sub-commands, those before the sub-command).
  OptSpec Opts{};
  // For a program with sub-commands, the ones that only read; empty otherwise.
  std::vector<SubCommand> SubCommands{};
  // Where the sub-command stands, past the program's own options; 0 when those options are not
  // all harmless. `reads_checked`: what the command reads will be looked up where the line runs
  // and asked about when it lies outside the workspace. Unset: the second word.
  size_t (*SubCommandAt)(const std::vector<Word>& w, bool reads_checked) = nullptr;
  Danger Options = Danger::Unstated;
  // True when the words, as the table reads them (`r`), write a file, run a program, connect,
  // set something or show a process's environment in a way no dangerous option of the table
  // tells: an operand, a script, a value. Unset: nothing but the table's options does.
  bool (*Refuses)(const std::vector<Word>& w, const ReadArgs& r) = nullptr;
  Reading Reads{};
  bool Descends = false;  // it descends into the folders it is given and reads the files there
  // It runs the command that follows its own options and operands (the parser nests it), which
  // is judged as that program itself.
  bool Wraps = false;
};

// A row that states all it must: why it asks, or what its options do and what it reads; and a
// row whose options are checked names a check (dangerous options in its tables, a closed table
// or Refuses). The classifier lets nothing of an incomplete row run unasked.
bool Complete(const ProgramRow& row);

// Every program the classifier knows, one row each.
const std::vector<ProgramRow>& ProgramRows();
// The row of a program by its lower-case name; null when there is none.
const ProgramRow* FindProgram(std::string_view name);
// The sub-command of a row by its name in any case; null when it has none of that name.
const SubCommand* FindSubCommand(const ProgramRow& row, std::string_view name);

// ---- rows' own readers, in the files of their kind ----

// sed and awk, whose scripts are read (bash_scripts.cpp).
const OptSpec& sedOptions();
bool sedRefuses(const std::vector<Word>& w, const ReadArgs& r);
std::vector<Read> sedReads(const std::vector<Word>& w, const ReadArgs& r, bool& cwd);
const OptSpec& awkOptions();
bool awkRefuses(const std::vector<Word>& w, const ReadArgs& r);
std::vector<Read> awkReads(const std::vector<Word>& w, const ReadArgs& r, bool& cwd);

// Programs with sub-commands (bash_subcommands.cpp).
const OptSpec& gitOptions();
std::vector<SubCommand> gitSubCommands();
size_t gitSubcommandIndex(const std::vector<Word>& w, bool reads_checked);
bool gitRefuses(const std::vector<Word>& w, const ReadArgs& r);
std::vector<Read> gitReads(const std::vector<Word>& w, const ReadArgs& r, bool& cwd);
std::vector<SubCommand> goSubCommands();
bool goRefuses(const std::vector<Word>& w, const ReadArgs& r);
std::vector<Read> goReads(const std::vector<Word>& w, const ReadArgs& r, bool& cwd);

}  // namespace penlark::permission::internal
