// window_presenter.cpp: the window's frames, its input and its title.

#include "server/window/window_presenter.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "server/pictures/picture_file.h"
#include "server/server_log.h"
#include "server/window/view_control.h"

namespace {

bool same_camera(const std::optional<CameraRecord>& a,
                 const std::optional<CameraRecord>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::memcmp(&*a, &*b, sizeof(CameraRecord)) == 0;
}

std::string title_of(const std::string& queue, const Scene* scene) {
  std::string title = "QVX viewer: '" + queue + "'";
  if (scene == nullptr) return title + ", waiting for a render";
  return title + ", " + std::to_string(scene->object_count()) + " objects, " +
         std::to_string(scene->point_count()) + " points";
}

}  // namespace

WindowPresenter::WindowPresenter(std::unique_ptr<Window> window,
                                 std::string queue_name, bool log_frames)
    : window_(std::move(window)),
      queue_name_(std::move(queue_name)),
      log_frames_(log_frames) {
  scene_title_ = title_of(queue_name_, nullptr);
  window_->set_title(scene_title_);
  view_ = client_view_ = view_of_camera(std::nullopt).view;
}

void WindowPresenter::present(const Frame& frame, const View& view,
                              Renderer* renderer) {
  const std::optional<CameraRecord>& camera = frame.scene->camera();
  if (!have_frame_ || !same_camera(camera, client_camera_)) view_ = view;
  client_camera_ = camera;
  client_view_ = view;
  have_frame_ = true;
  render_ = frame.render;
  scene_title_ = title_of(queue_name_, frame.scene.get());
  draw(renderer, form_now());
  int width = 0;
  int height = 0;
  window_->drawable_size(&width, &height);
  server_log("window shows render " + std::to_string(frame.render) + " (" +
             std::to_string(width) + "x" + std::to_string(height) + ")");
}

const char* WindowPresenter::idle(Renderer* renderer) {
  WindowEvent event;
  int width = 0;
  int height = 0;
  window_->drawable_size(&width, &height);
  while (window_->poll(&event)) {
    switch (event.kind) {
      case WindowEvent::Kind::kClose:
        return "window closed";
      case WindowEvent::Kind::kKey:
        if (event.key == 27) return "Esc in the window";
        if (event.key == 'R') {
          view_ = client_view_;
          moved();
        }
        if (event.key == 'F' && have_frame_ && height > 0) {
          const DrawList& list = renderer->draw_list();
          view_ = frame(view_, list.bounds_low, list.bounds_high,
                        static_cast<double>(width) / height);
          moved();
        }
        if (event.key == 'S') save(renderer);
        aids_ = aids_after_key(aids_, event.key);
        dirty_ = true;
        break;
      case WindowEvent::Kind::kDrag:
        if (event.button == WindowEvent::Button::kLeft) {
          view_ = orbit(view_, event.dx, event.dy);
        } else if (height > 0) {
          view_ = pan(view_, event.dx, event.dy, height);
        }
        widen_planes(renderer);
        moved();
        dirty_ = true;
        break;
      case WindowEvent::Kind::kWheel:
        view_ = zoom(view_, event.wheel);
        widen_planes(renderer);
        moved();
        dirty_ = true;
        break;
      case WindowEvent::Kind::kResize:
      case WindowEvent::Kind::kExpose:
        dirty_ = true;
        break;
    }
  }
  const Clock::duration since_move = Clock::now() - last_move_;
  if (dirty_) {
    draw(renderer, frame_form(since_move));
  } else if (have_frame_ && full_frame_due(last_frame_.form, since_move)) {
    draw(renderer, FrameForm::kFull);
  }
  return nullptr;
}

// The client's planes may hold a slab just deep enough for its own view; a
// turned view widens them to the scene.
void WindowPresenter::widen_planes(Renderer* renderer) {
  if (!have_frame_) return;
  const DrawList& list = renderer->draw_list();
  view_ = with_scene_between_planes(view_, list.bounds_low, list.bounds_high);
}

void WindowPresenter::draw(Renderer* renderer, FrameForm form) {
  dirty_ = false;
  int width = 0;
  int height = 0;
  window_->drawable_size(&width, &height);
  if (width <= 0 || height <= 0) return;  // minimised
  // Before any render the scene is empty: every frame is a full one.
  if (!have_frame_) form = FrameForm::kFull;
  const Clock::time_point start = Clock::now();
  std::string error;
  renderer->set_aids(aids_);
  const bool drawn = renderer->draw_to_window(view_, width, height, form, &error);
  renderer->set_aids(DrawAids{});
  if (!drawn) {
    server_log("cannot draw the window: " + error);
    return;
  }
  window_->swap();
  last_frame_.frame += 1;
  last_frame_.milliseconds =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  last_frame_.points = renderer->points_drawn(form);
  last_frame_.form = form;
  window_->set_title(scene_title_ + ", " + frame_title(last_frame_));
  if (log_frames_) server_log(frame_line(last_frame_));
}

void WindowPresenter::save(Renderer* renderer) {
  int width = 0;
  int height = 0;
  window_->drawable_size(&width, &height);
  std::error_code ignored;
  std::filesystem::path path;
  for (int n = 1;; ++n) {
    path = std::filesystem::current_path(ignored) /
           ("qvx-view-" + std::to_string(n) + ".png");
    if (!std::filesystem::exists(path, ignored)) break;
  }
  std::size_t bytes = 0;
  renderer->set_aids(aids_);
  const std::string failure =
      write_picture(renderer, view_, width, height, path.string(), &bytes);
  renderer->set_aids(DrawAids{});
  if (failure.empty()) {
    server_log("view saved to '" + path.string() + "' (" +
               std::to_string(width) + "x" + std::to_string(height) + ")");
  } else {
    server_log("cannot save the view: " + failure);
  }
}
