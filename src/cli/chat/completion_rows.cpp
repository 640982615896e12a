/*
 * Builds the popup's built-in slash rows, which the help view also shows, anew on each call so the
 * hints follow whichever language is active at that moment.
 */
#include "cli/chat/completion.h"

#include "i18n/i18n.h"

namespace penlark::cli {

// The rows keep this order on screen. An insert that ends in a space leaves the cursor ready for
// an argument, while a bare insert such as "/rewind" does not: accepting it closes the popup. The
// last field is true only for the commands whose arguments are completed next, such as /model and
// /theme.
std::vector<CompItem> BuiltinSlashRows() {
  // The messages are looked up once per call, and each hint is copied into its own std::string.
  const i18n::Messages& m = i18n::Active();
  return {
      {"/compact", "/compact ", std::string(m.CmdCompact), false},
      {"/new", "/new ", std::string(m.CmdNew), false},
      {"/resume", "/resume ", std::string(m.CmdResume), false},
      {"/rewind", "/rewind", std::string(m.CmdRewind), false},
      {"/tree", "/tree", std::string(m.CmdTree), false},
      {"/branch", "/branch ", std::string(m.CmdBranch), false},
      {"/switch", "/switch ", std::string(m.CmdSwitchBranch), false},
      {"/mcp", "/mcp", std::string(m.CmdMcp), false},
      {"/model", "/model ", std::string(m.CmdModel), true},
      {"/skills", "/skills", std::string(m.CmdSkill), false},
      {"/hooks", "/hooks ", std::string(m.CmdHooks), true},
      {"/rag", "/rag ", std::string(m.CmdRag), true},
      {"/paste-image", "/paste-image", std::string(m.CmdPasteImage), false},
      {"/output-style", "/output-style", std::string(m.CmdOutputStyle), false},
      {"/verbose", "/verbose", std::string(m.CmdVerbose), false},
      {"/effort", "/effort ", std::string(m.CmdEffort), true},
      {"/auto-plan", "/auto-plan ", std::string(m.CmdAutoPlan), true},
      {"/theme", "/theme ", std::string(m.CmdTheme), true},
      {"/language", "/language ", std::string(m.CmdLanguage), true},
      {"/help", "/help ", std::string(m.CmdHelp), false},
      {"/memory", "/memory ", std::string(m.CmdMemory), false},
      {"/remember", "/remember ", std::string(m.CmdRemember), false},
      {"/forget", "/forget ", std::string(m.CmdForget), false},
      {"/quit", "/quit", std::string(m.CmdQuit), false},
  };
}

}  // namespace penlark::cli
