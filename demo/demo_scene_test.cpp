// demo_scene_test.cpp: the demonstration scene's values, to the bit, and the
// demo program's messages as a render server receives them.
//
// The bit patterns and the digest were worked out apart from this code, in
// 60-digit decimal arithmetic following the rounding rule of demo_scene.cpp,
// so both builds are held to the same bytes, not to each other's output.

#include "demo/demo_scene.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "scene_client/scene_connection.h"
#include "tests/support/test_support.h"
#include "xqueue/xqueue.h"

namespace {

std::uint32_t bits_of(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::vector<PointSample> polyline(int which) {
  std::vector<PointSample> samples(kDemoSamplesPerPolyline);
  fill_polyline(which, samples.data());
  return samples;
}

// FNV-1a over bytes, to compare long byte sequences with one constant.
std::uint64_t fnv1a(const void* data, std::size_t size,
                    std::uint64_t hash = 0xCBF29CE484222325u) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hash = (hash ^ bytes[i]) * 0x100000001B3u;
  }
  return hash;
}

TEST(demo_scene, EveryPolylineStartsAtTheTopAndRisesToHeight252) {
  for (int which = 1; which <= kDemoPolylineCount; ++which) {
    SCOPED_TRACE(which);
    const std::vector<PointSample> samples = polyline(which);
    EXPECT_EQ(samples[0].x, 0.0f);
    EXPECT_EQ(samples[0].y, 10.0f);
    EXPECT_EQ(samples[0].z, 0.0f);
    // 0.04f * 63 in single precision is exactly the float nearest 2.52.
    EXPECT_EQ(samples[63].z, 2.52f);
    EXPECT_EQ(bits_of(samples[63].z), 0x402147AEu);
    for (std::size_t i = 0; i < kDemoSamplesPerPolyline; ++i) {
      const double radius = std::hypot(double{samples[i].x}, double{samples[i].y});
      EXPECT_NEAR(radius, 10.0, 1e-5) << "sample " << i;
    }
  }
}

