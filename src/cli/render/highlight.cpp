/*
 * Highlights one line of code in 256 colours through the source-highlight library, choosing the
 * language file from the path's base name: first an exact-name table, then an extension table,
 * then the library's own map. One process-wide Engine owns a shared output buffer, one formatter
 * per token kind that appends to it, and one highlighter per language file, cached after its first
 * load. Both public functions take the mutex before they touch the Engine. A failing step anywhere
 * returns the code unchanged.
 */
#include "cli/render/highlight.h"

#include <srchilite/formatter.h>
#include <srchilite/formattermanager.h>
#include <srchilite/formatterparams.h>
#include <srchilite/langdefmanager.h>
#include <srchilite/langmap.h>
#include <srchilite/regexrulefactory.h>
#include <srchilite/settings.h>
#include <srchilite/sourcehighlighter.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/path.h"
#include "base/strings.h"

namespace penlark::cli {
namespace {

// Writes each token into the shared buffer, coloured by the token's kind. Only the foreground
// is set and reset, so a background drawn around the code survives every token.
class TokenFormatter : public srchilite::Formatter {
 public:
  // out points into the Engine's buffer, which lives as long as every formatter. colour is a
  // 256-colour index, or -1 for plain text.
  TokenFormatter(std::string* out, int colour) : out_(out), colour_(colour) {}
  // The library calls this once per token. The params are ignored because each formatter's colour
  // is fixed by its token kind.
  void format(const std::string& s, const srchilite::FormatterParams*) override {
    if (s.empty()) return;
    if (colour_ < 0) {
      out_->append(s);
      return;
    }
    // For example, colour 203 and "return" give ESC[38;5;203m, then return, then ESC[39m. Code 39
    // restores only the default foreground.
    out_->append("\x1b[38;5;").append(std::to_string(colour_)).append("m").append(s).append("\x1b[39m");
  }

 private:
  std::string* out_;
  int colour_;
};

// Foreground colours of the "github-dark" look in the 256-colour table, by token kind.
constexpr std::pair<const char*, int> kGithubDark[] = {
    {"keyword", 203},  {"preproc", 203},  {"type", 215},     {"classname", 215}, {"usertype", 215},
    {"string", 153},   {"regexp", 153},   {"url", 153},      {"specialchar", 117}, {"number", 117},
    {"label", 117},    {"comment", 245},  {"todo", 245},     {"function", 183},  {"variable", 215},
};

// File names and extensions the shipped language map does not know.
constexpr std::pair<const char*, const char*> kOwnExtensions[] = {
    {"ts", "javascript.lang"}, {"tsx", "javascript.lang"}, {"mjs", "javascript.lang"},
    {"cjs", "javascript.lang"}, {"jsx", "javascript.lang"}, {"yaml", "conf.lang"},
    {"yml", "conf.lang"},       {"toml", "conf.lang"},      {"ini", "conf.lang"},
    {"kt", "java.lang"},        {"kts", "java.lang"},       {"hpp", "cpp.lang"},
    {"cc", "cpp.lang"},         {"hh", "cpp.lang"},         {"mk", "makefile.lang"},
};
constexpr std::pair<const char*, const char*> kOwnNames[] = {
    {"Dockerfile", "sh.lang"}, {"CMakeLists.txt", "conf.lang"}, {"go.mod", "go.lang"},
    {".bashrc", "sh.lang"},    {".zshrc", "zsh.lang"},
};

// The highlighter library is not safe to use from two threads, even with separate objects: all
// of it runs under this lock.
class Engine {
 public:
  // Tokens of kinds missing from kGithubDark go to the default formatter (-1) and print plain. If
  // the language map cannot be opened, map_ stays null and only the two own tables pick languages.
  Engine()
      : data_dir_(srchilite::Settings::retrieveDataDir()),
        langs_(&factory_),
        manager_(srchilite::FormatterPtr(new TokenFormatter(&out_, -1))) {
    for (const auto& [kind, colour] : kGithubDark) {
      manager_.addFormatter(kind, srchilite::FormatterPtr(new TokenFormatter(&out_, colour)));
    }
    try {
      map_ = std::make_unique<srchilite::LangMap>(data_dir_, "lang.map");
      map_->open();
    } catch (...) {
      map_.reset();
    }
  }

