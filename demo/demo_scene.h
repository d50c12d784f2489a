// demo_scene.h: the demonstration scene's three polylines: their settings
// and their 64 samples each.
//
// Kept apart from the program so that the values can be checked, and so that
// the Linux and the Windows build can be shown to produce the same bytes:
// every sample follows one rounding rule (demo_scene.cpp) that both builds
// evaluate identically with SSE2 arithmetic.
//
// Plain functions of their arguments; any thread may call them.

#ifndef QVX_DEMO_DEMO_SCENE_H_
#define QVX_DEMO_DEMO_SCENE_H_

#include <cstddef>
#include <cstdint>

#include "scene_wire/scene_records.h"

inline constexpr int kDemoPolylineCount = 3;
inline constexpr std::size_t kDemoSamplesPerPolyline = 64;

// What the demo sets on a polyline record after preparing it.
struct PolylineSettings {
  float scalar_c;
  std::uint8_t option_b;
  std::uint8_t option_a;
  std::int32_t colour[3];
};

// The settings of polyline `which` (1 ... kDemoPolylineCount).
const PolylineSettings& polyline_settings(int which);

// Sample `i` (0 ... kDemoSamplesPerPolyline - 1) of polyline `which`
// (1 ... kDemoPolylineCount).
PointSample polyline_sample(int which, std::size_t i);

// Writes all kDemoSamplesPerPolyline samples of polyline `which` into `out`.
void fill_polyline(int which, PointSample* out);

#endif  // QVX_DEMO_DEMO_SCENE_H_
