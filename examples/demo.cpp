// demo.cpp: the demonstration scene through qvx::Viewer, as
// examples/demo.py draws it: three helices of 64 points seen from above as a
// ring, a line coloured by its scalar, yellow arrows of a vector field, and
// markers coloured by their own scalar.
//
//   qvx-viewer-demo [--queue NAME]
//
// Starts the server when none serves the queue. Prints nothing on success;
// on a failure the viewer's sentence on standard error, and exit status 1.

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "viewer/viewer.h"

namespace {

int fail(const qvx::Error& error) {
  std::fprintf(stderr, "qvx-viewer-demo: %s\n", error.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  qvx::ConnectOptions options;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--queue") == 0) options.queue = argv[++i];
  }
  options.connect_timeout_ms = 10000;

  constexpr std::size_t kPoints = 64;
  std::vector<std::array<double, 3>> helix(kPoints), arrows(kPoints);
  std::vector<double> wave(kPoints), swell(kPoints);
  for (std::size_t i = 0; i < kPoints; ++i) {
    const double t = static_cast<double>(i) / 10.0;
    const double s = static_cast<double>(i) / 20.0;
    helix[i] = {10.0 * std::sin(t), 10.0 * std::cos(t), 0.04 * static_cast<double>(i)};
    arrows[i] = {12.0 * std::sin(s), 12.0 * std::cos(s), 0.0};
    wave[i] = 10.0 * std::sin(s);
    swell[i] = 6.0 * std::cos(s);
  }

  qvx::Result<qvx::Viewer> connected = qvx::Viewer::connect(options);
  if (!connected) return fail(connected.error());
  qvx::Viewer& viewer = connected.value();
  if (const qvx::Error e = viewer.clear()) return fail(e);

  qvx::Style by_scalar;
  by_scalar.colour = {0.1f, 0.1f, 0.1f};
  by_scalar.size = 0.02f;
  qvx::Style yellow_arrows;
  yellow_arrows.line = false;
  yellow_arrows.arrows = true;
  yellow_arrows.colour = {1.0f, 1.0f, 0.1f};
  yellow_arrows.size = 0.07f;
  qvx::Style markers;
  markers.line = false;
  markers.markers = true;
  markers.colour = {0.0f, 0.4f, 0.4f};
  markers.size = 0.02f;
  const qvx::Result<qvx::ObjectId> ids[] = {
      viewer.polyline(qvx::Geometry{helix, wave, {}}, by_scalar),
      viewer.polyline(qvx::Geometry{helix, {}, arrows}, yellow_arrows),
      viewer.polyline(qvx::Geometry{helix, swell, {}}, markers),
  };
  for (const auto& id : ids) {
    if (!id) return fail(id.error());
  }

  qvx::Camera camera;
  camera.eye = {0, 0, 60};
  camera.target = {0, 0, 0};
  camera.near_distance = 55;
  camera.far_distance = 64;
  if (const qvx::Error e = viewer.camera(camera)) return fail(e);
  if (const qvx::Error e = viewer.render()) return fail(e);
  return 0;
}