  // Each call clears the output and the state stack and restarts at 0. So state left by an earlier
  // line, such as an unclosed comment, never carries over. The result is copied out because the
  // next call clears out_.
  std::string Highlight(std::string_view path, std::string_view code) {
    srchilite::SourceHighlighter* h = highlighterFor(path);
    if (h == nullptr) return std::string(code);
    try {
      out_.clear();
      h->clearStateStack();
      params_.start = 0;
      h->highlightParagraph(std::string(code));
      std::string result = out_;
      while (!result.empty() && result.back() == '\n') result.pop_back();
      return result;
    } catch (...) {
      return std::string(code);
    }
  }

  // This checks only the name mapping, not whether the language file actually loads.
  bool Known(std::string_view path) { return !langFile(path).empty(); }

 private:
  // The dot > 0 test means a name like ".zshrc" has no extension, so it can match only by exact
  // name or the map. Example: "src/App.TS" gives base "App.TS", lowercased extension "ts", and
  // javascript.lang. A map answer of "nohilite.lang" counts as unknown.
  std::string langFile(std::string_view path) {
    const std::string name(base::path::BaseOf(path));
    for (const auto& [n, lang] : kOwnNames) {
      if (name == n) return lang;
    }
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
      const std::string ext = base::strings::ToLower(name.substr(dot + 1));
      for (const auto& [e, lang] : kOwnExtensions) {
        if (ext == e) return lang;
      }
    }
    if (map_ == nullptr || name.empty()) return "";
    try {
      std::string lang = map_->getMappedFileNameFromFileName(name);
      if (lang == "nohilite.lang") return "";
      return lang;
    } catch (...) {
      return "";
    }
  }

  // Failures are cached too: a null highlighter is stored for a language file that would not load,
  // so it is tried only once. Later calls get nullptr and return plain code. Every highlighter
  // shares manager_ and params_.
  srchilite::SourceHighlighter* highlighterFor(std::string_view path) {
    const std::string lang = langFile(path);
    if (lang.empty()) return nullptr;
    auto it = highlighters_.find(lang);
    if (it != highlighters_.end()) return it->second.get();
    std::unique_ptr<srchilite::SourceHighlighter> h;
    try {
      h = std::make_unique<srchilite::SourceHighlighter>(langs_.getHighlightState(data_dir_, lang));
      h->setFormatterManager(&manager_);
      h->setFormatterParams(&params_);
      h->setOptimize(true);
    } catch (...) {
      h.reset();  // a language file that does not load: that language stays plain
    }
    return highlighters_.emplace(lang, std::move(h)).first->second.get();
  }

  // Members are built in declaration order. out_ exists before manager_'s formatters take its
  // address, and factory_ exists before langs_ is given a pointer to it.
  std::string out_;
  std::string data_dir_;
  srchilite::RegexRuleFactory factory_;
  srchilite::LangDefManager langs_;
  srchilite::FormatterManager manager_;
  srchilite::FormatterParams params_;
  std::unique_ptr<srchilite::LangMap> map_;
  std::map<std::string, std::unique_ptr<srchilite::SourceHighlighter>> highlighters_;
};

std::mutex& engineLock() {
  static std::mutex mu;
  return mu;
}

Engine& engine() {
  static Engine e;
  return e;
}

}  // namespace

// Empty code returns "" without taking the lock or building the Engine.
std::string HighlightCode(std::string_view path, std::string_view code) {
  if (code.empty()) return "";
  std::lock_guard lock(engineLock());
  return engine().Highlight(path, code);
}

bool HighlightKnows(std::string_view path) {
  std::lock_guard lock(engineLock());
  return engine().Known(path);
}

}  // namespace penlark::cli
