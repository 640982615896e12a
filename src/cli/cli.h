// The command line: dispatch of sub-commands and flags.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace penlark::cli {

// Runs penlark with the arguments after the program name; returns the process exit code:
// 0 success (help and version too), 1 a runtime or configuration failure, 2 a usage error.
int Run(std::span<const std::string> args, std::string_view version);

// The web server on loopback over one assembled session, until an interrupt (SIGINT, SIGTERM);
// args are those after "serve". 0 after an interrupt, 1 on an assembly, load or listen failure,
// 2 on a flag problem or an address that is not loopback.
int runServe(std::span<const std::string> args);

// "error: <msg>" (the catalogue's error prefix) and a newline on standard error.
void errorLine(std::string_view msg);
// Changes the working directory; "" does nothing. 0, or 2 after an error line.
int chdirTo(const std::string& dir);
// Whether fd is a terminal; whether standard input and output both are.
bool isTTY(int fd);
bool isInteractive();
// Makes the interface language active and returns "zh" or "en": the language the configuration
// files of "." set (the user's, the project's), else PENLARK_LANG or the locale, else the built-in
// default.
std::string applyInterfaceLanguage();
// The theme from the configuration of "." ("auto" when it does not load); the terminal may be
// asked for its background.
void configureCLIThemeFromConfig();
// As configureCLIThemeFromConfig when standard output is a terminal; otherwise without the
// background query, so nothing is written to a pipe.
void configureCLIThemeFromConfigForTTYOutput();

}  // namespace penlark::cli
