// demo_scene.cpp: the demonstration scene's settings and samples.
//
// The rounding rule, which both builds must follow to the bit: angles are
// single precision (float t = i / 10.0f); their sine or cosine is taken in
// double precision and multiplied in double precision, and only the product
// is rounded to float. Heights are a float product. Nothing is left to the
// compiler's choice of precision: -mfpmath=sse on i686 gives the same IEEE
// double operations as x86-64.

#include "demo/demo_scene.h"

#include <cmath>

namespace {

constexpr float kRadius = 10.0f;
constexpr float kRise = 0.04f;  // height gained per sample

constexpr PolylineSettings kSettings[kDemoPolylineCount] = {
    {0.02f, 1, 1, {10, 10, 10}},
    {0.07f, 2, 4, {100, 100, 10}},
    {0.02f, 1, 2, {0, 40, 40}},
};

float scaled_sin(double scale, float angle) {
  return static_cast<float>(scale * std::sin(static_cast<double>(angle)));
}
float scaled_cos(double scale, float angle) {
  return static_cast<float>(scale * std::cos(static_cast<double>(angle)));
}

}  // namespace

const PolylineSettings& polyline_settings(int which) {
  return kSettings[which - 1];
}

PointSample polyline_sample(int which, std::size_t i) {
  const float step = static_cast<float>(i);
  const float t = step / 10.0f;
  const float s = step / 20.0f;
  PointSample p{};
  p.x = scaled_sin(kRadius, t);
  p.y = scaled_cos(kRadius, t);
  p.z = kRise * step;
  switch (which) {
    case 1:
      p.value_1 = scaled_sin(10.0, s);
      p.value_4 = 1.0f;
      break;
    case 2:
      p.value_1 = 10.0f;
      p.value_2 = scaled_sin(12.0, s);
      p.value_3 = scaled_cos(12.0, s);
      break;
    default:
      p.value_1 = scaled_cos(6.0, s);
      p.value_4 = 1.0f;
      break;
  }
  return p;
}

void fill_polyline(int which, PointSample* out) {
  for (std::size_t i = 0; i < kDemoSamplesPerPolyline; ++i) {
    out[i] = polyline_sample(which, i);
  }
}
