// The browser page: one self-contained HTML document (style and script inline) served at the root.
#pragma once

#include <string_view>

namespace penlark::serve {

extern const std::string_view kPage;

}  // namespace penlark::serve
