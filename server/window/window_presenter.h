// window_presenter.h: the live window: it shows the scene of the last
// render as soon as it arrives, and lets the user turn it.
//
// Left drag turns the view around the target, the wheel zooms, right or
// middle drag pans (view_control.h); R gives the client's camera back, F
// frames the whole scene, S saves the window's picture as a PNG in the
// working folder (qvx-view-1.png, the first number not taken) and logs its
// path. Esc or closing the window asks the server to stop, as Ctrl-C does.
// The title names the queue and the scene's size. A render whose camera
// differs from the last one's shows the new camera; one with the same
// camera keeps the view the user turned to. A turned, zoomed or panned view
// moves the clip planes apart as far as the scene needs
// (with_scene_between_planes), so that turning never cuts the scene away.
//
// Threads: the drawing thread (presenter.h), which opened the window.

#ifndef QVX_SERVER_WINDOW_WINDOW_PRESENTER_H_
#define QVX_SERVER_WINDOW_WINDOW_PRESENTER_H_

#include <memory>
#include <optional>
#include <string>

#include "server/drawing/presenter.h"
#include "server/window/window.h"

class WindowPresenter : public Presenter {
 public:
  WindowPresenter(std::unique_ptr<Window> window, std::string queue_name);

  void present(const Frame& frame, const View& view,
               Renderer* renderer) override;
  const char* idle(Renderer* renderer) override;

 private:
  void draw(Renderer* renderer);
  void widen_planes(Renderer* renderer);
  void save(Renderer* renderer);

  std::unique_ptr<Window> window_;
  const std::string queue_name_;
  std::optional<CameraRecord> client_camera_;
  View client_view_;
  View view_;
  bool have_frame_ = false;
  bool dirty_ = true;
  std::uint64_t render_ = 0;
};

#endif  // QVX_SERVER_WINDOW_WINDOW_PRESENTER_H_
