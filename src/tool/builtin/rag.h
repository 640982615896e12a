// rag_search: the knowledge base of reference novels, either a remote search service or a local
// tree of chapter files, chosen by the published [rag] settings.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "netclient/netclient.h"
#include "tool/tool.h"

namespace penlark::tool::builtin {

// Publishes the knowledge-base settings every later call reads. Calls running meanwhile keep the
// settings they started with: each call takes one immutable snapshot.
void SetRAGConfig(const config::RAGConfig& cfg);

// The settings published last (all empty before the first SetRAGConfig).
std::shared_ptr<const config::RAGConfig> CurrentRAGConfig();

// The rag_search tool; client, when given, carries the remote requests instead of the process's
// client with the environment's proxy variables.
std::shared_ptr<Tool> NewRAGSearch(std::shared_ptr<netclient::HTTPClient> client = nullptr);

// ---- the local search, exposed for tests ----

// The query cut at spaces, tabs and the CJK separators "，", "。", "、" and "；", each piece
// trimmed; pieces of fewer than 2 characters are dropped.
std::vector<std::string> SplitSearchTerms(std::string_view query);

// 0 for a text of fewer than 10 characters or without any term; otherwise 0.5 per occurrence
// plus 1000 per occurrence divided by the text's length in characters, counted without case.
double ScoreText(std::string_view text, const std::vector<std::string>& terms);

// About max_chars characters around the first occurrence of any term (a third of them before it),
// with "..." where text was left out.
std::string ExtractSnippet(std::string_view text, const std::vector<std::string>& terms,
                           size_t max_chars = 500);

// The path relative to the corpus root with genre folder names replaced by their labels,
// components joined with " / ".
std::string FormatSourcePath(std::string_view rel);

// Whether a file name is that of a chapter ("chapter12.md", "Chapter 3.txt", "第12章.txt").
bool IsChapterFileName(std::string_view name);

}  // namespace penlark::tool::builtin
