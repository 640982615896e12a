// @-references: a prompt points at files, directories, image attachments and MCP resources; they
// are read before the turn and put in front of the prompt as tagged blocks.
#include "control/refs.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "control/control.h"

namespace penlark::control {

namespace {

namespace stdfs = std::filesystem;

constexpr size_t kFileCap = 65536;
constexpr size_t kBinaryProbe = 8192;
constexpr size_t kDirCap = 100;
constexpr size_t kSniffBytes = 512;
constexpr std::string_view kAttachmentPrefix = ".penlark/attachments/";
constexpr std::string_view kTrailing = ".,;!?)]}";

bool isRefSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool skippedDir(std::string_view name) {
  static const std::set<std::string_view> kSkip = {".git",      ".idea",       ".vscode",
                                                   ".DS_Store", "__pycache__", "node_modules"};
  return kSkip.contains(name);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

enum class RefKind { Resource = 0, File = 1, Image = 2 };

struct Ref {
  RefKind Kind = RefKind::File;
  std::string Server{};
  std::string URI{};
  std::string Path{};
  std::string Raw{};
};

std::optional<Ref> classifyRef(const std::string& token, const std::set<std::string>& servers) {
  if (size_t colon = token.find(':'); colon != std::string::npos && colon > 0 && colon + 1 < token.size()) {
    std::string server = token.substr(0, colon);
    if (servers.contains(server)) {
      return Ref{.Kind = RefKind::Resource,
                 .Server = std::move(server),
                 .URI = token.substr(colon + 1),
                 .Raw = token};
    }
  }
  if (token.starts_with(kAttachmentPrefix) && exists(token))
    return Ref{.Kind = RefKind::Image, .Path = token, .Raw = token};
  if (exists(token)) return Ref{.Kind = RefKind::File, .Path = token, .Raw = token};
  return std::nullopt;
}

void appendRefBlock(std::string& out, std::string_view tag, std::string_view attrs, std::string_view body) {
  if (!out.empty()) out += "\n\n";
  out += base::Sprintf("<%s %s>\n%s\n</%s>", tag, attrs, body, tag);
}

base::Status listDir(const std::string& root, const std::string& rel, size_t& listed, std::string& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> entries;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Links are listed, never followed.
    entries.emplace_back(it->path().filename().string(),
                         it->symlink_status(type_ec).type() == stdfs::file_type::directory);
  }
  if (ec) return base::Fail(base::Sprintf("open %s: %s", dir, ec.message()));
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    if (listed >= kDirCap) return base::Ok();
    if (is_dir && skippedDir(name)) continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    out += path;
    if (is_dir) out += '/';
    out += '\n';
    ++listed;
    if (is_dir) PL_RETURN_IF_ERROR(listDir(root, path, listed, out));
  }
  return base::Ok();
}

// The working directory (a real path, as the kernel reports it) and the path below it, when the
// path as written lies inside it: the project's files are read beneath it, so a link there that
// leads outside the project is not followed.
struct Beneath {
  std::string Root;
  std::string Rel;
};
std::optional<Beneath> insideWorkDir(const std::string& path) {
  std::error_code ec;
  const std::string cwd = stdfs::current_path(ec).string();
  if (ec || cwd.empty()) return std::nullopt;
  auto rel = base::path::Below(base::fs::AbsClean(path), cwd);
  if (!rel) return std::nullopt;
  return Beneath{cwd, std::move(*rel)};
}

std::string extensionType(std::string_view path) {
  const std::string ext = base::strings::ToLower(stdfs::path(std::string(path)).extension().string());
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  if (ext == ".webp") return "image/webp";
  return "";
}

}  // namespace

std::vector<std::string> ParseRefTokens(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t pos = 0;
  while ((pos = text.find('@', pos)) != std::string_view::npos) {
    size_t end = pos + 1;
    while (end < text.size() && !isRefSpace(text[end])) ++end;
    if (end == pos + 1) {
      ++pos;
      continue;
    }
    std::string token(text.substr(pos + 1, end - pos - 1));
    pos = end;
    while (!token.empty() && kTrailing.find(token.back()) != std::string_view::npos) token.pop_back();
    if (token.empty() || !seen.insert(token).second) continue;
    out.push_back(std::move(token));
  }
  return out;
}

std::pair<std::string, bool> FileRefLine(std::string_view line) {
  std::string_view t = base::strings::TrimSpace(line);
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  if (t.empty()) return {"", false};
  struct stat st {};
  const std::string path(t);
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {"", false};
  return {"@" + path, true};
}

