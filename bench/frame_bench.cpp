// frame_bench.cpp: how long the render server takes to draw a frame of a
// large scene, full and light (server/drawing/frame_stats.h), on whatever
// OpenGL the headless context finds: on a machine without a GPU, Mesa's
// llvmpipe. scripts/bench frames runs it pinned to two CPUs.
//
// The scene is a globe of lines: rings of latitude, 16384 points each, as
// many as make the point count. For each count the scene is handed to the
// renderer once, shared as the server hands over its snapshots (its time
// is the full draw list's making and upload; the light list is made by
// the first light frame, which is not measured), then the
// view turns a step before every frame, as a drag does, and each frame is
// drawn into the offscreen target and waited for (glFinish); the copy to
// a window and its swap are not part of it. With --window (a display is
// needed) the frames are drawn as the server's window draws them: into a
// window of that size, copied to it and swapped, and the time runs to the
// swap's end, as the window's frame time does (window_presenter.h). Prints
// one table row per count: median and slowest of the frames, in
// milliseconds.
//
// usage: qvx_frame_bench [--points N,N,...] [--frames N] [--size WxH]
//                        [--window] [--markdown FILE]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "server/drawing/gl_context.h"
#include "server/drawing/renderer.h"
#include "server/window/view_control.h"
#include "server/window/window.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Scene globe(std::size_t points) {
  constexpr std::size_t kPerRing = 16384;
  Scene scene;
  const std::size_t rings = (points + kPerRing - 1) / kPerRing;
  std::size_t left = points;
  for (std::size_t k = 0; k < rings; ++k) {
    RecordHeader header{};
    header.object_id = static_cast<std::int32_t>(k + 1);
    header.record_kind = kKindPolyline;
    header.colour[0] = 60;
    header.colour[1] = 80;
    header.colour[2] = 100;
    scene.put_object(header);
    SceneObject* object = scene.find_object(header.object_id);
    object->option_a = kDrawLine;
    const std::size_t count = std::min(kPerRing, left);
    left -= count;
    const double latitude = std::numbers::pi * (static_cast<double>(k) + 0.5) /
                                static_cast<double>(rings) -
                            std::numbers::pi / 2.0;
    std::vector<PointSample> ring(count);
    for (std::size_t i = 0; i < count; ++i) {
      const double a = 2.0 * std::numbers::pi * static_cast<double>(i) /
                       static_cast<double>(std::max<std::size_t>(count - 1, 1));
      ring[i] = PointSample{
          static_cast<float>(10.0 * std::cos(latitude) * std::cos(a)),
          static_cast<float>(10.0 * std::sin(latitude)),
          static_cast<float>(10.0 * std::cos(latitude) * std::sin(a)), 0, 0, 0,
          0};
    }
    scene.append_points(object, ring.data(), ring.size());
  }
  return scene;
}

struct Figures {
  double median = 0.0;
  double slowest = 0.0;
};

Figures figures(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.back()};
}

std::vector<std::size_t> parse_counts(const std::string& text) {
  std::vector<std::size_t> counts;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t comma = text.find(',', start);
    counts.push_back(static_cast<std::size_t>(
        std::strtod(text.substr(start, comma - start).c_str(), nullptr)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts = {10000, 100000, 1000000, 4000000};
  int frames = 9;
  int width = 1280;
  int height = 960;
  std::string markdown;
  bool windowed = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--window") {
      windowed = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "qvx_frame_bench: %s needs a value\n", argv[i]);
      return 2;
    }
    const std::string value = argv[++i];
    if (name == "--points") {
      counts = parse_counts(value);
    } else if (name == "--frames") {
      frames = std::max(1, std::atoi(value.c_str()));
    } else if (name == "--size") {
      std::sscanf(value.c_str(), "%dx%d", &width, &height);
    } else if (name == "--markdown") {
      markdown = value;
    } else {
      std::fprintf(stderr, "qvx_frame_bench: unknown option '%s'\n", argv[i]);
      return 2;
    }
  }
  std::string error;
  std::unique_ptr<Window> window;
  std::unique_ptr<GlContext> context;
  if (windowed) {
    window = open_window("qvx_frame_bench", width, height, &error);
    if (window == nullptr) {
      std::fprintf(stderr, "qvx_frame_bench: no window: %s\n", error.c_str());
      return 1;
    }
  } else {
    context = create_headless_context(&error);
    if (context == nullptr) {
      std::fprintf(stderr, "qvx_frame_bench: no OpenGL context: %s\n",
                   error.c_str());
      return 1;
    }
  }
  auto renderer_owner = std::make_unique<Renderer>();
  Renderer& renderer = *renderer_owner;
  if (!renderer.init(&error)) {
    std::fprintf(stderr, "qvx_frame_bench: %s\n", error.c_str());
    return 1;
  }
  std::string table =
      "| points in the scene | scene handed over, ms | full: points drawn | "
      "full frame, median / slowest, ms | light: points drawn | light frame, "
      "median / slowest, ms |\n|---:|---:|---:|---:|---:|---:|\n";
  std::printf("%s on %s, %dx%d%s, %d frames of each form\n",
              "qvx_frame_bench", current_context_description().c_str(), width,
              height, windowed ? " in a window, to the swap" : "", frames);
  // One frame of a form: into its target and waited for, or into the
  // window and swapped.
  auto draw = [&](const View& view, FrameForm form) {
    if (window == nullptr) {
      return renderer.draw_frame(view, width, height, form, &error);
    }
    WindowEvent event;
    while (window->poll(&event)) {
    }
    if (!renderer.draw_to_window(view, width, height, form, &error)) return false;
    window->swap();
    renderer.finish();
    return true;
  };
  for (std::size_t count : counts) {
    const std::shared_ptr<const Scene> shared =
        std::make_shared<const Scene>(globe(std::min(count, Scene::kMaxPoints)));
    const Scene& scene = *shared;
    const Clock::time_point start = Clock::now();
    renderer.set_scene(shared);
    const double handed = ms_since(start);
    View view;
    view.eye = {0.0, 6.0, 48.0};
    view.target = {0.0, 0.0, 0.0};
    view.up = default_up(view.target - view.eye);
    view.near_distance = 30.0;
    view.far_distance = 70.0;
    std::vector<double> times[2];
    for (FrameForm form : {FrameForm::kFull, FrameForm::kLight}) {
      // One frame first, unmeasured: the targets are made on the first.
      draw(view, form);
      for (int f = 0; f < frames; ++f) {
        view = orbit(view, 6, 1);
        const Clock::time_point frame_start = Clock::now();
        if (!draw(view, form)) {
          std::fprintf(stderr, "qvx_frame_bench: %s\n", error.c_str());
          return 1;
        }
        times[static_cast<int>(form)].push_back(ms_since(frame_start));
      }
    }
    const Figures full = figures(times[0]);
    const Figures light = figures(times[1]);
    char row[512];
    std::snprintf(row, sizeof row,
                  "| %zu | %.0f | %zu | %.0f / %.0f | %zu | %.0f / %.0f |\n",
                  scene.point_count(), handed,
                  renderer.points_drawn(FrameForm::kFull), full.median,
                  full.slowest, renderer.points_drawn(FrameForm::kLight),
                  light.median, light.slowest);
    std::printf("%s", row);
    std::fflush(stdout);
    table += row;
  }
  // The renderer's GL objects go while the context is current.
  renderer_owner.reset();
  if (!markdown.empty()) {
    if (FILE* out = std::fopen(markdown.c_str(), "w")) {
      std::fputs(table.c_str(), out);
      std::fclose(out);
    }
  }
  return 0;
}
