// scene_target.cpp: the scene fuzz target (fuzz_targets.h): arbitrary
// messages through the render server's decoder into one scene, with the log
// and trace lines of each, and then what presenting computes of the scene
// (the draw list, the view, the projection of its points; the OpenGL
// drawing itself is left out).

#include <cstring>
#include <iterator>

#include "server/intake/command_decoder.h"
#include "server/intake/command_report.h"
#include "server/drawing/draw_list.h"
#include "server/scene/scene.h"
#include "server/drawing/view.h"
#include "tests/fuzz/fuzz_targets.h"

namespace {

// Small, so that an input costs little; the arithmetic is the same at
// every size.
constexpr int kFuzzImageWidth = 48;
constexpr int kFuzzImageHeight = 36;
constexpr std::size_t kProjectedPoints = 256;

}  // namespace

int fuzz_scene(const std::uint8_t* data, std::size_t size) {
  Scene scene;
  std::uint32_t sequence = 0;
  for (std::size_t at = 0; at + 2 <= size;) {
    std::size_t length = data[at] | (std::size_t{data[at + 1]} << 8);
    at += 2;
    if (length > size - at) length = size - at;
    // Decode, apply, report: the serving loop's three steps.
    const DecodedMessage decoded = decode_message(data + at, length);
    ApplyOutcome outcome;
    if (decoded.decoded()) outcome = scene.apply(decoded.scene_command);
    const auto bytes = static_cast<std::uint32_t>(length);
    (void)trace_line(decoded, outcome, bytes, ++sequence);
    (void)log_line(decoded, outcome, bytes, sequence);
    at += length;
  }
  // What presenting computes before any graphics library is involved: the
  // draw list, the view with its fallbacks, and where points land.
  const DrawList list = make_draw_list(scene);
  const ViewChoice choice = view_of_camera(scene.camera());
  (void)view_matrix(choice.view);
  (void)projection_matrix(choice.view,
                          static_cast<double>(kFuzzImageWidth) / kFuzzImageHeight);
  std::size_t projected = 0;
  for (const ObjectDraw& object : list.objects) {
    Segment some[64];
    LineSegments segments(list, object);
    for (std::size_t n; projected <= kProjectedPoints &&
                        (n = segments.next(some, std::size(some))) != 0;) {
      for (std::size_t i = 0; i < n && ++projected <= kProjectedPoints; ++i) {
        (void)project_to_pixel(choice.view, list.origin + glm::dvec3(some[i].a),
                               kFuzzImageWidth, kFuzzImageHeight);
      }
    }
    for (const Marker& marker : object.markers) {
      if (++projected > kProjectedPoints) break;
      (void)project_to_pixel(choice.view, list.origin + glm::dvec3(marker.centre),
                             kFuzzImageWidth, kFuzzImageHeight);
    }
  }
  return 0;
}

std::vector<std::uint8_t> scene_input(
    const std::vector<std::vector<std::uint8_t>>& messages) {
  std::vector<std::uint8_t> input;
  for (const auto& m : messages) {
    input.push_back(static_cast<std::uint8_t>(m.size()));
    input.push_back(static_cast<std::uint8_t>(m.size() >> 8));
    input.insert(input.end(), m.begin(), m.end());
  }
  return input;
}
