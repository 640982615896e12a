// Image attachments: pasted images (data URLs, image files, the clipboard) are copied under
// ".penlark/attachments" in the working directory, and the prompt names the copy with "@".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace penlark::control {

// The attachment directory, relative to the working directory.
inline constexpr std::string_view kAttachmentDir = ".penlark/attachments";
// The largest image stored.
inline constexpr size_t kMaxImageBytes = 10u << 20;

// Each returns the stored file's path, relative (".penlark/attachments/clipboard-...").
base::Result<std::string> SaveImageDataURL(std::string_view url);
// declared may be empty; the stored type is the one the bytes show.
base::Result<std::string> SaveImageBytes(std::string_view declared, std::string_view data);
// Copies an image file; a symbolic link, or a file that changes while it is read, is refused.
base::Result<std::string> SaveImageFile(const std::string& path);
// The clipboard's image (PNG when offered, else JPEG).
base::Result<std::string> SaveClipboardImage();

// ".png", ".jpg", ".gif" or ".webp" for the four accepted image types, else empty.
std::string ImageExt(std::string_view type);

}  // namespace penlark::control
