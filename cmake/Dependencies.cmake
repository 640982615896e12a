# Third-party libraries, all from Debian packages (scripts/install-deps).
# Imported targets carry their include directories as system includes, so -Werror never
# fires inside a library header.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# {fmt}: the headers; its compiled part is built under third_party/.
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(CURL REQUIRED)
# libcrypto from its static archive: one shared object less to map at every start.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(LibArchive 3 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# toml++ compiled into penlark rather than loaded as a shared library: PkgConfig::TOMLPP, its
# headers with the implementation compiled once (third_party/CMakeLists.txt).
pkg_check_modules(TOMLPP_PC REQUIRED tomlplusplus)
# The web server's HTTP library is vendored under third_party/ (Debian ships it only as a shared
# library, whose TLS and compression tree every start would map): httplib::httplib, the name the
# library's own CMake package gives it, is defined there.
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
# The parser runtime under the shell gate; the grammars are vendored under third_party/.
pkg_check_modules(TREESITTER REQUIRED IMPORTED_TARGET tree-sitter)
# terminal rendering: Markdown with the table extension, and syntax highlighting
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(SRCHILITE REQUIRED IMPORTED_TARGET source-highlight)

# Libraries Debian also ships as static archives are linked from those: every shared object the
# program needs is one more for the dynamic loader to map and relocate at each start. Archives
# in link order; when one is missing the shared library stays.
function(penlark_link_static target)
  set(_archives)
  foreach(_name IN LISTS ARGN)
    find_library(PENLARK_STATIC_${_name} NAMES lib${_name}.a)
    if(NOT PENLARK_STATIC_${_name})
      return()
    endif()
    list(APPEND _archives ${PENLARK_STATIC_${_name}})
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${_archives} Threads::Threads)
endfunction()
penlark_link_static(PkgConfig::RE2 re2)
penlark_link_static(PkgConfig::UTF8PROC utf8proc)
penlark_link_static(PkgConfig::TREESITTER tree-sitter)
penlark_link_static(PkgConfig::CMARK_GFM cmark-gfm-extensions cmark-gfm)
penlark_link_static(PkgConfig::SRCHILITE source-highlight boost_regex)
