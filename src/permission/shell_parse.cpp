#include "permission/shell_parse.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/path.h"
#include "permission/shell_parse_worker.h"
#include "permission/shell_word_reader.h"
#include "permission/shell_words.h"

// The grammar's entry point, named by its generator.
extern "C" const TSLanguage* tree_sitter_bash(void);  // NOLINT(readability-identifier-naming)

namespace penlark::permission::internal {
namespace {

// Scripts given to "sh -c" or "eval" are read again; deeper nesting than this is not understood.
constexpr int kMaxDepth = 8;
// Nodes nested deeper than this in the tree are not walked: the line is not understood.
constexpr int kMaxWalkDepth = 512;
// Lines up to this length are parsed in the process; longer ones in a parse worker, which can be
// stopped. The steepest shape known (a pipeline of one-letter stages with runs of "!" and an
// unclosed quote) triples the parser's work about every 13 bytes: 5 ms at 118 bytes, 0.85 s at
// 196, hours past 250. At 64 bytes it takes microseconds, with room for a shape twice as steep.
// A parse in a worker costs some microseconds more than one here.
constexpr size_t kInProcessBytes = 64;

// ---- the tree ----

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};

// The thread's parser, reset: a parse that ran out of time would otherwise be resumed by the
// next call, and the scanner keeps state between parses. Every parse starts from nothing.
TSParser* threadParser(uint64_t budget_micros) {
  thread_local std::unique_ptr<TSParser, ParserDeleter> parser = [] {
    std::unique_ptr<TSParser, ParserDeleter> p(ts_parser_new());
    ts_parser_set_language(p.get(), tree_sitter_bash());
    return p;
  }();
  ts_parser_reset(parser.get());
  ts_parser_set_timeout_micros(parser.get(), budget_micros);
  return parser.get();
}

bool isWordNode(std::string_view type) {
  static const std::unordered_set<std::string_view> kTypes = {"word",
                                                              "string",
                                                              "raw_string",
                                                              "ansi_c_string",
                                                              "translated_string",
                                                              "concatenation",
                                                              "number",
                                                              "simple_expansion",
                                                              "expansion",
                                                              "command_substitution",
                                                              "process_substitution",
                                                              "arithmetic_expansion",
                                                              "brace_expression",
                                                              "$"};
  return kTypes.contains(type);
}

class Builder {
 public:
  Builder(std::string_view src, std::string_view home, int depth, bool positionals_empty,
          const ParseLimits& limits, Line& line)
      : src_(src),
        home_(home),
        depth_(depth),
        positionals_empty_(positionals_empty),
        limits_(limits),
        line_(line) {}

  void Run() {
    if (!WithinLimits(src_, limits_)) {
      line_.Ok = false;
      return;
    }
    TSParser* parser = threadParser(limits_.BudgetMicros);
    std::unique_ptr<TSTree, TreeDeleter> tree(
        ts_parser_parse_string(parser, nullptr, src_.data(), static_cast<uint32_t>(src_.size())));
    if (!tree) {
      // Out of time: the parser must not resume this parse with the next line.
      ts_parser_reset(parser);
      line_.Ok = false;
      return;
    }
    TSNode root = ts_tree_root_node(tree.get());
    if (ts_node_has_error(root)) line_.Ok = false;
    statement(root, line_.Commands);
  }

 private:
  std::string_view text(TSNode n) const {
    uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
    if (b > src_.size() || a > b) return {};
    return src_.substr(a, b - a);
  }

  static std::string_view type(TSNode n) { return ts_node_type(n); }

  Word word(TSNode n) {
    Word w;
    if (!ReadWord(text(n), home_, positionals_empty_, w)) line_.Ok = false;
    return w;
  }

