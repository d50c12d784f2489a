// scene_target.cpp: the scene fuzz target (fuzz_targets.h): arbitrary
// messages through the render server's decoder into one scene, with the log
// and trace lines of each, and the scene then drawn.

#include <cstdlib>
#include <cstring>

#include "server/command_decoder.h"
#include "server/command_report.h"
#include "server/renderer.h"
#include "server/scene.h"
#include "tests/fuzz/fuzz_targets.h"

namespace {

// Small, so that an input costs little; the drawing's arithmetic is the
// same at every size.
constexpr int kFuzzImageWidth = 48;
constexpr int kFuzzImageHeight = 36;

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
  const Image image = render_image(scene, kFuzzImageWidth, kFuzzImageHeight);
  if (image.bytes().size() !=
      static_cast<std::size_t>(kFuzzImageWidth * kFuzzImageHeight * 3)) {
    std::abort();
  }
  (void)preview_lines(scene);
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
