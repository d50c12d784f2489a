// test_scenes.h: scenes for the server's tests: the demonstration's, as
// the demo sends it, and small ones of a few objects.

#ifndef QVX_SERVER_TEST_SCENES_H_
#define QVX_SERVER_TEST_SCENES_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "server/scene/scene.h"

namespace test_scenes {

struct Style {
  std::uint8_t option_a = 1;  // a line
  std::uint8_t option_b = 0;  // values not shown
  float scalar_c = 0.0f;
  std::array<std::int32_t, 3> colour{0, 0, 100};  // percent
};

// Adds a polyline (kind 4) of `points` with `style`.
void add_polyline(Scene* scene, std::int32_t id,
                  const std::vector<PointSample>& points, const Style& style);
// Adds a point object (kind 7).
void add_points(Scene* scene, std::int32_t id,
                const std::vector<PointSample>& points,
                std::array<std::int32_t, 3> colour);

// An owned object of `owner`, as an "objEnd" puts it in: a polyline
// (kind 4) or point set (kind 7) with `style`'s draw bits (option_a), its
// reading (option_b), its size, colour options and 0-1 colour. Returns
// its key.
struct Owned {
  std::uint64_t owner = 1;
  std::string name;
  std::int32_t kind = kKindPolyline;
  std::uint8_t draw = 1;
  std::uint8_t reading = 0;
  float size = 0.0f;
  std::array<float, 3> colour{0.0f, 0.0f, 1.0f};
  ColourOptions colours;
};
ObjectKey add_owned(Scene* scene, const std::vector<PointSample>& points, const Owned& owned);

PointSample at(double x, double y, double z, float value_1 = 0.0f,
               float value_2 = 0.0f, float value_3 = 0.0f,
               float value_4 = 0.0f);

CameraRecord camera(std::array<double, 3> eye, std::array<double, 3> target,
                    double near_distance, double far_distance);
// From 60 above the origin, looking down: near 55, far 64.
CameraRecord demo_camera();

// The demonstration's polylines `which` with the demo's settings and its
// camera.
Scene demo_scene(const std::vector<int>& which = {1, 2, 3});

}  // namespace test_scenes

#endif  // QVX_SERVER_TEST_SCENES_H_
