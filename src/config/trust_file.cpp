// The trust file: the project folders the user trusted, read to decide and written by /hooks trust.
#include <map>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "config/config.h"

namespace penlark::config {

namespace {

namespace json = base::json;

// The trusted projects; a missing, unreadable or undecodable file trusts nothing beyond the
// entries that could be read.
std::map<std::string, bool> readTrust(const std::string& path) {
  std::map<std::string, bool> out;
  auto text = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap);
  if (!text) return out;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return out;
  auto projects = v->find("projects");
  if (projects == v->end() || !projects->is_object()) return out;
  for (const auto& [dir, trusted] : projects->items()) {
    if (trusted.is_boolean()) out[dir] = trusted.get<bool>();
  }
  return out;
}

}  // namespace

std::string TrustFilePath(std::string_view home) {
  std::string h(home);
  if (h.empty()) {
    auto dir = base::fs::HomeDir();
    if (!dir || dir->empty() || dir->front() != '/') return "";
    h = *dir;
  }
  return base::path::Clean(h + "/.penlark/trust.json");
}

bool IsProjectTrusted(std::string_view dir, std::string_view home) {
  if (dir.empty()) return false;
  const std::string path = TrustFilePath(home);
  if (path.empty()) return false;
  auto trusted = readTrust(path);
  auto it = trusted.find(base::fs::AbsClean(dir));
  return it != trusted.end() && it->second;
}

void RemoveStaleTrustTemps(std::string_view home) {
  const std::string path = TrustFilePath(home);
  if (!path.empty()) base::fs::RemoveStaleTemps(base::path::DirOf(path));
}

base::Status TrustProject(std::string_view dir, std::string_view home) {
  if (dir.empty()) return base::Ok();
  const std::string path = TrustFilePath(home);
  if (path.empty()) return base::Fail("cannot record trust: the home directory is unknown");
  auto trusted = readTrust(path);
  trusted[base::fs::AbsClean(dir)] = true;
  json::Value projects = json::Value::object();
  for (const auto& [d, t] : trusted) projects[d] = t;
  json::Value file = json::Value::object();
  file["projects"] = projects;
  PL_RETURN_IF_ERROR(base::fs::MkdirAll(base::path::DirOf(path), 0755));
  json::MarshalOptions opts;
  opts.Indent = "  ";
  opts.SortKeys = true;
  // By replacement: a write cut short (a kill, a full disk) leaves the old list whole rather than a
  // truncated file that trusts nothing, or half of a project's name.
  return base::fs::WriteFileAtomic(path, json::Marshal(file, opts), 0644);
}

}  // namespace penlark::config
