// drawing_loop.cpp: the context, the presenters and the loop.

#include "server/drawing/drawing_loop.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "server/drawing/gl_context.h"
#include "server/drawing/log_preview.h"
#include "server/pictures/picture_file.h"
#include "server/drawing/presenter.h"
#include "server/drawing/renderer.h"
#include "server/server_log.h"
#include "server/status/status_publisher.h"
#include "server/stop_signal.h"
#include "server/drawing/view.h"
#include "server/window/window.h"
#include "server/window/window_presenter.h"

namespace {

// How long the loop waits for a frame before it lets the presenters do
// their own work (a window's events): about a screen refresh.
constexpr std::chrono::milliseconds kIdleSlice{15};

// The window's context, which the window presenter owns: current from the
// window's opening to its closing.
class WindowContext : public GlContext {
 public:
  std::string description() const override {
    return current_context_description();
  }
};

// Takes frames until the mailbox is closed, without drawing them; returns
// how many it took. Each is told to `status` as done, and not written.
std::uint64_t drop_frames(FrameMailbox* mailbox, StatusPublisher* status) {
  Frame frame;
  std::uint64_t dropped = 0;
  for (;;) {
    const FrameMailbox::Taken taken =
        mailbox->take(std::chrono::milliseconds(200), &frame);
    if (taken == FrameMailbox::Taken::kClosed) return dropped;
    if (taken == FrameMailbox::Taken::kFrame) {
      ++dropped;
      if (status != nullptr) status->render_drawn(frame.render, false);
    }
  }
}

}  // namespace

DrawingOutcome run_drawing_loop(const ServerOptions& options,
                                FrameMailbox* mailbox,
                                StatusPublisher* status) {
  DrawingOutcome outcome;
  std::vector<std::unique_ptr<Presenter>> presenters;
  PictureFile* picture_file = nullptr;
  if (options.image) {
    auto file = std::make_unique<PictureFile>(
        *options.image, options.image_width, options.image_height);
    picture_file = file.get();
    presenters.push_back(std::move(file));
  }
  if (options.preview) presenters.push_back(std::make_unique<LogPreview>());

  // The window's context when a window opens, a headless one otherwise.
  std::string error;
  std::unique_ptr<GlContext> context;
  bool windowed = false;
  if (!options.headless && display_available()) {
    std::unique_ptr<Window> window =
        open_window("QVX viewer", options.image_width, options.image_height,
                    &error);
    if (window != nullptr) {
      context = std::make_unique<WindowContext>();
      windowed = true;
      presenters.push_back(std::make_unique<WindowPresenter>(
          std::move(window), options.queue_name, options.log_frames));
    } else {
      server_log("cannot open a window (" + error + "); serving without one");
    }
  }
  if (presenters.empty() && status == nullptr) {
    drop_frames(mailbox, nullptr);
    return outcome;
  }
  // Frames that nothing can draw: none of them gets its picture.
  const auto undrawn = [&](std::uint64_t dropped) {
    if (picture_file != nullptr) outcome.pictures_not_written = dropped;
    return outcome;
  };
  // The context and the renderer, made at once when a presenter draws and
  // otherwise at the first frame whose picture a client asks for.
  std::unique_ptr<Renderer> renderer;
  const auto make_renderer = [&]() -> bool {
    if (context == nullptr) context = create_headless_context(&error);
    if (context == nullptr) {
      server_log("no OpenGL context (" + error +
                 "); renders are logged but not drawn");
      return false;
    }
    renderer = std::make_unique<Renderer>();
    if (!renderer->init(&error)) {
      server_log("the renderer cannot run on " + context->description() +
                 " (" + error + "); renders are logged but not drawn");
      renderer.reset();
      return false;
    }
    // Only a window draws light frames (while its view moves): without one
    // the light list would be made and kept for nothing.
    renderer->set_light_frames(windowed);
    server_log("drawing with " + context->description());
    if (status != nullptr) status->set_drawing(true);
    return true;
  };
  if (!presenters.empty() && !make_renderer()) {
    if (status != nullptr) status->set_drawing(false);
    return undrawn(drop_frames(mailbox, status));
  }
  std::optional<std::uint64_t> drawn_stamp;  // of the scene in the renderer
  // The last render whose picture went to the status's picture section.
  std::uint64_t pictured = 0;
  const auto publish = [&](const Frame& frame, const Image& image) {
    pictured = frame.render;
    const std::string failure = status->publish_picture(
        frame.render, image, StatusPublisher::steady_ns());
    if (!failure.empty()) {
      server_log("cannot hand the picture of render " +
                 std::to_string(frame.render) + " to its client: " + failure);
    }
  };
  if (picture_file != nullptr && status != nullptr) {
    picture_file->set_picture_hook(publish);
  }

  const auto idle = [&] {
    for (const auto& presenter : presenters) {
      if (const char* reason = presenter->idle(renderer.get())) {
        stop_signal::request(reason);
      }
    }
  };
  for (;;) {
    Frame frame;
    const FrameMailbox::Taken taken = mailbox->take(kIdleSlice, &frame);
    if (taken == FrameMailbox::Taken::kClosed) break;
    if (taken == FrameMailbox::Taken::kNothingYet) {
      idle();
      continue;
    }
    if (renderer == nullptr && !frame.picture_wanted) {
      // Nothing draws it and nobody asked for its picture: done.
      if (status != nullptr) status->render_drawn(frame.render, false);
      continue;
    }
    if (renderer == nullptr && !make_renderer()) {
      status->set_drawing(false);
      status->render_drawn(frame.render, false);
      return undrawn(1 + drop_frames(mailbox, status));
    }
    // A render that changed only the camera (an orbit, a zoom) draws the
    // lists already in the renderer: making and uploading them again cost
    // as much time as drawing, and for a while twice their memory.
    if (!drawn_stamp || *drawn_stamp != frame.scene->content_stamp()) {
      renderer->set_scene(frame.scene);
      drawn_stamp = frame.scene->content_stamp();
    } else {
      renderer->set_unchanged_scene(frame.scene);
    }
    const ViewChoice choice = view_of_camera(frame.scene->camera());
    for (const std::string& note : choice.notes) server_log("camera: " + note);
    const std::uint64_t failures_before =
        picture_file != nullptr ? picture_file->failures() : 0;
    for (const auto& presenter : presenters) {
      presenter->present(frame, choice.view, renderer.get());
    }
    if (status != nullptr) {
      // The picture file's drawing serves the client that asked for the
      // picture too (its hook, above); without one it is drawn here.
      if (frame.picture_wanted && pictured != frame.render) {
        const Image image = renderer->picture(choice.view, options.image_width,
                                              options.image_height, &error);
        if (image.width() == 0) {
          server_log("cannot hand the picture of render " +
                     std::to_string(frame.render) + " to its client: " + error);
        } else {
          publish(frame, image);
        }
      }
      status->render_drawn(frame.render,
                           picture_file != nullptr &&
                               picture_file->failures() == failures_before);
    }
    // After each frame too: renders that keep coming (with a numbered
    // --image one is always waiting) must not keep the window's events,
    // its close and Esc among them, from being looked at.
    idle();
  }
  // The renderer's GL objects go while their context is current: before
  // the presenters, one of which may own the window and its context.
  renderer.reset();
  if (picture_file != nullptr) {
    outcome.pictures_not_written = picture_file->failures();
  }
  presenters.clear();
  return outcome;
}
