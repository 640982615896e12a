// Image attachments stored under .penlark/attachments in the working directory.
#include "control/attach.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "clipboard/clipboard.h"
#include "clipboard/xserver_test.h"
#include "control/ops_fixture_test.h"

namespace penlark::control {
namespace {

using ::testing::StartsWith;
namespace stdfs = std::filesystem;

// The length is given explicitly because the literal contains NUL bytes, which would end a plain
// C-string constructor early.
const std::string kPNG("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16);
// Sized explicitly for the same reason: the literal holds embedded NULs.
const std::string kJPEG("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11);

// Padded standard base64, written here so the test does not rely on the decoder it exercises.
// "hello" (5 bytes) gives one full group plus a two-byte tail: "aGVsbG8=". kPNG (16 bytes) gives
// five groups plus a one-byte tail, 24 characters ending "==".
std::string base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // i + 2 < size guarantees that a full three-byte group remains; the one or two leftover bytes go
  // to the padded branches below.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[(n >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += k[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

class AttachTest : public testing::OpsTest {
 protected:
  // Lists the file names in the project's attachment directory in sorted order, or nothing when no
  // save has created the directory yet.
  std::vector<std::string> stored() const {
    std::vector<std::string> out;
    if (!stdfs::exists(project_ + "/.penlark/attachments")) return out;
    for (const auto& e : stdfs::directory_iterator(project_ + "/.penlark/attachments")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(AttachTest, DataURLs) {
  struct Case {
    std::string URL;
    std::string Ext;  // the stored extension, or empty for an error
    std::string Err;
  };
  // The text/plain case reports the sniff failure, not "unsupported image type", because
  // SaveImageBytes sniffs before it checks the declared type. The bmp case carries PNG bytes, so
  // it passes the sniff and fails on the declared type.
  const Case cases[] = {
      {"data:image/png;base64," + base64(kJPEG), ".jpg", ""},  // the bytes decide the type
      {"data:IMAGE/PNG;base64," + base64(kPNG), ".png", ""},
      {"data:image/bmp;base64," + base64(kPNG), "", "unsupported image type: image/bmp"},
      {"data:;base64," + base64(kPNG), "", "unsupported pasted image"},
      {"data:image/png," + base64(kPNG), "", "unsupported pasted image"},
      {"image/png;base64," + base64(kPNG), "", "unsupported pasted image"},
      {"data:image/png;base64,@@@@", "", "decode pasted image: "},
      {"data:image/png;base64,", "", "pasted image must be between 1 byte and 10 MB"},
      {"data:text/plain;base64," + base64("hello"), "", "pasted data is not a supported image"},
  };
  for (const auto& cs : cases) {
    auto got = SaveImageDataURL(cs.URL);
    if (cs.Ext.empty()) {
      ASSERT_FALSE(got) << cs.URL;
      EXPECT_THAT(got.error().Message(), StartsWith(cs.Err)) << cs.URL;
      continue;
    }
    ASSERT_TRUE(got) << cs.URL << ": " << got.error().Message();
    // \d{6,} because the counter is padded to a minimum of six digits, not capped at six.
    EXPECT_TRUE(RE2::FullMatch(*got, R"(\.penlark/attachments/clipboard-\d{8}-\d{6}\.\d{6}-\d{6,})" + RE2::QuoteMeta(cs.Ext)))
        << *got;
    // The expected content is whichever payload the case's URL carries.
    EXPECT_EQ(read(project_ + "/" + *got), cs.URL.find(base64(kJPEG)) != std::string::npos ? kJPEG : kPNG);
    struct stat st {};
    // The stat uses the relative returned path, so it depends on the working directory being the
    // project directory.
    ASSERT_EQ(::stat(got->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  // Two cases succeed; every failing one is refused before a file is created or has its file
  // removed.
  EXPECT_EQ(stored().size(), 2u);  // no failure left a file behind
}

TEST_F(AttachTest, SizesFilesAndNames) {
  // Exactly kMaxImageBytes bytes with a PNG header: the limit itself is accepted, and one extra
  // byte is refused.
  std::string max = kPNG + std::string(kMaxImageBytes - kPNG.size(), 'x');
  auto first = SaveImageBytes("", max);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(SaveImageBytes("", max + "x").error().Message(), "pasted image must be between 1 byte and 10 MB");
  EXPECT_EQ(SaveImageBytes("", "").error().Message(), "pasted image must be between 1 byte and 10 MB");

  write(project_ + "/shot.png", kPNG);
  write(project_ + "/big.png", max + "x");
  write(project_ + "/empty.png", "");
  stdfs::create_symlink(project_ + "/shot.png", project_ + "/link.png");
  ASSERT_EQ(::mkfifo((project_ + "/pipe.png").c_str(), 0600), 0);
  struct Case {
    std::string Path;
    std::string Err;  // empty: stored
  };
  const Case cases[] = {
      {"shot.png", ""},
      {"link.png", "pasted image path must not be a symlink"},
      {"big.png", "pasted image must be between 1 byte and 10 MB"},
      {"empty.png", "pasted image must be between 1 byte and 10 MB"},
      {"pipe.png", "pasted image must be between 1 byte and 10 MB"},  // never opened, so never blocks
      {".", "pasted image must be between 1 byte and 10 MB"},
      {"missing.png", "lstat missing.png"},
  };
  // Only shot.png succeeds among the file cases, so paths ends with two entries.
  std::vector<std::string> paths = {*first};
  for (const auto& cs : cases) {
    auto got = SaveImageFile(cs.Path);
    if (cs.Err.empty()) {
      ASSERT_TRUE(got) << cs.Path << ": " << got.error().Message();
      paths.push_back(*got);
    } else {
      ASSERT_FALSE(got) << cs.Path;
      EXPECT_THAT(got.error().Message(), StartsWith(cs.Err)) << cs.Path;
    }
  }
  // Every name made counts: the sequence numbers only grow.
  auto seq = [](const std::string& p) {
    int64_t n = -1;
    // Pulls the counter out of the digits just before the extension.
    EXPECT_TRUE(RE2::PartialMatch(p, R"(-(\d+)\.\w+$)", &n)) << p;
    return n;
  };
  ASSERT_EQ(paths.size(), 2u);
  // The file save happened after the byte save, so it drew a larger counter value.
  EXPECT_LT(seq(paths[0]), seq(paths[1]));
}

TEST_F(AttachTest, TheDirectoryMustBeAPlainDirectory) {
  stdfs::create_directories(project_ + "/.penlark");
  stdfs::create_directories(project_ + "/elsewhere");
  stdfs::create_directory_symlink(project_ + "/elsewhere", project_ + "/.penlark/attachments");
  EXPECT_EQ(SaveImageBytes("", kPNG).error().Message(), "attachment directory must not be a symlink");
  // The symlinked directory is refused before anything is written through it.
  EXPECT_TRUE(stdfs::is_empty(project_ + "/elsewhere"));
  stdfs::remove(project_ + "/.penlark/attachments");
  write(project_ + "/.penlark/attachments", "a file");
  EXPECT_EQ(SaveImageBytes("", kPNG).error().Message(), "attachment path exists but is not a directory");
}

TEST(ImageExtTest, OnlyTheFourTypes) {
  EXPECT_EQ(ImageExt(" Image/JPEG "), ".jpg");
  EXPECT_EQ(ImageExt("image/webp"), ".webp");
  EXPECT_EQ(ImageExt("image/gif"), ".gif");
  EXPECT_EQ(ImageExt("image/png"), ".png");
  EXPECT_EQ(ImageExt("image/bmp"), "");
  EXPECT_EQ(ImageExt(""), "");
}

// The clipboard of a private X server: a JPEG with no PNG beside it is stored after the PNG
// attempt fails; text alone is no image.
class ClipboardAttachTest : public clipboard::testing::XServerTest {
 protected:
  // When the base fixture skips, dir_ stays empty and TearDown does nothing.
  void SetUp() override {
    XServerTest::SetUp();
    if (IsSkipped()) return;
    char tmpl[] = "/tmp/penlark-attach-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = stdfs::current_path();
    // The attachment directory is relative, so switching into the temp directory keeps saved
    // images inside it.
    stdfs::current_path(dir_);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    stdfs::current_path(saved_);
    stdfs::remove_all(dir_);
  }
  // The clipboard save, retried while xclip takes the selection over.
  base::Result<std::string> saveWhenOffered(const std::string& ext) {
    auto got = SaveClipboardImage();
    // Polls for about two seconds (100 tries, 20 ms apart) until a save yields the wanted
    // extension; the last result is returned even if it is still wrong.
    for (int i = 0; i < 100 && !(got && got->ends_with(ext)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = SaveClipboardImage();
    }
    return got;
  }
  std::string dir_;
  stdfs::path saved_;
};

TEST_F(ClipboardAttachTest, StoresThePastedImage) {
  offer("image/jpeg", kJPEG);
  auto jpeg = saveWhenOffered(".jpg");
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  // The returned path is relative, and it resolves because the working directory is dir_.
  EXPECT_EQ(config::testing::TempHomeTest::read(*jpeg), kJPEG);
  offer("image/png", kPNG);
  auto png = saveWhenOffered(".png");
  ASSERT_TRUE(png) << png.error().Message();
  EXPECT_EQ(config::testing::TempHomeTest::read(*png), kPNG);

  ASSERT_TRUE(clipboard::WriteText(base::Context::Background(), "just words"));
  auto none = SaveClipboardImage();
  // The earlier image may still be held for a moment, so the loop keeps trying while saves
  // succeed, for up to about two seconds.
  for (int i = 0; i < 100 && none; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    none = SaveClipboardImage();
  }
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "clipboard does not contain a supported image");
}

}  // namespace
}  // namespace penlark::control
