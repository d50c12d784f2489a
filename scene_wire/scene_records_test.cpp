// scene_records_test.cpp: the filled records, byte for byte, against
// fixtures written with literal offsets and IEEE-754 bit patterns, so that a
// field that moves or a default that changes shows as a byte at an offset.

#include "scene_wire/scene_records.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Bit patterns of the doubles the defaults use.
constexpr std::uint64_t kDouble1 = 0x3FF0000000000000;
constexpr std::uint64_t kDouble5 = 0x4014000000000000;
constexpr std::uint64_t kDouble10 = 0x4024000000000000;
constexpr std::uint64_t kDouble900 = 0x408C200000000000;
constexpr std::uint64_t kDouble1000 = 0x408F400000000000;
constexpr std::uint64_t kDouble1100 = 0x4091300000000000;

// An expected record image, written little-endian at literal offsets.
class Image {
 public:
  Image(std::size_t size, std::uint8_t fill) : bytes_(size, fill) {}

  void put(std::size_t offset, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
      bytes_.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }
  void u8(std::size_t offset, std::uint8_t value) { put(offset, value, 1); }
  void i32(std::size_t offset, std::int32_t value) {
    put(offset, static_cast<std::uint32_t>(value), 4);
  }
  void f64(std::size_t offset, std::uint64_t bits) { put(offset, bits, 8); }
  void f64x3(std::size_t offset, std::uint64_t a, std::uint64_t b,
             std::uint64_t c) {
    f64(offset, a);
    f64(offset + 8, b);
    f64(offset + 16, c);
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Compares byte by byte and names the first offset that differs.
::testing::AssertionResult same_bytes(const Image& expected, const void* actual,
                                      std::size_t size) {
  const auto* got = static_cast<const std::uint8_t*>(actual);
  if (expected.bytes().size() != size) {
    return ::testing::AssertionFailure() << "fixture has " << expected.bytes().size()
                                         << " bytes, record " << size;
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (got[i] != expected.bytes()[i]) {
      return ::testing::AssertionFailure()
             << "first difference at offset " << i << ": got "
             << int{got[i]} << ", expected " << int{expected.bytes()[i]};
    }
  }
  return ::testing::AssertionSuccess();
}

// The record as it was before the fill: zero-filled as the callers make it,
// or a pattern that shows which bytes the fill leaves alone.
constexpr std::uint8_t kBefore[] = {0x00, 0x5A};

TEST(scene_records, ObjectDefaultsMatchFixture) {
  struct Case {
    std::int32_t kind;
    std::int32_t id;
    std::uint8_t tag;
  };
  const Case cases[] = {
      {kKindPolyline, 1, 0},
      {kKindPointObject, 2, 0},
      {kKindPolyline, 0x01020304, 200},
      {kKindPointObject, -1, 255},
  };
  for (const std::uint8_t before : kBefore) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " id " << c.id
                                        << " tag " << int{c.tag} << " before "
                                        << int{before});
      Image expected(kSceneRecordBytes, before);
      expected.i32(16, c.id);
      expected.u8(20, 1);
      expected.u8(21, c.tag);
      expected.f64x3(24, 0, 0, 0);
      expected.f64x3(48, kDouble1, kDouble1, kDouble1);
      expected.i32(72, 100);
      expected.i32(76, 100);
      expected.i32(80, 100);
      expected.f64x3(88, kDouble1, kDouble1, kDouble1);
      expected.f64(112, kDouble5);
      expected.f64(120, kDouble1);
      expected.f64x3(128, 0, 0, 0);
      expected.u8(152, 0);
      // From offset 160: kind, three words, floats and bytes per point.
      const std::int32_t words[] = {c.kind, 0, 0, 0, 7, 28};
      for (std::size_t i = 0; i < 6; ++i) expected.i32(160 + 4 * i, words[i]);

      SceneRecord record;
      std::memset(&record, before, sizeof record);
      fill_object_defaults(&record, c.kind, c.id, c.tag);
      EXPECT_TRUE(same_bytes(expected, &record, sizeof record));
    }
  }
}

// From a zero-filled record object_id and the point sizes stay 0: a camera
// is not an object and carries no points.
TEST(scene_records, CameraDefaultsMatchFixture) {
  for (const std::uint8_t before : kBefore) {
    for (const std::uint8_t tag : {std::uint8_t{0}, std::uint8_t{9}}) {
      SCOPED_TRACE(::testing::Message() << "tag " << int{tag} << " before "
                                        << int{before});
      Image expected(kCameraRecordBytes, before);
      expected.u8(20, 1);
      expected.u8(21, tag);
      const std::int32_t words[] = {kKindCamera, 0, 0, 0, 0, 0};
      for (std::size_t i = 0; i < 6; ++i) expected.i32(160 + 4 * i, words[i]);
      expected.f64x3(184, kDouble10, kDouble10, kDouble1000);
      expected.f64x3(208, kDouble10, kDouble10, 0);
      expected.f64(232, kDouble900);
      expected.f64(240, kDouble1100);
      expected.f64x3(248, 0, 0, 0);

      CameraRecord record;
      std::memset(&record, before, sizeof record);
      fill_camera_defaults(&record, tag);
      EXPECT_TRUE(same_bytes(expected, &record, sizeof record));
    }
  }
}

}  // namespace
