// png_image_test.cpp: the PNG encoding read back by an independent decoder,
// and the file replacement that readers rely on.

#include "server/pictures/png_image.h"
#include "server/server_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "server/pictures/atomic_file.h"
#include "tests/support/test_support.h"

// The decoder of the same library; the encoder's own functions stay
// private to png_image.cpp, so nothing clashes.
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace {

// Checks the PNG encoder and the atomic file writing by their visible results. Pictures with known
// pixels go through encode_png() and come back through stb_image, and the decoded bytes must equal
// the original ones; filter_types() also inflates the IDAT data itself to see which filter each
// row got. The file tests work in a ScratchDirectory and look at the contents and at the names
// left behind, so a forgotten temporary shows. Failure cases compare the wording of the message.
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G',
                                            '\r', '\n', 0x1A, '\n'};

// A folder of this process's own, removed afterwards.
class ScratchDirectory {
 public:
  ScratchDirectory()
      : path_(std::filesystem::temp_directory_path() /
              test_support::unique_name("qvx-png-test")) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDirectory() {
    // With an error_code, a failed removal is reported there instead of thrown; an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy's destructor would remove the folder while the original still uses it.
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  std::string file(const std::string& name) const {
    return (path_ / name).string();
  }
  // The order of directory entries is unspecified, so a caller that expects several names has to
  // sort them first.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::string& path) {
  // Text mode on Windows would turn "\r\n" into "\n", a pair that the PNG signature itself
  // contains.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(server_png, DecodesToTheSamePixels) {
  // Odd sizes and every pixel different, so that a wrong stride or
  // channel order shows.
  struct Row {
    int width;
    int height;
  };
  // 1x1 has no neighbour to the left or above, so the filters predict from zeros only. A 7-pixel
  // row is 21 bytes, not a multiple of 4, so rows padded to 4 bytes would show.
  for (const Row& row : {Row{1, 1}, Row{7, 3}, Row{kDefaultImageWidth, kDefaultImageHeight}}) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    Image image(row.width, row.height, {});
    for (int y = 0; y < row.height; ++y) {
      for (int x = 0; x < row.width; ++x) {
        // Values are cut to a byte. Pixel (6, 2) becomes 6, 2, 6 * 7 + 2 * 13 = 68, so swapped
        // channels would not match.
        image.set_pixel(x, y,
                        {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                         static_cast<std::uint8_t>(x * 7 + y * 13)});
      }
    }
    const std::vector<unsigned char> png = encode_png(image);
    // Has to stop the test: encode_png() returns an empty vector on failure, and the comparison
    // below would read past its end.
    ASSERT_GE(png.size(), sizeof kPngSignature);
    EXPECT_TRUE(std::equal(std::begin(kPngSignature), std::end(kPngSignature),
                           png.begin()));

    int width = 0;
    int height = 0;
    int channels = 0;
    stbi_uc* decoded =
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width,
                              &height, &channels, 3);
    ASSERT_NE(decoded, nullptr) << stbi_failure_reason();
    EXPECT_EQ(width, row.width);
    EXPECT_EQ(height, row.height);
    // This is the channel count of the file itself, not the 3 requested above: stb_image converts
    // its output but still reports the original number.
    EXPECT_EQ(channels, 3);
    EXPECT_TRUE(std::equal(image.bytes().begin(), image.bytes().end(), decoded));
    stbi_image_free(decoded);
  }
}

TEST(server_atomic_file, WritesAndReplacesWithoutLeavingTheTemporary) {
  ScratchDirectory folder;
  const std::string path = folder.file("scene.png");
  const std::string first = "first contents";
  const std::string second = "second";
  EXPECT_EQ(write_file_atomically(path, first.data(), first.size()), "");
  EXPECT_EQ(read_file(path), first);
  // Over an existing file: MoveFileEx must be told to replace on Windows.
  EXPECT_EQ(write_file_atomically(path, second.data(), second.size()), "");
  // The second text is shorter than the first, so leftovers of an overwrite in place would show.
  EXPECT_EQ(read_file(path), second);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"scene.png"});
}

TEST(server_atomic_file, FailureLeavesNothingAndSaysWhy) {
  ScratchDirectory folder;
  const std::string text = "x";
  const std::string missing = folder.file("no-such-folder/scene.png");
  const std::string why = write_file_atomically(missing, text.data(), 1);
  EXPECT_NE(why.find("cannot create '" + missing + ".tmp': " +
                     std::strerror(ENOENT)),
            std::string::npos)
      << why;

  // A folder where the file should go: the rename fails and the temporary
  // goes.
  const std::string occupied = folder.file("taken");
  std::filesystem::create_directories(occupied + "/inside");
  const std::string taken = write_file_atomically(occupied, text.data(), 1);
  // The text searched for stops before the system's reason, so the test does not depend on which
  // error the platform gives.
  EXPECT_NE(taken.find("cannot rename '" + occupied + ".tmp' to '" + occupied +
                       "': "),
            std::string::npos)
      << taken;
  EXPECT_FALSE(std::filesystem::exists(occupied + ".tmp"));
}

