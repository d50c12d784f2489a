// window_presenter.h: the live window: it shows the scene of the last
// render as soon as it arrives, and lets the user turn it.
//
// Left drag turns the view around the target, the wheel zooms, right or
// middle drag pans (view_control.h); R gives the client's camera back, F
// frames the whole scene, S saves the window's picture as a PNG in the
// working folder (qvx-view-1.png, the first number not taken) and logs its
// path. G switches the ground grid, D the depth cue (the triad is always
// there). Esc or closing the window asks the server to stop, as Ctrl-C
// does. The title names the queue, the scene's size and the last frame's
// time and form.
//
// While the view moves (a drag, the wheel, R, F) every frame is light
// (frame_stats.h); once it has rested for kViewSettle (view_control.h) the
// window draws a full frame. A frame's time runs from the start of its
// drawing to the end of the swap; with `log_frames` each frame writes one
// log line (frame_line()). A render whose camera
// differs from the last one's shows the new camera; one with the same
// camera keeps the view the user turned to. A turned, zoomed or panned view
// moves the clip planes apart as far as the scene needs
// (with_scene_between_planes), so that turning never cuts the scene away.
//
// Threads: the drawing thread (presenter.h), which opened the window.

#ifndef QVX_SERVER_WINDOW_WINDOW_PRESENTER_H_
#define QVX_SERVER_WINDOW_WINDOW_PRESENTER_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/drawing/frame_stats.h"
#include "server/drawing/presenter.h"
#include "server/window/view_control.h"
#include "server/window/window.h"

class WindowPresenter : public Presenter {
 public:
  WindowPresenter(std::unique_ptr<Window> window, std::string queue_name,
                  bool log_frames = false);

  void present(const Frame& frame, const View& view,
               Renderer* renderer) override;
  const char* idle(Renderer* renderer) override;

  // The last frame the window showed (frame 0: none yet).
  const FrameStats& last_frame() const { return last_frame_; }
  const DrawAids& aids() const { return aids_; }

 private:
  using Clock = std::chrono::steady_clock;

  void draw(Renderer* renderer, FrameForm form);
  void moved() { last_move_ = Clock::now(); }
  FrameForm form_now() const { return frame_form(Clock::now() - last_move_); }
  void widen_planes(Renderer* renderer);
  void save(Renderer* renderer);

  std::unique_ptr<Window> window_;
  const std::string queue_name_;
  const bool log_frames_;
  std::string scene_title_;
  DrawAids aids_;
  FrameStats last_frame_;
  // Long enough ago that the first frame is full.
  Clock::time_point last_move_ = Clock::now() - std::chrono::hours(1);
  std::optional<CameraRecord> client_camera_;
  View client_view_;
  View view_;
  bool have_frame_ = false;
  bool dirty_ = true;
  std::uint64_t render_ = 0;
};

#endif  // QVX_SERVER_WINDOW_WINDOW_PRESENTER_H_
