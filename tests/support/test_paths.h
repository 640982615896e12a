// Where a test binary's sources and fixtures are. Every test binary gets a small generated
// source file that defines these two strings, so the absolute paths of the checkout live in that
// one file: every other test source compiles to the same object in any folder, and a fresh clone
// elsewhere on the machine takes them from the compiler cache.
#pragma once

namespace penlark::testsupport {

extern const char* const kSourceDir;    // the project's root folder
extern const char* const kTestdataDir;  // the testdata folder beside the test's sources
// The fake-model-server program of this build tree (a test that runs it depends on its target).
extern const char* const kFakeModelServer;

}  // namespace penlark::testsupport

#define PENLARK_SOURCE_DIR (::penlark::testsupport::kSourceDir)
#define PENLARK_TESTDATA_DIR (::penlark::testsupport::kTestdataDir)