// The check at start names what stands in the way, and leaves nothing.
TEST(server_atomic_file, CheckWritableSaysWhyAndLeavesNothing) {
  ScratchDirectory folder;
  const std::string plain = folder.file("plain");
  {
    std::ofstream(plain) << "x";
  }
  std::filesystem::create_directories(folder.file("taken"));
  const struct {
    std::string path;
    std::string expected;  // "" for writable
  } cases[] = {
      {folder.file("scene.png"), ""},
      {folder.file("no-such-folder/scene.png"),
       "cannot create '" + folder.file("no-such-folder/scene.png") +
           ".tmp': " + std::strerror(ENOENT)},
      {folder.file("taken"), "'" + folder.file("taken") + "' is a folder"},
      // A file where a folder should be.
      {plain + "/scene.png", "cannot create '" + plain + "/scene.png.tmp': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string why = check_writable(c.path);
    if (c.expected.empty()) {
      EXPECT_EQ(why, "");
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(why.rfind(c.expected, 0), 0u) << why;
      // The system's reason follows the file's name.
      if (c.expected.back() == ' ') {
        EXPECT_GT(why.size(), c.expected.size()) << why;
      }
    }
  }
  std::vector<std::string> left = folder.names();
  std::sort(left.begin(), left.end());
  // Neither scene.png nor its temporary may remain from the case that was found writable.
  EXPECT_EQ(left, (std::vector<std::string>{"plain", "taken"}));
}

}  // namespace

namespace {

// The file holds the bytes encode_png makes, and a failure says why.
TEST(server_png, WrittenToAFileAsEncoded) {
  ScratchDirectory folder;
  Image image(5, 4, {});
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 5; ++x) {
      // The largest values are 40 * 4 = 160 and 60 * 3 = 180, so nothing wraps.
      image.set_pixel(x, y, {static_cast<std::uint8_t>(40 * x),
                             static_cast<std::uint8_t>(60 * y), 7});
    }
  }
  const std::vector<unsigned char> png = encode_png(image);
  const std::string path = folder.file("picture.png");
  std::size_t bytes = 0;
  EXPECT_EQ(write_png(path, image, &bytes), "");
  EXPECT_EQ(bytes, png.size());
  // Equality down to the byte can be expected because both go through write_png_to(), where the
  // IDAT boundaries follow from its own buffer and not from the sink.
  EXPECT_EQ(read_file(path), std::string(png.begin(), png.end()));
  EXPECT_EQ(folder.names(), std::vector<std::string>{"picture.png"});

  const std::string missing = folder.file("no-such-folder/picture.png");
  const std::string why = write_png(missing, image, &bytes);
  EXPECT_NE(why.find("cannot create '" + missing + ".tmp': " + std::strerror(ENOENT)),
            std::string::npos)
      << why;
}

}  // namespace

namespace {

// The filter type byte of each row, read back through zlib.
std::vector<int> filter_types(const std::vector<unsigned char>& png, int width, int height) {
  // The IDAT payloads are joined before inflating, because together they form one zlib stream, cut
  // wherever a chunk was full.
  std::vector<unsigned char> deflated;
  // Starts behind the 8-byte signature. A chunk takes 12 bytes besides its data, 4 each for
  // length, type and CRC, so IHDR with its 13 data bytes moves `at` from 8 to 33.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t length = (std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) |
                               (std::size_t{png[at + 2]} << 8) | png[at + 3];
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
      deflated.insert(deflated.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                      png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    }
    at += length + 12;
  }
  // A type byte precedes each row's pixels: width 61 gives 61 * 3 + 1 = 184 bytes, so the type of
  // row y is at y * 184.
  const std::size_t row = static_cast<std::size_t>(width) * 3 + 1;
  std::vector<unsigned char> raw(row * static_cast<std::size_t>(height));
  // Goes in as the room in `raw` and comes back as the length inflated.
  uLongf size = static_cast<uLongf>(raw.size());
  EXPECT_EQ(uncompress(raw.data(), &size, deflated.data(), static_cast<uLong>(deflated.size())),
            Z_OK);
  EXPECT_EQ(size, raw.size());
  std::vector<int> types;
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) types.push_back(raw[y * row]);
  return types;
}

