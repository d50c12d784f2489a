// drawing_loop.cpp: the context, the presenters and the loop.

#include "server/drawing_loop.h"

#include <chrono>
#include <memory>
#include <vector>

#include "server/gl_context.h"
#include "server/log_preview.h"
#include "server/picture_file.h"
#include "server/presenter.h"
#include "server/renderer.h"
#include "server/server_log.h"
#include "server/stop_signal.h"
#include "server/view.h"

namespace {

// How long the loop waits for a frame before it lets the presenters do
// their own work (a window's events): about a screen refresh.
constexpr std::chrono::milliseconds kIdleSlice{15};

// Takes frames until the mailbox is closed, without drawing them.
void drop_frames(FrameMailbox* mailbox) {
  Frame frame;
  while (mailbox->take(std::chrono::milliseconds(200), &frame) !=
         FrameMailbox::Taken::kClosed) {
  }
}

}  // namespace

void run_drawing_loop(const ServerOptions& options, FrameMailbox* mailbox) {
  std::vector<std::unique_ptr<Presenter>> presenters;
  if (!options.image_path.empty()) {
    presenters.push_back(std::make_unique<PictureFile>(
        options.image_path, options.image_width, options.image_height));
  }
  if (options.preview) presenters.push_back(std::make_unique<LogPreview>());
  if (presenters.empty()) {
    drop_frames(mailbox);
    return;
  }

  std::string error;
  std::unique_ptr<GlContext> context = create_headless_context(&error);
  if (context == nullptr) {
    server_log("no OpenGL context (" + error +
               "); renders are logged but not drawn");
    drop_frames(mailbox);
    return;
  }
  Renderer renderer;
  if (!renderer.init(&error)) {
    server_log("the renderer cannot run on " + context->description() + " (" +
               error + "); renders are logged but not drawn");
    drop_frames(mailbox);
    return;
  }
  server_log("drawing with " + context->description());

  for (;;) {
    Frame frame;
    const FrameMailbox::Taken taken = mailbox->take(kIdleSlice, &frame);
    if (taken == FrameMailbox::Taken::kClosed) break;
    if (taken == FrameMailbox::Taken::kNothingYet) {
      for (const auto& presenter : presenters) {
        if (!presenter->idle(&renderer)) stop_signal::request("window closed");
      }
      continue;
    }
    renderer.set_scene(*frame.scene);
    const ViewChoice choice = view_of_camera(frame.scene->camera());
    for (const std::string& note : choice.notes) server_log("camera: " + note);
    if (renderer.draw_list().thinning > 1) {
      server_log("the scene's " + std::to_string(frame.scene->point_count()) +
                 " points are drawn thinned: every " +
                 std::to_string(renderer.draw_list().thinning) +
                 "th point of each object");
    }
    for (const auto& presenter : presenters) {
      presenter->present(frame, choice.view, &renderer);
    }
  }
  // The GL objects go while their context is current.
  presenters.clear();
}
