// The schema cache, the start-up statistics and the lazy tools that stand in for a server until
// it runs.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "config/config.h"
#include "plugin/internal.h"
#include "provider/schema_canonicalize.h"

namespace penlark::plugin {

using base::Errorf;
using base::Fail;
namespace json = base::json;

namespace {

constexpr size_t kCacheFileCap = 16u << 20;
constexpr size_t kMaxSamples = 20;

// Appends one field as the name, a NUL byte, the value and a 0x01 byte, so the boundaries between
// names and values stay visible in the stream: name "ab" with value "c" gives "ab\0c\x01", while
// "a" with "bc" gives "a\0bc\x01".
void writeField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += '\0';
  out.append(value);
  out += '\x01';
}

// An empty map still writes one field, the bare prefix with an empty value, so an empty map leaves
// a mark in the stream. Otherwise each entry becomes "prefix.key" in the map's key order, e.g. env
// {"A":"1"} gives the field "env.A" with value "1".
void writeKV(std::string& out, std::string_view prefix, const std::map<std::string, std::string>& m) {
  if (m.empty()) {
    writeField(out, prefix, "");
    return;
  }
  for (const auto& [k, v] : m) writeField(out, std::string(prefix) + "." + k, v);  // std::map: byte order
}

// An empty result means caching is off: every caller below returns early (nullopt, Ok or an empty
// recommendation) without touching the disk.
std::string cacheDir() {
  std::string dir = config::CacheDir();
  return dir.empty() ? dir : dir + "/mcp";
}

// Version stays 0 when the file is missing or unreadable; callers accept only version 1.
struct Stats {
  int Version = 0;
  std::vector<int64_t> Samples;
};

// A missing file is silent, while other read or parse failures log a warning. All of these return
// a default Stats, so fields read before a type error are dropped too.
Stats loadStats(const std::string& path) {
  Stats st;
  auto data = base::fs::ReadRegularFile(path, kCacheFileCap);
  if (!data) {
    if (!data.error().Is(base::ErrNotExist)) {
      base::log::Warn("plugin: read startup stats failed", {{"path", path}, {"err", data.error().Message()}});
    }
    return st;
  }
  auto v = json::Parse(*data);
  try {
    // Throwing here sends a bad document down the same warning path as a type mismatch in get<>().
    if (!v || !v->is_object()) throw std::runtime_error(v ? "not an object" : v.error().Message());
    if (auto it = v->find("version"); it != v->end() && !it->is_null()) st.Version = it->get<int>();
    if (auto it = v->find("samples_ms"); it != v->end() && !it->is_null()) {
      st.Samples = it->get<std::vector<int64_t>>();
    }
  } catch (const std::exception& e) {
    base::log::Warn("plugin: parse startup stats failed", {{"path", path}, {"err", std::string(e.what())}});
    return Stats{};
  }
  return st;
}

}  // namespace

// Lower-cases the name, keeps a-z, 0-9, '_' and '-', and turns each run of other bytes into one
// '-'. It then trims '-' from both ends and uses "_" when nothing is left. Example: "My Server!"
// becomes "my server!", then "my-server-", then "my-server".
std::string Slug(std::string_view name) {
  std::string lower = base::strings::ToLower(name);
  std::string out;
  bool run = false;
  for (char c : lower) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) {
      out += c;
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  out = b == std::string::npos ? std::string() : out.substr(b, out.find_last_not_of('-') - b + 1);
  return out.empty() ? "_" : out;
}