// Rows that each filter suits best: noise, a row repeated, ramps across,
// a smooth slope. Whatever each row chose, the pixels decode unchanged.
TEST(server_png, EachRowsFilterDecodesToItsPixels) {
  constexpr int kWidth = 61;
  constexpr int kHeight = 40;
  Image image(kWidth, kHeight, {});
  // The fixed seed gives the same picture on every run, so the filter choices checked below do not
  // vary. The noise takes the top byte, because the low bits of such a generator repeat after
  // short periods.
  std::uint32_t seed = 12345;
  const auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(seed >> 24);
  };
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      Rgb c;
      if (y < 10) {
        c = {noise(), noise(), noise()};
      } else if (y < 20) {
        // Row 9 is the last row of noise, and rows 10 to 19 all copy it. Filter 2 therefore
        // predicts every byte of them exactly and its sum is 0.
        c = image.pixel(x, 9);  // the row above, again
      } else if (y < 30) {
        // Each channel grows by 4 per pixel, so the left neighbour leaves a constant 4, even where
        // the byte wraps.
        const auto v = static_cast<std::uint8_t>(x * 4 + y * 37);
        c = {v, static_cast<std::uint8_t>(v + 1), static_cast<std::uint8_t>(v + 2)};
      } else {
        const auto v = static_cast<std::uint8_t>(x * 3 + y * 5);
        c = {v, v, static_cast<std::uint8_t>(v / 2)};
      }
      image.set_pixel(x, y, c);
    }
  }
  const std::vector<unsigned char> png = encode_png(image);
  ASSERT_FALSE(png.empty());
  const std::vector<int> types = filter_types(png, kWidth, kHeight);
  ASSERT_EQ(types.size(), static_cast<std::size_t>(kHeight));
  for (int t : types) EXPECT_TRUE(t >= 0 && t <= 4) << t;
  // The repeated rows go by "up", the ramps by "sub" or a later one.
  for (int y = 10; y < 20; ++y) EXPECT_EQ(types[static_cast<std::size_t>(y)], 2) << y;
  const std::set<int> distinct(types.begin(), types.end());
  // An encoder that used one filter throughout would still decode correctly; this is what catches
  // it.
  EXPECT_GE(distinct.size(), 3u);

  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* decoded = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width,
                                           &height, &channels, 3);
  ASSERT_NE(decoded, nullptr) << stbi_failure_reason();
  EXPECT_TRUE(std::equal(image.bytes().begin(), image.bytes().end(), decoded));
  stbi_image_free(decoded);
}

// A file never committed leaves nothing, and the file it would have
// replaced stays as it was.
TEST(server_atomic_file, AFileNotCommittedLeavesThePreviousOne) {
  ScratchDirectory folder;
  const std::string path = folder.file("scene.png");
  ASSERT_EQ(write_file_atomically(path, "old", 3), "");
  {
    AtomicFile file(path);
    EXPECT_EQ(file.error(), "");
    EXPECT_TRUE(file.write("new ", 4));
    EXPECT_TRUE(file.write("bytes", 5));
  }
  // The AtomicFile has gone out of scope without commit(), so the bytes it accepted must not have
  // reached `path`.
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"scene.png"});
  {
    // The same writes again, now followed by commit(), which is what makes the new contents
    // appear.
    AtomicFile file(path);
    EXPECT_TRUE(file.write("new ", 4));
    EXPECT_TRUE(file.write("bytes", 5));
    EXPECT_EQ(file.commit(), "");
  }
  EXPECT_EQ(read_file(path), "new bytes");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"scene.png"});
}

// Makes the atomic file's calls fail as a full device does, for one test;
// the C library's own calls are back when it goes.
class FullDevice {
 public:
  enum class FailingCall : std::uint8_t { kWrite, kFlush, kClose };

  explicit FullDevice(FailingCall call) : saved_(atomic_file_calls()) {
    AtomicFileCalls& calls = atomic_file_calls();
    switch (call) {
      case FailingCall::kWrite:
        // Some bytes go, then the device is full.
        calls.write = [](const void* data, std::size_t size, std::size_t count,
                         std::FILE* file) -> std::size_t {
          const std::size_t part = std::fwrite(data, size, count / 2, file);
          errno = ENOSPC;
          return part;
        };
        break;
      case FailingCall::kFlush:
        calls.flush = [](std::FILE*) {
          errno = ENOSPC;
          return EOF;
        };
        break;
      case FailingCall::kClose:
        // The buffered bytes find no room when the file is closed.
        calls.close = [](std::FILE* file) {
          std::fclose(file);
          errno = ENOSPC;
          return EOF;
        };
        break;
    }
  }
  ~FullDevice() { atomic_file_calls() = saved_; }
  FullDevice(const FullDevice&) = delete;
  FullDevice& operator=(const FullDevice&) = delete;

