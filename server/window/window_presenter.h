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
// Over the picture, drawn into the window only (never into a saved view):
// H shows or hides the overlay (overlay.h: the keys, the objects, the last
// frame's figures, frame_line()); "saved <path>" for kSavedShown after S, overlay or
// not; and, while the pointer is over a point of the scene (picking.h),
// that point's object, index, position and values beside it. A left click
// on a point logs the same ("point: ..."); a click on an object's row of
// the overlay, or the digit key of its row, hides the object or shows it
// again. A hidden object is not drawn (nor saved, nor framed by F, nor
// picked) until shown again, over later renders too.
//
// Threads: the drawing thread (presenter.h), which opened the window.

#ifndef QVX_SERVER_WINDOW_WINDOW_PRESENTER_H_
#define QVX_SERVER_WINDOW_WINDOW_PRESENTER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/drawing/frame_stats.h"
#include "server/drawing/gl_text.h"
#include "server/drawing/presenter.h"
#include "server/window/overlay.h"
#include "server/window/picking.h"
#include "server/window/view_control.h"
#include "server/window/window.h"

// How long "saved <path>" stays in the window after S.
inline constexpr std::chrono::seconds kSavedShown{5};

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
  // Where an object's row of the overlay lies, for a click.
  struct RowBox {
    float y0, y1;
    ObjectKey id;
  };

  void draw(Renderer* renderer, FrameForm form);
  void moved() { last_move_ = Clock::now(); }
  FrameForm form_now() const { return frame_form(Clock::now() - last_move_); }
  void draw_over(int width, int height);
  void widen_planes(Renderer* renderer);
  void save(Renderer* renderer);
  void toggle(ObjectKey id, Renderer* renderer);
  void show_scene(Renderer* renderer);
  void click(int x, int y);
  bool on_overlay(int x, int y) const;
  // The object whose overlay row is at (x, y), if any.
  std::optional<ObjectKey> row_at(int x, int y) const;

  // Declared first so that it goes last: its context must outlive the
  // text's GL objects.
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

  // What the overlay and the picking read: the last render's scene, whole
  // (the renderer holds it without the hidden objects).
  std::shared_ptr<const Scene> scene_;
  std::set<ObjectKey> hidden_;
  bool overlay_shown_ = false;
  std::string saved_path_;
  Clock::time_point saved_at_;
  // The pointer, and the point under it.
  std::optional<glm::dvec2> pointer_;
  bool pointer_moved_ = false;
  std::optional<PointPick> hover_;
  // A left press not yet released: where, and whether it began on the
  // overlay (then it drags nothing).
  std::optional<glm::ivec2> press_;
  bool press_on_overlay_ = false;
  // The overlay's panel and its object rows as last drawn.
  float panel_x1_ = 0, panel_y1_ = 0;
  std::vector<RowBox> rows_;
  GlText text_;
  bool text_ready_ = false;
};

#endif  // QVX_SERVER_WINDOW_WINDOW_PRESENTER_H_
