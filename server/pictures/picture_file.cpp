// picture_file.cpp: draw, encode, write atomically, log.

#include "server/pictures/picture_file.h"

#include <chrono>
#include <cstdio>

#include "server/pictures/png_image.h"
#include "server/server_log.h"

namespace {

// Converts the clock's integer ticks to fractional seconds, so 812 ms comes out as 0.812 and not
// 0.
double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Seconds with three decimals: "0.812".
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

}  // namespace

// Returns an empty string on success, otherwise the reason. A failed draw returns before `written`
// is touched, so its fields count only after success.
std::string write_picture(Renderer* renderer, const View& view, int width,
                          int height, const std::string& path,
                          PictureWritten* written,
                          const std::function<void(const Image&)>& on_drawn) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::string error;
  if (!renderer->draw_frame(view, width, height, FrameForm::kFull, &error)) {
    return error;
  }
  const Clock::time_point drawn = Clock::now();
  if (on_drawn) {
    // Its client takes the whole picture, which the file is then made of.
    const Image image = renderer->read_frame();
    // Runs before the file is written, so the client has the picture even if write_png() then
    // fails.
    on_drawn(image);
    error = write_png(path, image, &written->bytes);
  } else {
    // Encoded and written band by band as it is read back: no whole copy
    // of the picture is made (3.5 MiB at 1280x960).
    error = write_png(path, width, height,
                      [renderer](const PngRow& row) { return renderer->read_rows(row); },
                      &written->bytes);
  }
  written->drawing_seconds = seconds_between(start, drawn);
  // Counted from the end of the draw, so it also covers reading the frame back and, when on_drawn
  // is set, the time spent in that call.
  written->file_seconds = seconds_between(drawn, Clock::now());
  return error;
}

void PictureFile::present(const Frame& frame, const View& view,
                          Renderer* renderer) {
  PictureWritten written;
  const std::string path = name_.for_render(frame.render);
  // An empty function selects the band-by-band path. The lambda may capture by reference because
  // write_picture() calls it before returning.
  const std::string failure = write_picture(
      renderer, view, width_, height_, path, &written,
      frame.picture_wanted && picture_hook_
          ? std::function<void(const Image&)>(
                [&](const Image& image) { picture_hook_(frame, image); })
          : std::function<void(const Image&)>());
  if (failure.empty()) {
    // Ends a run of failures, so the next one is logged again.
    failing_ = false;
    server_log("image of render " + std::to_string(frame.render) +
               " written to '" + path + "' (" + std::to_string(width_) + "x" +
               std::to_string(height_) + ", " + std::to_string(written.bytes) +
               " bytes; drawn in " + seconds_text(written.drawing_seconds) +
               " s, PNG and file " + seconds_text(written.file_seconds) +
               " s)");
    return;
  }
  ++failures_;
  // Only the first failure of a run is logged, while failures_ counts each one: if renders 5 and 6
  // fail, 7 succeeds and 8 fails, failures_ grows by 3 but only 5 and 8 log an error.
  if (!failing_) {
    failing_ = true;
    server_log("cannot write the image: " + failure + "; serving goes on");
  }
}