namespace internal {

// The fields go in a fixed order, and each argument becomes its own "arg" field in list order.
// Spec.Name is not part of the stream, nor are the other Spec fields that go unwritten here.
std::string FingerprintStream(const Spec& spec) {
  std::string out;
  writeField(out, "type", spec.Type);
  writeField(out, "command", spec.Command);
  writeField(out, "url", spec.URL);
  writeField(out, "dir", spec.Dir);
  for (const auto& a : spec.Args) writeField(out, "arg", a);
  writeKV(out, "env", spec.Env);
  writeKV(out, "headers", spec.Headers);
  return out;
}

// Nearest-rank percentile over a sorted copy, so the caller's vector is left alone. Adding
// 0.9999999 before truncating rounds 0.99*n up. For n=20, 19.8 becomes 20, so index 19, the
// largest sample. For n=200, index 197. For n=1, index 0. The clamp keeps the index inside the
// vector.
std::chrono::milliseconds P99(std::vector<int64_t> samples) {
  if (samples.empty()) return std::chrono::milliseconds(0);
  std::sort(samples.begin(), samples.end());
  const auto n = static_cast<int64_t>(samples.size());
  auto idx = static_cast<int64_t>(0.99 * static_cast<double>(n) + 0.9999999) - 1;
  idx = std::clamp<int64_t>(idx, 0, n - 1);
  return std::chrono::milliseconds(samples[static_cast<size_t>(idx)]);
}

}  // namespace internal

// Hex SHA-256 of the field stream; LoadCachedSchema accepts a record only when its spec_hash
// equals this value.
std::string SpecFingerprint(const Spec& spec) { return base::Sha256Hex(internal::FingerprintStream(spec)); }

