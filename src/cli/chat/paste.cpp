// Paste folding and image references: what a paste becomes before it reaches the input box,
// and the expansion of its tags when the message is sent.
#include "cli/chat/paste.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/term.h"
#include "cli/chat/chat.h"
#include "clipboard/clipboard.h"
#include "control/attach.h"

#include <re2/re2.h>

namespace penlark::cli {

namespace {

// A paste folds into a tag once it reaches 1000 runes or 5 lines. Both limits are inclusive, as
// foldable compares with >=.
constexpr size_t kFoldChars = 1000;
constexpr int kFoldLines = 5;
// GrowInputToFit never sets the input taller than this many rows, however many lines the value
// holds.
constexpr int kInputMaxRows = 5;

// A paste long enough to stand in the input as a one-line tag.
bool foldable(std::string_view text) {
  // Runes are counted, not bytes, so 1000 accented letters fold like 1000 ASCII ones. Lines go
  // through PastedLineCount, so "a\r\nb\rc\nd\ne" counts 5 and folds.
  return base::utf8::RuneCount(text) >= kFoldChars || PastedLineCount(text) >= kFoldLines;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string lower(std::string_view s) { return base::strings::ToLower(s); }

// The next search starts after the inserted text, so a replacement that contains `from` is never
// scanned again and cannot loop. An empty `from` returns s untouched. Example: "\r" to "\n" in
// "a\r\rb" gives "a\n\nb".
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// The path of a "file://" address, percent-decoded; none when it has no path or a bad escape.
std::optional<std::string> fileURLPath(std::string_view url) {
  std::string_view rest = url.substr(7);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  rest = rest.substr(slash);
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the file
  // name.
  if (const size_t q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out += rest[i];
      continue;
    }
    // An escape needs two hex digits after the '%'. A "%2" at the end or a "%zz" rejects the whole
    // address instead of keeping a literal percent.
    if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      return std::nullopt;
    }
    // The two hex digits become one byte: "%20" gives stoi("20", 16) = 32, a space.
    out += static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// "\r\n" is replaced first, so a Windows break becomes one "\n" and not two: "a\r\nb\rc" gives
// "a\nb\nc".
std::string UnixLineEnds(std::string_view text) {
  return replaceAll(replaceAll(std::string(text), "\r\n", "\n"), "\r", "\n");
}

int PastedLineCount(std::string_view text) {
  if (text.empty()) return 0;
  const std::string t = UnixLineEnds(text);
  // A trailing break counts as a final empty line, so "a\nb\n" counts 3.
  return static_cast<int>(std::count(t.begin(), t.end(), '\n')) + 1;
}

bool IsDataImage(std::string_view s) { return lower(base::strings::TrimSpace(s)).starts_with("data:image/"); }

std::optional<std::string> PastedImagePath(std::string_view s) {
  std::string_view t = base::strings::TrimSpace(s);
  // Only one "@" is removed, so "@~/x.png" is read like "~/x.png".
  if (t.starts_with("@")) t.remove_prefix(1);
  // Quoting is judged before the quotes are stripped. A path with blanks is accepted only when
  // wrapped in a matching pair: 'my shot.png' passes, my shot.png gives none. The loops below then
  // strip any run of quote marks from either end, paired or not.
  const bool quoted = t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''));
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  if (!quoted && std::any_of(t.begin(), t.end(), blank)) return std::nullopt;
  const std::string l = lower(t);
  // Web addresses are refused here, so an http image link is never taken for a local path.
  if (l.starts_with("http://") || l.starts_with("https://")) return std::nullopt;
  std::string path(t);
  if (t.starts_with("file://")) {
    auto p = fileURLPath(t);
    if (!p) return std::nullopt;
    path = *p;
  }
  // Only "~/" is expanded. When the home directory is unknown or empty, the tilde stays in the
  // path.
  if (path.starts_with("~/")) {
    if (auto home = base::fs::HomeDir(); home && !home->empty()) path = *home + path.substr(1);
  }
  return base::path::Clean(path);
}

bool LooksLikeImageSource(std::string_view s) {
  if (IsDataImage(s)) return true;
  auto p = PastedImagePath(s);
  if (!p) return false;
  const size_t dot = p->rfind('.');
  // The extension is the text after the last dot, but only when no slash follows it.
  // "/tmp/v1.2/shot" has none, rather than ".2/shot".
  if (dot == std::string::npos || p->find('/', dot) != std::string::npos) return false;
  // The extension is lower-cased before the compare, so "A.PNG" counts as an image.
  const std::string ext = lower(p->substr(dot));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

std::vector<std::string> PastedImageSources(std::string_view text) {
  // Captures the target inside the parentheses of ![alt](target); a target cannot hold ')'. The
  // shapes below are tried in order, and the first that fits wins.
  static const re2::RE2 kMarkdownImage(R"(!\[[^\]]*\]\(([^)]+)\))");
  const std::string t(base::strings::TrimSpace(text));
  if (t.empty()) return {};
  // A data URL is returned whole as the single source, before any splitting.
  if (IsDataImage(t)) return {t};
  {
    std::vector<std::string> targets;
    re2::StringPiece in(t), target;
    std::string rest = t;
    while (re2::RE2::FindAndConsume(&in, kMarkdownImage, &target)) targets.emplace_back(target);
    if (!targets.empty()) {
      // Only when removing every image leaves nothing but blanks is the text taken as images. "see
      // ![a](x.png)" falls through to the line and field checks.
      re2::RE2::GlobalReplace(&rest, kMarkdownImage, "");
      if (base::strings::TrimSpace(rest).empty()) return targets;
    }
  }
  std::vector<std::string> lines;
  const std::string unix_lines = replaceAll(t, "\r\n", "\n");
  // Splits on '\n' and drops blank lines. The loop runs up to start == size, so a last line
  // without a break is included.
  for (size_t start = 0; start <= unix_lines.size();) {
    size_t nl = unix_lines.find('\n', start);
    if (nl == std::string::npos) nl = unix_lines.size();
    std::string_view tl = base::strings::TrimSpace(std::string_view(unix_lines).substr(start, nl - start));
    if (!tl.empty()) lines.emplace_back(tl);
    start = nl + 1;
  }
  // Every non-blank line must look like an image; one line of prose rejects this shape.
  if (!lines.empty() && std::all_of(lines.begin(), lines.end(), [](const std::string& l) { return LooksLikeImageSource(l); })) {
    return lines;
  }
  std::vector<std::string> fields;
  for (size_t i = 0; i < t.size();) {
    while (i < t.size() && blank(t[i])) ++i;
    const size_t start = i;
    while (i < t.size() && !blank(t[i])) ++i;
    if (i > start) fields.push_back(t.substr(start, i - start));
  }
  // Fields are runs of non-blank characters. A single field is also a single line, already checked
  // above, so only two or more are tried. "/a.png /b.jpg" fails the line check because its one
  // unquoted line holds a blank, but passes here.
  if (fields.size() >= 2 && std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return LooksLikeImageSource(f); })) {
    return fields;
  }
  return {};
}

