// frame_stats.h: how the window's frames are drawn and what one cost: the
// two forms of a frame, the drawing aids, and the figures of the last
// frame that the window's title, its overlay and --log-frames show.
//
// A frame is drawn full (every point of the draw list, multisampled) or
// light (the scene thinned to kLightBudgetPoints, no multisampling, arrows
// of fewer sides): light while the view moves, so that turning stays
// fluid on a software rasteriser, full once it rests.
//
// Threads: plain values and functions.

#ifndef QVX_SERVER_DRAWING_FRAME_STATS_H_
#define QVX_SERVER_DRAWING_FRAME_STATS_H_

#include <cstddef>
#include <cstdint>
#include <string>

enum class FrameForm : std::uint8_t { kFull, kLight };

// What is drawn beside the scene: an axis triad in the bottom-right corner,
// a ground grid under the scene, and the depth cue (what lies farther
// fades towards the background).
struct DrawAids {
  bool triad = true;
  bool grid = false;
  bool depth_cue = true;

  static constexpr DrawAids none() { return {false, false, false}; }
};

struct FrameStats {
  std::uint64_t frame = 0;  // counts from 1; 0: none drawn yet
  double milliseconds = 0.0;  // from the start of drawing to the swap
  std::size_t points = 0;     // of the scene, as drawn
  FrameForm form = FrameForm::kFull;
};

// "full" or "light".
const char* form_name(FrameForm form);

// The --log-frames line (without "QVX: "): "frame 12: 84.3 ms, 131072
// points, light".
std::string frame_line(const FrameStats& stats);

// For a window's title: "84 ms light".
std::string frame_title(const FrameStats& stats);

#endif  // QVX_SERVER_DRAWING_FRAME_STATS_H_