TEST(demo_scene, SettingsPerPolyline) {
  struct Case {
    int which;
    float scalar_c;
    std::uint8_t option_b, option_a;
    std::int32_t colour[3];
  };
  const Case cases[] = {
      {1, 0.02f, 1, 1, {10, 10, 10}},
      {2, 0.07f, 2, 4, {100, 100, 10}},
      {3, 0.02f, 1, 2, {0, 40, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    const PolylineSettings& settings = polyline_settings(c.which);
    EXPECT_EQ(settings.scalar_c, c.scalar_c);
    EXPECT_EQ(settings.option_b, c.option_b);
    EXPECT_EQ(settings.option_a, c.option_a);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(settings.colour[k], c.colour[k]);
  }
}

TEST(demo_scene, SamplesMatchReferenceBitPatterns) {
  struct Case {
    int which;
    std::size_t index;
    std::uint32_t fields[7];  // x, y, z, value_1 ... value_4
  };
  const Case cases[] = {
      {1, 1, {0x3F7F92D4, 0x411F335F, 0x3D23D70A, 0x3EFFE4B3, 0, 0, 0x3F800000}},
      {1, 2, {0x3FFE4BF8, 0x411CCF87, 0x3DA3D70A, 0x3F7F92D4, 0, 0, 0x3F800000}},
      {2, 37, {0xC0A98C2E, 0xC107B22D, 0x3FBD70A4, 0x41200000, 0x41389099,
               0xC053A740, 0}},
      {2, 63, {0x3E2C2D22, 0x411FFA36, 0x402147AE, 0x41200000, 0xBDCE9E6D,
               0xC13FFE43, 0}},
      {3, 63, {0x3E2C2D22, 0x411FFA36, 0x402147AE, 0xC0BFFE43, 0, 0, 0x3F800000}},
  };
  for (const Case& c : cases) {
    const PointSample sample = polyline_sample(c.which, c.index);
    const float* fields = &sample.x;
    for (std::size_t f = 0; f < 7; ++f) {
      EXPECT_EQ(bits_of(fields[f]), c.fields[f])
          << "polyline " << c.which << " sample " << c.index << " field " << f;
    }
  }
}

TEST(demo_scene, AllSamplesMatchReferenceDigest) {
  std::uint64_t hash = 0xCBF29CE484222325u;
  for (int which = 1; which <= kDemoPolylineCount; ++which) {
    const std::vector<PointSample> samples = polyline(which);
    hash = fnv1a(samples.data(), samples.size() * sizeof(PointSample), hash);
  }
  EXPECT_EQ(hash, 0xFE847FCF97197122u);
}

// ---------------------------------------------------------------------------
// The demo program against a queue this test serves. It opens the fixed name
// "QVX Connection", so CTest runs this binary under the lock qvx_connection.

using Message = std::vector<std::uint8_t>;

template <class T>
T read_at(const Message& message, std::size_t offset) {
  T value{};
  if (offset + sizeof value <= message.size()) {
    std::memcpy(&value, message.data() + offset, sizeof value);
  }
  return value;
}

TEST(demo_program, SendsTheSceneInOrder) {
  XQueue server;
  ASSERT_EQ(server.create(SceneConnection::kQueueName, 64, 2048), XQueueResult::Ok)
      << "is a render server running?";

  const std::filesystem::path program =
      std::filesystem::path(platform::current_program_path()).parent_path() /
      QVX_DEMO_FILE_NAME;
  platform::ChildHandle demo;
  ASSERT_EQ(platform::spawn_process(program.string(), {}, &demo), platform::Status::kOk);
  ASSERT_EQ(test_support::wait_child(demo), 0);

  std::vector<Message> messages;
  for (int i = 0; i < 64; ++i) {
    Message message(2048);
    std::uint32_t length = 2048;
    std::uint32_t sequence = 0;
    const XQueueResult result =
        server.receive(message.data(), &length, &sequence, nullptr, 5000);
    if (result == XQueueResult::Empty) break;
    ASSERT_EQ(static_cast<int>(result), 0);
    message.resize(length);
    messages.push_back(std::move(message));
  }

  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"clearAll", 184}, {"new", 184},       {"write", 1992}, {"new", 184},
      {"write", 1992},   {"new", 184},       {"write", 1992}, {"setCamera", 272},
      {"render", 184},
  };
  ASSERT_EQ(messages.size(), expected.size());
  for (std::size_t m = 0; m < messages.size(); ++m) {
    EXPECT_STREQ(reinterpret_cast<const char*>(messages[m].data()),
                 expected[m].first.c_str()) << "message " << m;
    EXPECT_EQ(messages[m].size(), expected[m].second) << "message " << m;
  }

  for (int which = 1; which <= kDemoPolylineCount; ++which) {
    SCOPED_TRACE(which);
    const Message& created = messages[static_cast<std::size_t>(2 * which - 1)];
    const Message& written = messages[static_cast<std::size_t>(2 * which)];
    const PolylineSettings& settings = polyline_settings(which);
    for (const Message* message : {&created, &written}) {
      EXPECT_EQ(read_at<std::int32_t>(*message, 16), which);
      EXPECT_EQ(read_at<std::int32_t>(*message, 160), kKindPolyline);
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(read_at<std::int32_t>(*message, 72 + 4 * static_cast<std::size_t>(k)),
                  settings.colour[k]);
      }
    }
    EXPECT_EQ(read_at<std::uint32_t>(written, 184), 64u);
    EXPECT_EQ(read_at<std::uint8_t>(written, 188), settings.option_a);
    EXPECT_EQ(read_at<std::uint8_t>(written, 189), settings.option_b);
    EXPECT_EQ(read_at<float>(written, 192), settings.scalar_c);
    const std::vector<PointSample> samples = polyline(which);
    EXPECT_EQ(std::memcmp(written.data() + 196, samples.data(), 64 * sizeof(PointSample)),
              0);
  }

  const Message& camera = messages[7];
  EXPECT_EQ(read_at<std::int32_t>(camera, 160), kKindCamera);
  const double expected_camera[] = {0, 0, 60, 0, 0, 0, 55, 64, 0, 0, 0};
  for (std::size_t k = 0; k < 11; ++k) {
    EXPECT_EQ(read_at<double>(camera, 184 + 8 * k), expected_camera[k]) << "double " << k;
  }

  // Taken from the Linux build: the Windows build must send the same bytes.
  std::uint64_t hash = 0xCBF29CE484222325u;
  for (const Message& message : messages) hash = fnv1a(message.data(), message.size(), hash);
  EXPECT_EQ(hash, 0x2000B6B8C592244Eu) << std::hex << hash;
}

}  // namespace
