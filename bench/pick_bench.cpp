// pick_bench.cpp: how long the window takes to find the point under the
// pointer (server/window/picking.h) in a large scene: every shown point
// projected on the CPU, once per look at the window's events while the
// pointer moves. The scene is a globe of rings, 16384 points each, seen
// whole from outside; the pointer sweeps across the picture, a different
// pixel each round. Prints one row per count: median and slowest of the
// rounds, in milliseconds.
//
// usage: qvx_pick_bench [--points N,N,...] [--rounds N]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "server/window/picking.h"

namespace {

using Clock = std::chrono::steady_clock;

Scene globe(std::size_t points) {
  constexpr std::size_t kPerRing = 16384;
  Scene scene;
  const std::size_t rings = (points + kPerRing - 1) / kPerRing;
  std::size_t left = points;
  for (std::size_t k = 0; k < rings; ++k) {
    RecordHeader header{};
    header.object_id = static_cast<std::int32_t>(k + 1);
    header.record_kind = kKindPolyline;
    scene.put_object(header);
    SceneObject* object = scene.find_object(header.object_id);
    const std::size_t count = std::min(kPerRing, left);
    left -= count;
    const double latitude = std::numbers::pi * (static_cast<double>(k) + 0.5) /
                                static_cast<double>(rings) -
                            std::numbers::pi / 2.0;
    std::vector<PointSample> ring(count);
    for (std::size_t i = 0; i < count; ++i) {
      const double a = 2.0 * std::numbers::pi * static_cast<double>(i) /
                       static_cast<double>(count);
      ring[i] = {static_cast<float>(10.0 * std::cos(latitude) * std::cos(a)),
                 static_cast<float>(10.0 * std::cos(latitude) * std::sin(a)),
                 static_cast<float>(10.0 * std::sin(latitude)), 0, 0, 0, 0};
    }
    scene.append_points(object, ring.data(), ring.size());
  }
  return scene;
}

std::vector<std::size_t> counts_of(const std::string& text) {
  std::vector<std::size_t> counts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma - start);
    if (!part.empty()) counts.push_back(std::strtoull(part.c_str(), nullptr, 10));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts = {192, 65536, 1048576, 4194304};
  int rounds = 21;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--points") {
      counts = counts_of(argv[i + 1]);
    } else if (option == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "qvx_pick_bench: unknown option '%s'\n", argv[i]);
      return 2;
    }
  }
  constexpr int kWidth = 1280;
  constexpr int kHeight = 960;
  View view;
  view.eye = {0.0, -20.0, 60.0};
  view.target = {0.0, 0.0, 0.0};
  view.up = glm::normalize(glm::cross(glm::cross(view.target - view.eye,
                                                 glm::dvec3(0, 0, 1)),
                                      view.target - view.eye));
  view.near_distance = 40.0;
  view.far_distance = 90.0;
  std::printf("| points | median ms | slowest ms | picked |\n|---|---|---|---|\n");
  for (std::size_t count : counts) {
    const Scene scene = globe(count);
    std::vector<double> times;
    int picked = 0;
    for (int r = 0; r < rounds; ++r) {
      const glm::dvec2 pointer(kWidth * (0.3 + 0.4 * r / rounds), kHeight / 2.0);
      const Clock::time_point start = Clock::now();
      const std::optional<PointPick> pick =
          pick_point(scene, {}, view, kWidth, kHeight, pointer);
      times.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (pick) ++picked;
    }
    std::sort(times.begin(), times.end());
    std::printf("| %zu | %.2f | %.2f | %d of %d |\n", count,
                times[times.size() / 2], times.back(), picked, rounds);
  }
  return 0;
}
