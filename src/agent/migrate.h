// The one-time import of conversations kept by an earlier layout as event logs
// ("<name>.events.jsonl") into session files of the current format, so that they show in the
// resume picker and the branch listings. Marker files in the destination make it run once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/provider.h"

namespace penlark::agent {

// The general marker, and the one the start-up import writes for the home directory's logs.
inline constexpr std::string_view kLegacyImportedMarker = ".legacy-imported";
inline constexpr std::string_view kLegacyImportedHomeMarker = ".legacy-imported.v0-events-home";

struct LegacyImport {
  int Imported = 0;                  // sessions written
  std::optional<base::Error> Err{};  // a failed save, which ends the import
};

// Imports the logs of srcDir into dstDir once, under the start-up marker; an existing general
// marker counts as done. A missing source is no error.
LegacyImport MigrateLegacySessions(const std::string& src_dir, const std::string& dst_dir);

// The import itself: marker is the marker file's name (blank means the general one); when
// honorGeneral is set, an existing general marker counts as done for this marker too.
LegacyImport migrateLegacySessions(const std::string& src_dir, const std::string& dst_dir,
                                   std::string_view marker, bool honor_general);

// The messages of one event log; the first event that cannot be decoded ends the log.
std::vector<provider::Message> ConvertLegacyLog(std::string_view text);

}  // namespace penlark::agent