// Returns nullopt when caching is off, the file cannot be read, the document is not an object, the
// version is not 1, the hash differs, or reading any field throws. Missing capabilities or
// last_validated leave the record's defaults in place.
std::optional<CachedSchema> LoadCachedSchema(std::string_view name, std::string_view fingerprint) {
  const std::string dir = cacheDir();
  if (dir.empty()) return std::nullopt;
  auto data = base::fs::ReadRegularFile(dir + "/" + Slug(name) + ".json", kCacheFileCap);
  if (!data) return std::nullopt;
  auto v = json::Parse(*data);
  if (!v || !v->is_object()) return std::nullopt;
  try {
    CachedSchema rec;
    rec.Version = v->value("version", 0);
    rec.SpecHash = v->value("spec_hash", std::string());
    if (rec.Version != 1 || rec.SpecHash != fingerprint) return std::nullopt;
    if (auto caps = v->find("capabilities"); caps != v->end() && caps->is_object()) {
      rec.Prompts = caps->value("prompts", false);
      rec.Resources = caps->value("resources", false);
    }
    if (auto tools = v->find("tools"); tools != v->end() && !tools->is_null()) {
      for (const auto& t : *tools) {
        CachedTool ct;
        ct.Name = t.value("name", std::string());
        ct.Description = t.value("description", std::string());
        // The schema is kept as marshaled JSON text, the same form SaveCachedSchema parses back
        // when writing.
        if (auto s = t.find("schema"); s != t.end()) ct.Schema = json::Marshal(*s);
        ct.ReadOnly = t.value("read_only", false);
        rec.Tools.push_back(std::move(ct));
      }
    }
    if (auto lv = v->find("last_validated"); lv != v->end() && lv->is_string()) {
      if (auto t = base::timefmt::ParseRFC3339(lv->get<std::string>())) rec.LastValidated = *t;
    }
    return rec;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The record is taken by value, so stamping Version and LastValidated does not touch the caller's
// copy. With caching off this succeeds without writing anything. Failures are logged at debug
// level and returned.
base::Status SaveCachedSchema(std::string_view name, CachedSchema record) {
  const std::string dir = cacheDir();
  if (dir.empty()) return base::Ok();
  auto fail = [&](const char* what, const base::Error& err) {
    base::log::Debug(what, {{"name", std::string(name)}, {"err", err.Message()}});
    return Fail(err);
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("plugin cache: mkdir", base::Error(ec.message()));
  record.Version = 1;
  if (!record.LastValidated) record.LastValidated = base::timefmt::Now();
  json::Value v = json::Value::object();
  v["version"] = 1;
  v["spec_hash"] = record.SpecHash;
  v["capabilities"] = json::Value{{"prompts", record.Prompts}, {"resources", record.Resources}};
  json::Value tools = json::Value::array();
  for (const auto& t : record.Tools) {
    json::Value schema = nullptr;
    if (!t.Schema.empty()) {
      // An empty schema, or one that fails to parse, is written as JSON null.
      if (auto parsed = json::Parse(t.Schema)) schema = std::move(*parsed);
    }
    tools.push_back(json::Value{{"name", t.Name}, {"description", t.Description}, {"schema", schema},
                                {"read_only", t.ReadOnly}});
  }
  v["tools"] = std::move(tools);
  v["last_validated"] = base::timefmt::FormatRFC3339Nano(*record.LastValidated, true);
  // The file is written in one atomic step with owner-only permissions (0600).
  if (auto st = base::fs::WriteFileAtomic(dir + "/" + Slug(name) + ".json", json::MarshalIndent(v), 0600); !st) {
    return fail("plugin cache: rename", st.error());
  }
  return base::Ok();
}

// Reads the existing samples (a missing or bad file starts over at version 1), appends this run
// and keeps only the newest kMaxSamples. Example: with 20 stored samples, the 21st push erases the
// oldest one. A negative elapsed time is stored as 0.
base::Status RecordStartup(std::string_view name, std::chrono::milliseconds elapsed) {
  const std::string dir = cacheDir();
  if (dir.empty()) return base::Ok();
  const std::string path = dir + "/" + Slug(name) + ".stats.json";
  Stats st = loadStats(path);
  if (st.Version != 1) st = Stats{1, {}};
  st.Samples.push_back(std::max<int64_t>(0, elapsed.count()));
  if (st.Samples.size() > kMaxSamples) st.Samples.erase(st.Samples.begin(), st.Samples.end() - kMaxSamples);
  json::Value v = json::Value::object();
  v["version"] = 1;
  v["samples_ms"] = st.Samples;
  v["last_seen"] = base::timefmt::FormatRFC3339Nano(base::timefmt::Now(), false);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A mkdir error is turned into a failed status, so it takes the same warning and return path as
  // a failed write.
  base::Status res = ec ? base::Status(Fail(base::Error(ec.message())))
                        : base::fs::WriteFileAtomic(path, json::Marshal(v), 0600);
  if (!res) {
    base::log::Warn("plugin: record startup stats failed", {{"server", std::string(name)}, {"err", res.error().Message()}});
  }
  return res;
}

// No demotion is advised when the budget is not positive, caching is off or there are no version-1
// samples. P99 is filled as soon as any samples exist, even when there are fewer than streak. A
// streak of 0 or less means 3.
Recommendation Recommend(std::string_view name, std::chrono::milliseconds budget, int streak) {
  Recommendation r;
  if (budget.count() <= 0) return r;
  if (streak <= 0) streak = 3;
  const std::string dir = cacheDir();
  if (dir.empty()) return r;
  Stats st = loadStats(dir + "/" + Slug(name) + ".stats.json");
  if (st.Version != 1 || st.Samples.empty()) return r;
  r.P99 = internal::P99(st.Samples);
  if (st.Samples.size() < static_cast<size_t>(streak)) return r;
  const int64_t budget_ms = budget.count();
  // Demotes only if each of the last streak samples is at least the budget. With budget 500 and
  // the tail [700, 500, 900], it demotes. With [700, 499, 900], the 499 ends the check early.
  for (size_t i = st.Samples.size() - static_cast<size_t>(streak); i < st.Samples.size(); ++i) {
    if (st.Samples[i] < budget_ms) return r;
  }
  r.Demote = true;
  r.Notice = base::Sprintf(
      "plugin %q has been slow %d startups in a row (last %dms, budget %dms); demoting to lazy this session", name,
      streak, st.Samples.back(), budget_ms);
  return r;
}

}  // namespace penlark::plugin
