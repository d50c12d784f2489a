// surface.cpp: a height field of a million triangles coloured by its
// height through qvx::Viewer, as examples/surface.py draws it: 710 x 710
// vertices over a square 20 wide, two triangles a cell (1,005,362 in all),
// seen from above at a slant.
//
//   qvx-surface [--queue NAME]
//
// Starts the server when none serves the queue. Prints nothing on success;
// on a failure the viewer's sentence on standard error, and exit status 1.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "viewer/viewer.h"

namespace {

constexpr std::uint32_t kSide = 710;

int fail(const qvx::Error& error) {
  std::fprintf(stderr, "qvx-surface: %s\n", error.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  qvx::ConnectOptions options;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--queue") == 0) options.queue = argv[++i];
  }
  options.connect_timeout_ms = 10000;

  std::vector<std::array<double, 3>> vertices;
  std::vector<double> height;
  vertices.reserve(kSide * kSide);
  height.reserve(kSide * kSide);
  for (std::uint32_t j = 0; j < kSide; ++j) {
    for (std::uint32_t i = 0; i < kSide; ++i) {
      const double x = -10.0 + 20.0 * i / (kSide - 1);
      const double y = -10.0 + 20.0 * j / (kSide - 1);
      const double r = std::hypot(x, y);
      const double z = 2.5 * std::exp(-r * r / 40.0) * std::cos(1.2 * r) +
                       0.6 * std::sin(x / 2.0) * std::cos(y / 3.0);
      vertices.push_back({x, y, z});
      height.push_back(z);
    }
  }
  std::vector<std::array<std::uint32_t, 3>> faces;
  faces.reserve(2 * (kSide - 1) * (kSide - 1));
  for (int half = 0; half < 2; ++half) {
    for (std::uint32_t j = 0; j + 1 < kSide; ++j) {
      for (std::uint32_t i = 0; i + 1 < kSide; ++i) {
        const std::uint32_t a = j * kSide + i, b = a + 1, c = a + kSide + 1, d = a + kSide;
        faces.push_back(half == 0 ? std::array<std::uint32_t, 3>{a, b, c}
                                  : std::array<std::uint32_t, 3>{a, c, d});
      }
    }
  }

  qvx::Result<qvx::Viewer> connected = qvx::Viewer::connect(options);
  if (!connected) return fail(connected.error());
  qvx::Viewer& viewer = connected.value();
  if (const qvx::Error e = viewer.clear()) return fail(e);
  const qvx::Result<qvx::ObjectId> id =
      viewer.mesh(qvx::MeshGeometry{vertices, faces, height, {}}, qvx::MeshStyle{});
  if (!id) return fail(id.error());
  qvx::Camera camera;
  camera.eye = {0, -30, 24};
  camera.target = {0, 0, -1};
  camera.near_distance = 5;
  camera.far_distance = 100;
  camera.up = {0, 0, 1};
  if (const qvx::Error e = viewer.camera(camera)) return fail(e);
  if (const qvx::Error e = viewer.render()) return fail(e);
  return 0;
}