std::string SniffImageType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffBytes));
  using namespace std::string_view_literals;
  if (data.starts_with("\x00\x00\x01\x00"sv) || data.starts_with("\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (data.starts_with("BM")) return "image/bmp";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
  return "";
}

std::string ImageMime(std::string_view data, std::string_view path) {
  std::string sniffed = SniffImageType(data);
  return sniffed.empty() ? extensionType(path) : sniffed;
}

base::Result<FileRef> ReadFileRef(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  const auto inside = insideWorkDir(path);
  if (S_ISDIR(st.st_mode)) {
    if (inside && !base::path::Within(inside->Root, base::fs::RealPath(path).value_or(""))) {
      return base::Fail(base::Sprintf("%s leads outside the project through a link; not read", path));
    }
    std::string out;
    size_t listed = 0;
    PL_RETURN_IF_ERROR(listDir(path, "", listed, out));
    if (listed >= kDirCap) out += "\n…[truncated; directory has more entries]…";
    return FileRef{.Content = std::move(out), .Dir = true};
  }
  // A FIFO, a terminal or a device would block the turn or never end: only plain files are read.
  if (!S_ISREG(st.st_mode)) return base::Fail("not a regular file");
  auto head = inside ? base::fs::ReadRegularFileHeadBeneath(base::fs::BeneathRoot(inside->Root), inside->Rel,
                                                            kFileCap + 1)
                     : base::fs::ReadRegularFileHead(path, kFileCap + 1);
  if (!head) {
    if (head.error().Message().find("not a regular file") != std::string::npos)
      return base::Fail("not a regular file");
    return base::Fail(head.error());
  }
  const std::string& data = head->Data;
  if (std::string mime = ImageMime(data, path); !mime.empty()) {
    return FileRef{
        .Content = base::Sprintf("[image file %s, mime=%s, %d bytes — image bytes are not inlined. Use an "
                                 "available MCP image/OCR/vision tool with this path when visual "
                                 "understanding is needed.]",
                                 path, mime, head->Size)};
  }
  if (std::string_view(data).substr(0, kBinaryProbe).find('\0') != std::string_view::npos) {
    return FileRef{.Content = base::Sprintf("[binary file %s, %d bytes — not shown]", path, head->Size)};
  }
  if (data.size() > kFileCap) {
    return FileRef{.Content = data.substr(0, kFileCap) +
                              base::Sprintf("\n…[truncated; file is %d bytes]…", head->Size)};
  }
  return FileRef{.Content = data};
}

// ---- Controller -------------------------------------------------------------------------------------

namespace {

std::set<std::string> serverSet(const std::shared_ptr<plugin::Host>& host) {
  std::set<std::string> out;
  if (host) {
    for (auto& n : host->ServerNames()) out.insert(std::move(n));
  }
  return out;
}

std::vector<Ref> detectRefs(const std::shared_ptr<plugin::Host>& host, std::string_view text) {
  const auto servers = serverSet(host);
  std::vector<Ref> out;
  for (const auto& token : ParseRefTokens(text)) {
    if (auto r = classifyRef(token, servers)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

bool Controller::HasRefs(const std::string& text) const { return !detectRefs(Host(), text).empty(); }

ResolvedRefs Controller::ResolveRefs(const base::Context& ctx, const std::string& text) {
  auto host = Host();
  ResolvedRefs out;
  for (const auto& r : detectRefs(host, text)) {
    switch (r.Kind) {
      case RefKind::Resource: {
        auto body = host->ReadResource(ctx, r.Server, r.URI);
        if (!body) {
          out.Notes.push_back("@" + r.Raw + " — " + body.error().Message());
        } else {
          appendRefBlock(out.Blocks, "resource", "ref=\"@" + r.Raw + "\"", *body);
        }
        break;
      }
      case RefKind::File: {
        auto f = ReadFileRef(r.Path);
        if (!f) {
          out.Notes.push_back("@" + r.Raw + " — " + f.error().Message());
        } else {
          appendRefBlock(out.Blocks, f->Dir ? "dir" : "file", "path=\"" + r.Path + "\"", f->Content);
        }
        break;
      }
      case RefKind::Image:
        appendRefBlock(out.Blocks, "image", "path=\"" + r.Path + "\"",
                       "[image attachment available at @" + r.Path +
                           "; use an image/OCR/vision MCP tool if visual understanding is needed]");
        break;
    }
  }
  return out;
}

}  // namespace penlark::control
