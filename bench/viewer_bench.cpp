// viewer_bench.cpp: 10^6 points in 10^4 polylines of 100 through
// qvx::Viewer::polylines, against a server that serves the queue; the same
// scene as python/bench_polylines.py sends through the Python module, so
// that the two times compare the module's cost with the library's.
//
//   qvx_viewer_bench --queue NAME [--rounds N] [--z Z] [--render]
//
// Each round clears the viewer's own objects and sends the whole batch;
// prints one line per round ("round 1: 1234.5 ms") and the median
// ("median: ... ms"), on standard output; --render asks for a render after
// the last round. --z lifts the scene by Z, so that two programs sending at
// once (scripts/bench-programs) send different points. Exit status 1 with
// the viewer's sentence on a failure.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "viewer/viewer.h"

int main(int argc, char** argv) {
  qvx::ConnectOptions options;
  options.start_server = false;
  int rounds = 5;
  double lift = 0.0;
  bool render = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--render") == 0) render = true;
    if (i + 1 >= argc) continue;
    if (std::strcmp(argv[i], "--queue") == 0) options.queue = argv[++i];
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--z") == 0) lift = std::atof(argv[++i]);
  }
  constexpr std::size_t kLines = 10000;
  constexpr std::size_t kPerLine = 100;
  // The scene python/bench_polylines.py makes: line k a circle of radius
  // 1 + k / 1000 at height k / 100, as float64.
  std::vector<std::array<double, 3>> points(kLines * kPerLine);
  std::vector<double> scalars(points.size());
  std::vector<std::int64_t> offsets(kLines + 1);
  for (std::size_t k = 0; k < kLines; ++k) {
    offsets[k] = static_cast<std::int64_t>(k * kPerLine);
    for (std::size_t i = 0; i < kPerLine; ++i) {
      const double s = 6.283185307179586 * static_cast<double>(i) / kPerLine;
      const double r = 1.0 + static_cast<double>(k) / 1000.0;
      points[k * kPerLine + i] = {r * std::cos(s), r * std::sin(s),
                                  lift + static_cast<double>(k) / 100.0};
      scalars[k * kPerLine + i] = static_cast<double>(i);
    }
  }
  offsets[kLines] = static_cast<std::int64_t>(points.size());

  qvx::Result<qvx::Viewer> viewer = qvx::Viewer::connect(options);
  if (!viewer) {
    std::fprintf(stderr, "qvx_viewer_bench: %s\n", viewer.error().message().c_str());
    return 1;
  }
  std::vector<double> times;
  for (int round = 1; round <= rounds; ++round) {
    if (const qvx::Error e = viewer->clear()) {
      std::fprintf(stderr, "qvx_viewer_bench: %s\n", e.message().c_str());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto ids = viewer->polylines(qvx::Geometry{points, scalars, {}}, offsets, qvx::Style{});
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ids) {
      std::fprintf(stderr, "qvx_viewer_bench: %s\n", ids.error().message().c_str());
      return 1;
    }
    std::printf("round %d: %.1f ms\n", round, ms);
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("median: %.1f ms\n", times[times.size() / 2]);
  if (render) {
    if (const qvx::Error e = viewer->render()) {
      std::fprintf(stderr, "qvx_viewer_bench: %s\n", e.message().c_str());
      return 1;
    }
  }
  return 0;
}
