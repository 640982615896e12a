// The system clipboard, through the tools the desktop provides: wl-paste and wl-copy under
// Wayland, xclip or xsel under X11. Every call runs the tool with a short time-out.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace penlark::clipboard {

// No display, or no tool for it in PATH (the error text says which and what to install).
extern const base::Error ErrUnavailable;
// The clipboard holds no PNG or JPEG image.
extern const base::Error ErrNoImage;

// How long one tool run may take.
inline constexpr auto kTimeout = std::chrono::seconds(3);

// The clipboard's text ("" when it is empty).
base::Result<std::string> ReadText(const base::Context& ctx);

// Replaces the clipboard's content with text.
base::Status WriteText(const base::Context& ctx, std::string_view text);

struct Image {
  std::string Mime;  // "image/png" or "image/jpeg"
  std::string Data;  // the encoded image
};

// The clipboard's image: PNG when offered, else JPEG.
base::Result<Image> ReadImage(const base::Context& ctx);

}  // namespace penlark::clipboard