  // The commands inside a word, a redirect or any other node: substitutions and process
  // substitutions, wherever the grammar put them.
  void substitutions(TSNode n, std::vector<Command>& out) {
    Deeper deeper(*this);
    if (deeper.TooDeep()) return;
    std::string_view t = type(n);
    if (t == "command_substitution" || t == "process_substitution") {
      (t == "command_substitution" ? line_.Substitution : line_.ProcessSubst) = true;
      if (t == "process_substitution") ++line_.ProcessSubsts;
      for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) statement(ts_node_named_child(n, i), out);
      return;
    }
    if (t == "ERROR" || ts_node_is_missing(n)) line_.Ok = false;
    for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) substitutions(ts_node_named_child(n, i), out);
  }

  // Returns the file a "<" redirection reads, when its name is known.
  std::string redirect(TSNode n, std::vector<Command>& nested) {
    std::string_view t = type(n);
    Redirect r;
    if (t == "heredoc_redirect" || t == "herestring_redirect") {
      line_.InlineInput = true;
      r.Op = t == "heredoc_redirect" ? "<<" : "<<<";
      r.Safe = true;
      line_.Redirects.push_back(r);
      substitutions(n, nested);
      return {};
    }
    if (t != "file_redirect") {
      line_.Ok = false;
      substitutions(n, nested);
      return {};
    }
    std::vector<TSNode> dest;
    for (uint32_t i = 0; i < ts_node_child_count(n); ++i) {
      TSNode c = ts_node_child(n, i);
      if (!ts_node_is_named(c)) {
        r.Op = std::string(type(c));
      } else if (type(c) != "file_descriptor") {
        dest.push_back(c);
      }
    }
    if (dest.size() > 1) line_.Ok = false;  // bash reads one word there
    Word target;
    if (!dest.empty()) {
      target = word(dest[0]);
      substitutions(dest[0], nested);
    }
    r.Target = target.Text;
    bool digits = !target.Text.empty() && std::all_of(target.Text.begin(), target.Text.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (r.Op == "<&-" || r.Op == ">&-") {
      r.Safe = true;
    } else if (r.Op == ">&" || r.Op == "<&") {
      r.Safe =
          target.Literal && target.Static && (digits || target.Text == "-" || target.Text == "/dev/null");
    } else if (r.Op == "<") {
      // bash itself connects for "/dev/tcp/HOST/PORT" and "/dev/udp/HOST/PORT".
      const std::string clean = base::path::Clean(target.Text);
      const bool network = clean.starts_with("/dev/tcp/") || clean.starts_with("/dev/udp/");
      r.Safe = target.Literal && target.Static && !target.Glob && !network;
    } else {
      r.Safe = target.Literal && target.Static && target.Text == "/dev/null";
    }
    std::string input = r.Op == "<" && target.Static ? target.Text : std::string();
    line_.Redirects.push_back(std::move(r));
    return input;
  }

  // Counts the walk's depth for as long as it lives; past the bound the line is not understood.
  class Deeper {
   public:
    explicit Deeper(Builder& b) : b_(b) { ++b_.walk_depth_; }
    ~Deeper() { --b_.walk_depth_; }
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;
    bool TooDeep() const {
      if (b_.walk_depth_ <= kMaxWalkDepth) return false;
      b_.line_.Ok = false;
      return true;
    }

   private:
    Builder& b_;
  };

  // One child of a list, pipeline, group or other compound node.
  void compoundChild(TSNode c, std::vector<Command>& out) {
    if (!ts_node_is_named(c)) {
      std::string_view tok = type(c);
      if (tok == "&") line_.Background = true;
      if (ts_node_is_missing(c)) line_.Ok = false;
      return;
    }
    statement(c, out);
  }

  // "a && b || c | d" nests to the left, one level per operator: the chain is walked in a loop
  // so that a long one costs no stack.
  void chain(TSNode n, std::vector<Command>& out) {
    std::vector<TSNode> levels{n};
    for (;;) {
      TSNode first = ts_node_child(levels.back(), 0);
      if (ts_node_is_null(first) || !ts_node_is_named(first)) break;
      std::string_view ft = type(first);
      if (ft != "list" && ft != "pipeline") break;
      levels.push_back(first);
    }
    for (size_t k = levels.size(); k-- > 0;) {
      TSNode level = levels[k];
      uint32_t count = ts_node_child_count(level);
      for (uint32_t i = k + 1 == levels.size() ? 0 : 1; i < count; ++i)
        compoundChild(ts_node_child(level, i), out);
    }
  }

  void statement(TSNode n, std::vector<Command>& out) {
    Deeper deeper(*this);
    if (deeper.TooDeep()) return;
    std::string_view t = type(n);
    if (ts_node_is_missing(n) || t == "ERROR") line_.Ok = false;
    if (t == "comment" || t == "heredoc_body") return;
    if (t == "command") {
      out.push_back(command(n));
      return;
    }
    if (t == "test_command" && ts_node_child_count(n) > 0 &&
        (text(ts_node_child(n, 0)) == "[" || text(ts_node_child(n, 0)) == "[[")) {
      out.push_back(testCommand(n));
      return;
    }
    if (t == "variable_assignment") {
      Command c;
      c.Assignments = 1;
      substitutions(n, c.Nested);
      out.push_back(std::move(c));
      return;
    }
    if (t == "file_redirect" || t == "heredoc_redirect" || t == "herestring_redirect") {
      redirect(n, out);
      return;
    }
    if (t == "redirected_statement") {
      // The grammar may attach a redirection to a whole list; an input file counts as read by
      // every command of it.
      std::vector<Command> body;
      std::vector<std::string> inputs;
      for (uint32_t i = 0; i < ts_node_child_count(n); ++i) {
        TSNode c = ts_node_child(n, i);
        std::string_view ct = type(c);
        if (ts_node_is_missing(c) || ct == "ERROR") line_.Ok = false;
        if (!ts_node_is_named(c)) continue;
        if (ct == "file_redirect" || ct == "heredoc_redirect" || ct == "herestring_redirect") {
          std::string in = redirect(c, body);
          if (!in.empty()) inputs.push_back(std::move(in));
        } else {
          statement(c, body);
        }
      }
      for (auto& cmd : body) {
        cmd.Inputs.insert(cmd.Inputs.end(), inputs.begin(), inputs.end());
        out.push_back(std::move(cmd));
      }
      return;
    }
    if (isWordNode(t)) {
      // Words outside a command: the list of a "for", the subject of a "case"...
      line_.Control = true;
      word(n);
      substitutions(n, out);
      return;
    }
    if (t == "list" || t == "pipeline") {
      chain(n, out);
      return;
    }
    static const std::unordered_set<std::string_view> kPlain = {"program", "compound_statement", "subshell",
                                                                "negated_command"};
    if (!kPlain.contains(t)) line_.Control = true;
    for (uint32_t i = 0; i < ts_node_child_count(n); ++i) compoundChild(ts_node_child(n, i), out);
  }

  Command command(TSNode n) {
    Command c;
    // Nodes with nothing between them are one word to bash, however the grammar split them: the
    // word is read from the source text they cover together.
    uint32_t word_start = 0, word_end = 0;
    bool in_word = false;
    // The nodes of the word being read, and the first of them.
    size_t word_nodes = 0;
    TSNode first_node{};
    auto flush = [&] {
      if (!in_word) return;
      const size_t before = c.Words.size();
      addWord(c, word_start, word_end);
      // A word that is one "<(...)" and nothing else names the pipe its commands write to.
      if (c.Words.size() > before && word_nodes == 1 && type(first_node) == "process_substitution" &&
          text(first_node).starts_with("<(")) {
        c.Words.back().ProcessInput = true;
      }
      in_word = false;
    };
    for (uint32_t i = 0; i < ts_node_child_count(n); ++i) {
      TSNode child = ts_node_child(n, i);
      std::string_view t = type(child);
      if (ts_node_is_missing(child) || t == "ERROR") line_.Ok = false;
      if (!ts_node_is_named(child) && t != "$") {
        // "=~" and "==" of a test written as a command, or any other token: not a plain word.
        line_.Ok = false;
        continue;
      }
      if (t == "variable_assignment") {
        flush();
        ++c.Assignments;
        substitutions(child, c.Nested);
        continue;
      }
      if (t == "file_redirect" || t == "heredoc_redirect" || t == "herestring_redirect") {
        flush();
        std::string in = redirect(child, c.Nested);
        if (!in.empty()) c.Inputs.push_back(std::move(in));
        continue;
      }
      if (t == "comment") continue;
      TSNode wnode = t == "command_name" ? ts_node_named_child(child, 0) : child;
      if (ts_node_is_null(wnode) || !isWordNode(type(wnode))) {
        line_.Ok = false;
        continue;
      }
      uint32_t start = ts_node_start_byte(child), end = ts_node_end_byte(child);
      if (end > src_.size() || start > end) {
        line_.Ok = false;
        continue;
      }
      if (!in_word || start != word_end) {
        flush();
        word_start = start;
        in_word = true;
        word_nodes = 0;
        first_node = wnode;
      }
      ++word_nodes;
      word_end = end;
      substitutions(wnode, c.Nested);
    }
    flush();
    nest(c);
    return c;
  }

  // The word bash reads from the source text between start and end, added to c's words.
  void addWord(Command& c, uint32_t start, uint32_t end) {
    Word w;
    if (!ReadWord(src_.substr(start, end - start), home_, positionals_empty_, w)) line_.Ok = false;
    if (!w.Vanishes) c.Words.push_back(std::move(w));
  }

  // A test in brackets, which the grammar reads as an expression (as it reads "((...))", which
  // stays control). "[ ... ]" is the test builtin, whose words bash reads as any command's: an
  // operator the grammar saw there ("&&", "<", "(") is a separator or redirection to bash, so
  // such a line is not understood. "[[ ... ]]" is bash's own, and its operators are kept as
  // words. Leaves with nothing between them are one word, as in command().
  Command testCommand(TSNode n) {
    Command c;
    std::vector<TSNode> leaves;
    testLeaves(n, leaves);
    const bool keyword = !leaves.empty() && text(leaves[0]) == "[[";
    uint32_t word_start = 0, word_end = 0;
    bool in_word = false;
    auto flush = [&] {
      if (!in_word) return;
      addWord(c, word_start, word_end);
      in_word = false;
    };
    for (TSNode leaf : leaves) {
      if (ts_node_is_missing(leaf) || type(leaf) == "ERROR") line_.Ok = false;
      const uint32_t start = ts_node_start_byte(leaf), end = ts_node_end_byte(leaf);
      if (end > src_.size() || start > end) {
        line_.Ok = false;
        continue;
      }
      const bool op =
          !ts_node_is_named(leaf) && text(leaf).find_first_of("|&;()<> \t\n") != std::string_view::npos;
      if (op && !keyword) line_.Ok = false;
      if (op || !in_word || start != word_end) {
        flush();
        word_start = start;
        in_word = true;
      }
      word_end = end;
      substitutions(leaf, c.Nested);
      if (op) flush();  // an operator is a word of its own, however close its neighbours stand
    }
    flush();
    return c;
  }

  // The tokens and words of a test expression, in order.
  void testLeaves(TSNode n, std::vector<TSNode>& out) {
    Deeper deeper(*this);
    if (deeper.TooDeep()) return;
    const uint32_t count = ts_node_child_count(n);
    if (count == 0 || isWordNode(type(n)) || type(n) == "extglob_pattern" || type(n) == "regex") {
      out.push_back(n);
      return;
    }
    for (uint32_t i = 0; i < count; ++i) testLeaves(ts_node_child(n, i), out);
  }

  // ---- commands run by other commands ----

  void nest(Command& c) {
    if (c.Words.empty() || !c.Words[0].Static) return;
    std::string prog = BareName(c.Words[0].Text);
    if (prog == "eval") {
      std::string script;
      for (size_t i = 1; i < c.Words.size(); ++i) {
        if (!c.Words[i].Static) {
          c.Opaque = true;
          return;
        }
        if (i > 1) script += ' ';
        script += c.Words[i].Text;
      }
      reparse(c, script, true);
      return;
    }
    static const std::unordered_set<std::string_view> kShells = {
        "sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "posh", "rbash", "yash", "fish"};
    if (kShells.contains(prog)) {
      shell(c);
      return;
    }
    if (prog == "find") {
      findExec(c);
      return;
    }
    size_t target = wrapperTarget(prog, c.Words);
    if (target == 0) return;
    if (prog == "env") {
      // "env -S 'rm -rf x'" splits its own string into the command: read as unknown.
      for (size_t i = 1; i < target && i < c.Words.size(); ++i) {
        const std::string& a = c.Words[i].Text;
        if (a.starts_with("--split") ||
            (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('S') != std::string::npos)) {
          c.Opaque = true;
        }
      }
    }
    if (target >= c.Words.size()) {
      // A wrapper with nothing to run; "sudo -s" and "sudo -i" start a shell that reads input.
      if (prog == "sudo" || prog == "doas") c.Opaque = true;
      return;
    }
    Command inner;
    inner.Words.assign(c.Words.begin() + static_cast<long>(target), c.Words.end());
    inner.OpenTail = prog == "xargs";
    c.Wrapper = true;
    nest(inner);
    c.Nested.insert(c.Nested.begin(), std::move(inner));
  }

  // Reads a script that `c` runs: "eval" runs it in the same shell (same positional
  // parameters), a shell started with -c gets its own.
  void reparse(Command& c, const std::string& script, bool same_shell) {
    if (depth_ + 1 > kMaxDepth) {
      line_.Ok = false;
      c.Opaque = true;
      return;
    }
    Line inner;
    std::string text = JoinContinuations(script);
    if (!text.empty() && text.back() != '\n' && text.back() != '\\') text.push_back('\n');
    Builder b(text, home_, depth_ + 1, same_shell && positionals_empty_, limits_, inner);
    b.Run();
    line_.Ok = line_.Ok && inner.Ok;
    line_.Control = line_.Control || inner.Control;
    line_.Background = line_.Background || inner.Background;
    line_.ProcessSubst = line_.ProcessSubst || inner.ProcessSubst;
    line_.ProcessSubsts += inner.ProcessSubsts;
    line_.Substitution = line_.Substitution || inner.Substitution;
    line_.InlineInput = line_.InlineInput || inner.InlineInput;
    for (auto& r : inner.Redirects) line_.Redirects.push_back(std::move(r));
    for (auto& n : inner.Commands) c.Nested.push_back(std::move(n));
  }

  void shell(Command& c) {
    bool dash_c = false;
    size_t i = 1;
    for (; i < c.Words.size(); ++i) {
      const Word& w = c.Words[i];
      if (!w.Static) {
        c.Opaque = true;
        return;
      }
      const std::string& a = w.Text;
      if (a == "--" || a == "-") {
        ++i;
        break;
      }
      if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
      if (a.starts_with("--")) continue;  // --login, --norc, --posix...
      if (a.find('c') != std::string::npos) dash_c = true;
      if (a.find('o') != std::string::npos || a.find('O') != std::string::npos) ++i;  // -o OPTION
    }
    if (!dash_c) {
      // With no script file the shell runs what it reads from its input.
      if (i >= c.Words.size() || c.Words[1].Text.find('s') != std::string::npos) c.Opaque = true;
      return;
    }
    if (i >= c.Words.size() || !c.Words[i].Static) {
      c.Opaque = true;
      return;
    }
    reparse(c, c.Words[i].Text, false);
  }

  void findExec(Command& c) {
    for (size_t i = 1; i < c.Words.size(); ++i) {
      const std::string& a = c.Words[i].Text;
      if (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir") continue;
      Command inner;
      inner.OpenTail = true;
      size_t j = i + 1;
      for (; j < c.Words.size() && c.Words[j].Text != ";" && c.Words[j].Text != "+"; ++j) {
        inner.Words.push_back(c.Words[j]);
      }
      if (!inner.Words.empty()) {
        nest(inner);
        c.Nested.push_back(std::move(inner));
      }
      i = j;
    }
  }

  // The index of the word a wrapper runs as its command, or 0 when `prog` is not a wrapper.
  static size_t wrapperTarget(std::string_view prog, const std::vector<Word>& w) {
    struct Spec {
      std::string_view Valued;                   // short options that take a value
      std::vector<std::string_view> LongValued;  // long options that take a value
      bool Assignments = false;                  // NAME=VALUE words before the command
      bool Operand = false;                      // one operand (a duration) before the command
    };
    static const std::vector<std::pair<std::string_view, Spec>> kWrappers = {
        {"command", {"", {}, false, false}},
        {"builtin", {"", {}, false, false}},
        {"exec", {"a", {}, false, false}},
        {"env",
         {"uCS",
          {"--unset", "--chdir", "--split-string", "--default-signal", "--ignore-signal", "--block-signal"},
          true,
          false}},
        {"time", {"fo", {"--format", "--output"}, false, false}},
        {"nice", {"n", {"--adjustment"}, false, false}},
        {"timeout", {"sk", {"--signal", "--kill-after"}, false, true}},
        {"nohup", {"", {}, false, false}},
        {"stdbuf", {"ioe", {"--input", "--output", "--error"}, false, false}},
        {"xargs",
         {"adEeIiLlnPs",
          {"--arg-file", "--delimiter", "--eof", "--replace", "--max-lines", "--max-args", "--max-procs",
           "--max-chars", "--process-slot-var"},
          false,
          false}},
        {"sudo",
         {"ughCDpRTUr",
          {"--user", "--group", "--host", "--close-from", "--chdir", "--prompt", "--chroot",
           "--command-timeout", "--other-user", "--role", "--type"},
          false,
          false}},
        {"doas", {"uC", {}, false, false}},
        {"setsid", {"", {}, false, false}},
        {"ionice", {"cnpPt", {"--class", "--classdata", "--pid", "--pgid", "--uid"}, false, false}},
        {"chrt", {"", {}, false, true}},
        {"unbuffer", {"", {}, false, false}},
    };
    auto it =
        std::find_if(kWrappers.begin(), kWrappers.end(), [&](const auto& e) { return e.first == prog; });
    if (it == kWrappers.end()) return 0;
    const Spec& spec = it->second;
    // "command -v x" and "command -V x" describe x without running it.
    if (prog == "command") {
      for (size_t k = 1; k < w.size() && w[k].Text.starts_with("-") && w[k].Text != "--"; ++k) {
        if (w[k].Text.find_first_of("vV") != std::string::npos) return 0;
      }
    }
    size_t i = 1;
    bool operand_done = !spec.Operand;
    for (; i < w.size(); ++i) {
      const std::string& a = w[i].Text;
      if (a == "--") {
        ++i;
        break;
      }
      if (a.size() > 1 && a[0] == '-' &&
          (prog != "nice" || !std::isdigit(static_cast<unsigned char>(a[1])))) {
        if (a.starts_with("--")) {
          std::string_view name = std::string_view(a).substr(0, a.find('='));
          bool valued = std::any_of(spec.LongValued.begin(), spec.LongValued.end(), [&](std::string_view l) {
            return name.size() > 2 && l.starts_with(name);
          });
          if (valued && a.find('=') == std::string::npos) ++i;
          continue;
        }
        for (size_t k = 1; k < a.size(); ++k) {
          if (spec.Valued.find(a[k]) != std::string_view::npos) {
            if (k + 1 == a.size()) ++i;
            break;
          }
        }
        continue;
      }
      if (prog == "nice" && a.size() > 1 && a[0] == '-') continue;  // nice -10
      if (spec.Assignments && a.find('=') != std::string::npos && IsNameStart(a[0])) continue;
      if (!operand_done) {
        operand_done = true;
        continue;
      }
      break;
    }
    return i;
  }

  std::string_view src_;
  std::string_view home_;
  int depth_;
  bool positionals_empty_;
  const ParseLimits& limits_;
  Line& line_;
  int walk_depth_ = 0;
};

void flatten(const std::vector<Command>& cmds, std::vector<const Command*>& out) {
  for (const auto& c : cmds) {
    out.push_back(&c);
    flatten(c.Nested, out);
  }
}

// A here-document whose body starts after the next line break.
struct PendingHeredoc {
  std::string Delimiter;   // after quote removal
  bool Raw = false;        // the delimiter was quoted: the body is taken as written
  bool StripTabs = false;  // "<<-"
};

bool isMeta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}

// Copies a here-document operator's delimiter word starting at s[i] to `out`; returns its
// unquoted text and whether any part of it was quoted.
PendingHeredoc readDelimiter(std::string_view s, size_t& i, std::string& out) {
  PendingHeredoc h;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) out.push_back(s[i++]);
  while (i < s.size() && !isMeta(s[i])) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      h.Raw = true;
      h.Delimiter.push_back(s[i + 1]);
      out.append(s.substr(i, 2));
      i += 2;
    } else if (c == '\'' || c == '"') {
      h.Raw = true;
      size_t close = s.find(c, i + 1);
      if (close == std::string_view::npos) close = s.size() - 1;
      h.Delimiter.append(s.substr(i + 1, close - i - 1));
      out.append(s.substr(i, close - i + 1));
      i = close + 1;
    } else {
      h.Delimiter.push_back(c);
      out.push_back(c);
      ++i;
    }
  }
  return h;
}

