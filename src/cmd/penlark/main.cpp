/*
 * Hands the arguments after the program name and the build's version to cli::Run, and exits with
 * its status.
 */
#include <string>
#include <vector>

#include "cli/cli.h"

#ifndef PENLARK_VERSION
#define PENLARK_VERSION "dev"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return penlark::cli::Run(args, PENLARK_VERSION);
}
