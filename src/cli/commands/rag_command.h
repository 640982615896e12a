// The chat's /rag command: the knowledge-base settings shown and changed. Changes are written to
// the one configuration file a project's settings go to, then the configuration is loaded again
// (with the project's trust applied) and its [rag] handed to the running knowledge-base tool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/chat/chat.h"
#include "config/config.h"

namespace penlark::cli {

// What a scan of a local corpus found.
struct RagCounts {
  int64_t Genres = 0, Novels = 0, Volumes = 0, Chapters = 0;
  bool operator==(const RagCounts&) const = default;
};

// Counts a corpus: genre directories (six known names) holding one directory per novel, whose
// chapter files sit directly in it or in volume directories. A path that is no directory, or a
// corpus without any known genre, is an error.
base::Result<RagCounts> ScanRagCore(const std::string& path);
// "%d genres · %d novels · %d volumes · %d chapters" (genres and volumes only when positive).
std::string RenderRAGStats(const RagCounts& c);
// The status view and the raw view of a [rag] table.
std::string RenderRAGStatus(const config::RAGConfig& rag);
std::string RenderRAGConfigRaw(const config::RAGConfig& rag);

// /rag with its whole line.
void RunRAGSubcommand(ChatTUI& chat, std::string_view line);

}  // namespace penlark::cli