// Copies the bodies of the pending here-documents that start at s[i] (just after a line break).
void copyHeredocBodies(std::string_view s, size_t& i, std::vector<PendingHeredoc>& pending,
                       std::string& out) {
  for (const auto& h : pending) {
    while (i < s.size()) {
      // One logical line: an unquoted body loses its line continuations, as bash reads it.
      std::string line;
      while (i < s.size() && s[i] != '\n') {
        if (!h.Raw && s[i] == '\\' && i + 1 < s.size()) {
          if (s[i + 1] != '\n') line.append(s.substr(i, 2));
          i += 2;
          continue;
        }
        line.push_back(s[i++]);
      }
      out += line;
      bool ended = i < s.size();
      if (ended) {
        out.push_back('\n');
        ++i;
      }
      std::string_view cmp = line;
      if (h.StripTabs) {
        while (!cmp.empty() && cmp.front() == '\t') cmp.remove_prefix(1);
      }
      if (cmp == h.Delimiter || !ended) break;
    }
  }
  pending.clear();
}

}  // namespace

std::string JoinContinuations(std::string_view s) {
  if (s.find("\\\n") == std::string_view::npos) return std::string(s);
  // Where the scan is: unquoted (the line, inside $(...), `...` or ${...}) or in double quotes.
  enum class Ctx : uint8_t { Top, Double, Subst, Back, Brace };
  struct Frame {
    Ctx Kind;
    int Parens = 0;      // open parentheses of a $(...)
    bool Arith = false;  // $((...)): "<<" is a shift there, not a here-document
  };
  std::vector<Frame> stack{{Ctx::Top}};
  std::vector<PendingHeredoc> pending;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto next = [&](size_t k) { return i + k < s.size() ? s[i + k] : '\0'; };
  while (i < s.size()) {
    char c = s[i];
    Frame& f = stack.back();
    if (c == '\\' && next(1) == '\n') {
      i += 2;
      continue;
    }
    // An escaped byte is copied with its backslash; "$(" and "${" open a context, in double
    // quotes as outside them. Each returns whether it took the bytes at i.
    auto escaped = [&] {
      if (c != '\\' || i + 1 >= s.size()) return false;
      out.append(s.substr(i, 2));
      i += 2;
      return true;
    };
    auto opens_expansion = [&] {
      if (c != '$' || (next(1) != '(' && next(1) != '{')) return false;
      stack.push_back(next(1) == '(' ? Frame{Ctx::Subst, 1, next(2) == '('} : Frame{Ctx::Brace});
      out.append(s.substr(i, 2));
      i += 2;
      return true;
    };
    if (f.Kind == Ctx::Double) {
      if (escaped() || opens_expansion()) continue;
      if (c == '"') {
        stack.pop_back();
      } else if (c == '`') {
        stack.push_back({Ctx::Back});
      }
      out.push_back(c);
      ++i;
      continue;
    }
    // Unquoted text.
    char prev = out.empty() ? '\n' : out.back();
    if (escaped() || opens_expansion()) continue;
    if (c == '\'' || (c == '$' && next(1) == '\'')) {
      // Single quotes and $'...' keep every byte, line continuations included.
      size_t j = i + (c == '$' ? 2 : 1);
      while (j < s.size() && s[j] != '\'') j += c == '$' && s[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, s.size());
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '#' && f.Kind != Ctx::Brace && (isMeta(prev) || prev == '\n')) {
      // A comment ends at the line break; a backslash does not continue it.
      size_t end = s.find('\n', i);
      if (end == std::string_view::npos) end = s.size();
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '"') {
      stack.push_back({Ctx::Double});
    } else if (c == '(' && f.Kind == Ctx::Subst) {
      ++f.Parens;
    } else if (c == ')' && f.Kind == Ctx::Subst) {
      if (--f.Parens == 0) stack.pop_back();
    } else if (c == '}' && f.Kind == Ctx::Brace) {
      stack.pop_back();
    } else if (c == '`') {
      if (f.Kind == Ctx::Back) {
        stack.pop_back();
      } else {
        stack.push_back({Ctx::Back});
      }
    } else if (c == '<' && next(1) == '<' && next(2) != '<' && f.Kind != Ctx::Brace && !f.Arith) {
      out += "<<";
      i += 2;
      bool strip = next(0) == '-';
      if (strip) {
        out.push_back('-');
        ++i;
      }
      PendingHeredoc h = readDelimiter(s, i, out);
      h.StripTabs = strip;
      if (!h.Delimiter.empty()) pending.push_back(std::move(h));
      continue;
    } else if (c == '\n' && !pending.empty()) {
      out.push_back('\n');
      ++i;
      copyHeredocBodies(s, i, pending, out);
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool WithinLimits(std::string_view text, const ParseLimits& limits) {
  if (text.size() > limits.MaxBytes) return false;
  // Brackets of every kind, quoted or not: a line that opens more of them than the bound
  // without closing them is refused before the parser sees it.
  int depth = 0;
  for (char c : text) {
    if (c == '(' || c == '{' || c == '[') {
      if (++depth > limits.MaxNesting) return false;
    } else if ((c == ')' || c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

namespace {

// "bash -c LINE" gets no arguments, so its positional parameters are empty, unless the line sets
// them ("set", "shift") or defines a function (whose body has its own): a "(" that opens no
// substitution, and the word "function", are taken as the latter.
bool positionalsCertainlyEmpty(std::string_view text) {
  auto word_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' || c == '/';
  };
  for (std::string_view word : {"set", "shift", "function"}) {
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      size_t end = at + word.size();
      if ((at == 0 || !word_char(text[at - 1])) && (end == text.size() || !word_char(text[end])))
        return false;
    }
  }
  for (size_t i = text.find('('); i != std::string_view::npos; i = text.find('(', i + 1)) {
    char before = i == 0 ? ' ' : text[i - 1];
    if (before != '$' && before != '<' && before != '>' && before != '(') return false;
  }
  return true;
}

}  // namespace

Line ParseHere(std::string_view line, std::string_view home, const ParseLimits& limits) {
  Line out;
  if (!WithinLimits(line, limits)) {
    out.Ok = false;
    return out;
  }
  // A backslash before a line break joins the lines before bash splits words.
  std::string text = JoinContinuations(line);
  // A final line break changes nothing for bash (unless the line ends in a backslash, which
  // would then join the lines), and it spares the parser a costly error-recovery path that it
  // otherwise takes at the end of input after a pipeline.
  if (!text.empty() && text.back() != '\n' && text.back() != '\\') text.push_back('\n');
  Builder b(text, home, 0, positionalsCertainlyEmpty(text), limits, out);
  b.Run();
  return out;
}

Line ParseLine(const base::Context& ctx, std::string_view line, std::string_view home,
               const ParseLimits& limits) {
  if (!WithinLimits(line, limits)) {
    Line out;
    out.Ok = false;
    return out;
  }
  // A line this short parses in well under a millisecond whatever it holds (see kInProcessBytes).
  if (line.size() <= kInProcessBytes) return ParseHere(line, home, limits);
  return ParseInWorker(ctx, line, home, limits);
}

Line ParseLine(std::string_view line, std::string_view home, const ParseLimits& limits) {
  return ParseLine(base::Context::Background(), line, home, limits);
}

namespace {

// A program started again as a parse worker serves parses before its own start, and never comes
// back from here. The parse touches nothing another file initialises, so running before them is
// safe.
__attribute__((constructor)) void serveWhenWorker() { ServeIfWorker(&ParseHere); }

}  // namespace

std::vector<const Command*> Flatten(const Line& line) {
  std::vector<const Command*> out;
  flatten(line.Commands, out);
  return out;
}

std::string BareName(std::string_view word) {
  while (!word.empty() && word.front() == '\\') word.remove_prefix(1);
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return std::string(word);
}

std::vector<std::string> SplitBlank(std::string_view text) {
  std::vector<std::string> out;
  for (auto f : Fields(text)) out.emplace_back(f);
  return out;
}

}  // namespace penlark::permission::internal
