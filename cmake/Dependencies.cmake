# Third-party libraries, all from Debian packages (scripts/install-deps).
# Imported targets carry their include directories as system includes, so -Werror never
# fires inside a library header.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(LibArchive 3 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
# The parser runtime under the shell gate; the grammars are vendored under third_party/.
pkg_check_modules(TREESITTER REQUIRED IMPORTED_TARGET tree-sitter)
# terminal rendering: Markdown with the table extension, and syntax highlighting
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(SRCHILITE REQUIRED IMPORTED_TARGET source-highlight)