base::Result<std::string> SavePastedImageSource(std::string_view source) {
  // Trimmed again because a source may come straight from a caller. Data URLs and paths go to
  // different control savers.
  const std::string s(base::strings::TrimSpace(source));
  if (IsDataImage(s)) return control::SaveImageDataURL(s);
  if (auto p = PastedImagePath(s)) return control::SaveImageFile(*p);
  return base::Fail("unsupported pasted image source");
}

std::optional<std::string> PastedFileRef(std::string_view text) {
  auto p = PastedImagePath(text);
  // A slash or backslash is required, so a bare word like "notes.txt" stays text. Despite its
  // name, PastedImagePath accepts any path here.
  if (!p || p->find_first_of("/\\") == std::string::npos) return std::nullopt;
  struct stat st {};
  // stat follows links; a missing path or a directory gives none.
  if (::stat(p->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return "@" + *p;
}

// ---- the chat's side ----

void ChatTUI::GrowInputToFit() {
  const std::string v = Input.Value();
  // The height is the newline count plus one, clamped to 1..kInputMaxRows: a 7-line value gets 5
  // rows. SetHeight is called only when the height changes.
  const int lines = static_cast<int>(std::count(v.begin(), v.end(), '\n')) + 1;
  const int h = std::clamp(lines, 1, kInputMaxRows);
  if (h != Input.Height()) Input.SetHeight(h);
}

void ChatTUI::InsertFoldedPaste(const std::string& text) {
  // The label is what the input shows. The full text, with Unix line ends, waits in PastedBlocks
  // under it until ExpandPastedBlocks puts it back. Text and image tags share NextPasteID, so
  // every label is distinct.
  const std::string label = base::Sprintf("[Pasted text #%d · %d lines]", NextPasteID, PastedLineCount(text));
  ++NextPasteID;
  PastedBlocks.push_back({label, UnixLineEnds(text), false});
  // The trailing space keeps the next typed word apart from the tag.
  Input.InsertString(label + " ");
}

void ChatTUI::InsertImageRef(const std::string& path) {
  const std::string label = base::Sprintf("[image #%d]", NextPasteID);
  ++NextPasteID;
  // An image block expands to an "@" file reference, not a delimited section; true marks it as an
  // image.
  PastedBlocks.push_back({label, "@" + path, true});
  Input.InsertString(label + " ");
  GrowInputToFit();
  UpdateCompletion();
}

// Only blocks whose label still appears are expanded, so a tag the user deleted adds nothing. A
// text block becomes its label, a blank line and the text between "--- Begin label ---" and "---
// End label ---". The replacement holds the label itself, but replaceAll resumes after it, so it
// is not expanded twice.
std::string ChatTUI::ExpandPastedBlocks(std::string_view text) const {
  std::string out(text);
  for (const auto& b : PastedBlocks) {
    if (out.find(b.Label) == std::string::npos) continue;
    const std::string with =
        b.Image ? b.Text : base::Sprintf("%s\n\n--- Begin %s ---\n%s\n--- End %s ---", b.Label, b.Label, b.Text, b.Label);
    out = replaceAll(std::move(out), b.Label, with);
  }
  return out;
}

// The labels are returned in PastedBlocks order, not in their order in the text.
std::vector<std::string> ChatTUI::PasteLabelsIn(std::string_view text) const {
  std::vector<std::string> out;
  for (const auto& b : PastedBlocks) {
    if (text.find(b.Label) != std::string_view::npos) out.push_back(b.Label);
  }
  return out;
}

// Drops only the blocks whose labels are listed in PendingPastes, then empties that list; blocks
// of a draft not yet sent stay. IngestEvent calls this on TurnDone.
void ChatTUI::ClearSubmittedPastes() {
  std::erase_if(PastedBlocks, [&](const PastedBlock& b) {
    return std::find(PendingPastes.begin(), PendingPastes.end(), b.Label) != PendingPastes.end();
  });
  PendingPastes.clear();
}

bool ChatTUI::AttachPastedImages(const std::string& text) {
  const auto sources = PastedImageSources(text);
  if (sources.empty()) return false;
  bool attached = false;
  // Each source is saved on its own: a failure posts a notice and the rest still attach. The
  // result is true when at least one attached.
  for (const auto& s : sources) {
    auto saved = SavePastedImageSource(s);
    if (!saved) {
      Notice("paste image: " + base::SanitizeTerminal(saved.error().Message()));
      continue;
    }
    InsertImageRef(*saved);
    attached = true;
  }
  // When every source failed the paste goes on as text (a reference, a fold or as typed).
  return attached;
}

bool ChatTUI::insertFileRef(const std::string& text) {
  auto ref = PastedFileRef(text);
  if (!ref) return false;
  // The "@path " reference goes straight into the input with no PastedBlocks entry, so send leaves
  // it as typed.
  Input.InsertString(*ref + " ");
  GrowInputToFit();
  UpdateCompletion();
  return true;
}

std::optional<tui::Cmd> ChatTUI::onPaste(const tui::PasteMsg& m) {
  // Images are attached only while idle. A file reference is tried next, and only then is focus
  // checked.
  if (State == TuiState::Idle && AttachPastedImages(m.Text)) return tui::Cmd();
  if (insertFileRef(m.Text)) return tui::Cmd();
  // While a chooser takes typed text, a question has focus or a picker is open, folding is skipped
  // and nullopt is returned, the same result as a paste too short to fold.
  if ((AskChooser && AskChooser->Typing) || (PendingApproval && QuestionFocused) || Picker) {
    return std::nullopt;
  }
  if (foldable(m.Text)) {
    InsertFoldedPaste(m.Text);
    GrowInputToFit();
    UpdateCompletion();
    return tui::Cmd();
  }
  return std::nullopt;
}

tui::Cmd ChatTUI::onClipboardPaste(const ClipboardPasteMsg& m) {
  // A failed read only posts a notice.
  if (m.Err) {
    Notice("paste: " + base::SanitizeTerminal(m.Err->Message()));
    return {};
  }
  // A non-empty Path means the command already saved a clipboard image, so only the tag is
  // inserted.
  if (!m.Path.empty()) {
    InsertImageRef(m.Path);
    return {};
  }
  if (m.Text.empty()) return {};
  // Same order as onPaste but without the idle check. Text too short to fold is inserted directly,
  // since no other path inserts it.
  if (AttachPastedImages(m.Text) || insertFileRef(m.Text)) return {};
  if (foldable(m.Text)) {
    InsertFoldedPaste(m.Text);
  } else {
    Input.InsertString(m.Text);
  }
  GrowInputToFit();
  UpdateCompletion();
  return {};
}

tui::Cmd ChatTUI::PasteClipboardCmd() const {
  // The image is tried first; text is read only when no image could be saved. When both fail, both
  // messages are joined and the text error is wrapped. Empty text reports the image's error.
  return tui::Cmd([](const base::Context& ctx) -> tui::Msg {
    auto img = control::SaveClipboardImage();
    if (img) return ClipboardPasteMsg{*img, "", std::nullopt};
    auto text = clipboard::ReadText(ctx);
    if (!text) {
      return ClipboardPasteMsg{"", "", base::Error::Wrap(base::Sprintf("%s; text paste failed: %s", img.error().Message(),
                                                                       text.error().Message()),
                                                         text.error())};
    }
    if (text->empty()) return ClipboardPasteMsg{"", "", img.error()};
    return ClipboardPasteMsg{"", std::move(*text), std::nullopt};
  });
}

tui::Cmd ChatTUI::PasteClipboardImageCmd() const {
  // Image only, with no text fallback; the result arrives as a ClipboardImageMsg.
  return tui::Cmd([](const base::Context&) -> tui::Msg {
    auto img = control::SaveClipboardImage();
    if (!img) return ClipboardImageMsg{"", img.error()};
    return ClipboardImageMsg{*img, std::nullopt};
  });
}

}  // namespace penlark::cli