 private:
  const AtomicFileCalls saved_;
};

Image small_picture() {
  Image image(5, 4, {});
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 5; ++x) {
      image.set_pixel(x, y, {static_cast<std::uint8_t>(50 * x), 9,
                             static_cast<std::uint8_t>(60 * y)});
    }
  }
  return image;
}

// A picture handed over row by row gives the PNG of the whole image; a
// source that gives fewer rows fails the file and keeps the previous one.
TEST(server_png, RowsHandedOverGiveThePngOfTheImage) {
  ScratchDirectory folder;
  Image image(7, 5, {});
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 7; ++x) {
      image.set_pixel(x, y, {static_cast<std::uint8_t>(30 * x), static_cast<std::uint8_t>(50 * y),
                             static_cast<std::uint8_t>(x * y)});
    }
  }
  const std::vector<unsigned char> png = encode_png(image);
  const auto rows_up_to = [&image](int count) {
    return [&image, count](const PngRow& row) {
      for (int y = 0; y < count; ++y) {
        if (!row(image.bytes().data() + static_cast<std::size_t>(y) * 7 * 3)) return false;
      }
      return true;
    };
  };
  const std::string path = folder.file("rows.png");
  std::size_t bytes = 0;
  EXPECT_EQ(write_png(path, 7, 5, rows_up_to(5), &bytes), "");
  EXPECT_EQ(bytes, png.size());
  EXPECT_EQ(read_file(path), std::string(png.begin(), png.end()));

  const std::string why = write_png(path, 7, 5, rows_up_to(3), &bytes);
  EXPECT_NE(why.find("the picture gave 3 of its 5 rows"), std::string::npos) << why;
  EXPECT_EQ(read_file(path), std::string(png.begin(), png.end()));
  EXPECT_EQ(folder.names(), std::vector<std::string>{"rows.png"});
}

// A picture whose bytes cannot all be written, whether a write, the flush
// of the last buffered bytes or the close says so, is not renamed over the
// previous one; the error names the file and the system's reason.
TEST(server_atomic_file, AWriteThatFailsAnywhereKeepsThePreviousPicture) {
  const struct {
    const char* what;
    FullDevice::FailingCall call;
  } cases[] = {
      {"a write", FullDevice::FailingCall::kWrite},
      {"the flush at the end", FullDevice::FailingCall::kFlush},
      {"the close", FullDevice::FailingCall::kClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory folder;
    const std::string path = folder.file("scene.png");
    ASSERT_EQ(write_file_atomically(path, "previous", 8), "");
    std::string why;
    std::size_t bytes = 0;
    {
      FullDevice full(c.call);
      why = write_png(path, small_picture(), &bytes);
    }
    EXPECT_NE(why.find("cannot write '" + path + ".tmp': " + std::strerror(ENOSPC) +
                       "; '" + path + "' is left as it was"),
              std::string::npos)
        << why;
    EXPECT_EQ(read_file(path), "previous");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"scene.png"});
    // And once the device has room again, the picture is written.
    EXPECT_EQ(write_png(path, small_picture(), &bytes), "");
    EXPECT_EQ(read_file(path).size(), bytes);
  }
}

// The same with a real full device: the temporary file is a link to
// /dev/full, which takes the bytes into the C library's buffer and
// refuses them when they are flushed at the end (a small picture fits the
// buffer whole). Only where /dev/full and links are there.
TEST(server_atomic_file, AFullDeviceAtTheCloseKeepsThePreviousPicture) {
  ScratchDirectory folder;
  const std::string path = folder.file("scene.png");
  ASSERT_EQ(write_file_atomically(path, "previous", 8), "");
  std::error_code error;
  if (!std::filesystem::exists("/dev/full", error)) GTEST_SKIP() << "no /dev/full";
  std::filesystem::create_symlink("/dev/full", path + ".tmp", error);
  if (error) GTEST_SKIP() << "no link to /dev/full: " << error.message();
  std::size_t bytes = 0;
  const std::string why = write_png(path, small_picture(), &bytes);
  EXPECT_NE(why.find("cannot write '" + path + ".tmp': " + std::strerror(ENOSPC)),
            std::string::npos)
      << why;
  // Renamed, the link would stand in the picture's place (and reading it
  // would never end).
  ASSERT_FALSE(std::filesystem::is_symlink(path)) << "the link replaced the picture";
  EXPECT_EQ(read_file(path), "previous");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"scene.png"});
}

}  // namespace
