// Lexical handling of slash-separated paths; nothing here touches the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace penlark::base::path {

// The shortest path naming the same place as p, by text alone: repeated slashes become one,
// "." elements go, and each ".." removes the element before it. A rooted path cannot climb
// above "/" ("/.." is "/"); a relative one keeps the ".." it cannot resolve ("../a"). The
// empty path is ".". Symbolic links are not followed, so "a/.." is "." even when a is a link.
std::string Clean(std::string_view p);

// The text before p's last slash: "." when p has no slash, "/" when the only slash is the first
// byte ("a/b" gives "a", "/a" gives "/", "a/b/" gives "a/b"). Not cleaned.
std::string DirOf(std::string_view p);

// dir and name joined by one slash: none is added when dir already ends in one (so an empty dir
// gives "/name"). Not cleaned.
std::string Join(std::string_view dir, std::string_view name);

// The text after p's last slash, or p whole when it has none ("a/b" gives "b", "a/" gives "").
std::string BaseOf(std::string_view p);

// The part of p below dir when p is dir or lies below it, by text alone: "" for dir itself,
// "b/c" for p "/a/b/c" and dir "/a"; nullopt otherwise ("/ab" is not below "/a"). Both must be
// cleaned absolute paths (Within takes any); every absolute path lies below "/".
std::optional<std::string> Below(std::string_view p, std::string_view dir);

// Whether p is root or lies below it, by text alone, after both are cleaned: "/a/b/../c" is
// within "/a/", "/ab" is not within "/a", and "/" contains every absolute path. False when
// either is not absolute.
bool Within(std::string_view root, std::string_view p);

}  // namespace penlark::base::path
