// renderer.h: the scene drawn on the drawing thread's OpenGL context, into
// a picture, a picture of object ids (for the preview) or a window.
//
// set_scene() turns the scene into two draw lists (draw_list.h: what each
// object looks like): the full one, and the light one of at most
// kLightBudgetPoints points that frames drawn while the view moves use;
// it uploads both. Given the scene shared, it makes the light list only
// when a light frame first needs it, and holds the scene until then; with
// set_light_frames(false) (only a window draws light frames) it makes none
// and holds nothing. The drawing calls then draw one as a view sees it
// (view.h) with GlRenderer, through one offscreen target at one sample per
// pixel, the shapes smoothing their own edges, so that a window at rest
// shows exactly what a picture file holds. The drawing aids
// (frame_stats.h) are the renderer's setting, DrawAids{} until changed.
//
// Threads: the context's thread only, from init() to destruction; the
// context must be current for each call and outlive the renderer.

#ifndef QVX_SERVER_DRAWING_RENDERER_H_
#define QVX_SERVER_DRAWING_RENDERER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "server/drawing/draw_list.h"
#include "server/drawing/frame_stats.h"
#include "server/drawing/gl_renderer.h"
#include "server/drawing/offscreen_target.h"
#include "server/drawing/view.h"
#include "server/pictures/image.h"
#include "server/scene/scene.h"

class Renderer {
 public:
  Renderer() = default;

  bool init(std::string* error) { return gl_.init(error); }

  // Whether light frames are drawn; true unless changed. Without them a
  // light frame draws the background alone.
  void set_light_frames(bool light_frames) { light_frames_ = light_frames; }

  // The lists share the scene (draw_list.h); the first form copies it
  // for them, and makes the light list at once.
  void set_scene(const Scene& scene);
  void set_scene(std::shared_ptr<const Scene> scene);
  // A later snapshot of the scene the lists were made of, for a render
  // that changed only the camera: when it holds the very same objects
  // (Scene::shares_objects_with), the lists read from it from now on and let the older one go, with
  // whatever only it still held; otherwise set_scene().
  void set_unchanged_scene(std::shared_ptr<const Scene> scene);
  // The full draw list of the last set_scene: its bounds frame the scene.
  const DrawList& draw_list() const { return list_; }
  // The points a frame of that form draws (of a light one, once one was
  // drawn).
  std::size_t points_drawn(FrameForm form) const {
    return form == FrameForm::kLight ? light_list_.points : list_.points;
  }

  // The line segments the last frame drew, after joining.
  std::size_t segments_drawn() const { return gl_.segments_drawn(); }

  void set_aids(const DrawAids& aids) { aids_ = aids; }
  const DrawAids& aids() const { return aids_; }

  // A frame read back, full unless asked. An empty image with the reason
  // when the framebuffer cannot be made.
  Image picture(const View& view, int width, int height, std::string* error,
                FrameForm form = FrameForm::kFull);
  Image id_picture(const View& view, int width, int height, std::string* error);
  // Draws a frame of that form into its offscreen target and waits until
  // the drawing is done (for timing it).
  bool draw_frame(const View& view, int width, int height, FrameForm form,
                  std::string* error);
  // The last frame draw_frame() drew, its rows handed to `row` from the top
  // as they are read back, with no whole picture in memory; false when
  // `row` stopped the reading.
  bool read_rows(const OffscreenTarget::RowSink& row) const {
    return target_.read_rows(row);
  }
  // The same frame whole.
  Image read_frame() const { return target_.read(); }
  // Waits until everything drawn so far is done (for timing it).
  void finish();
  // A frame into framebuffer 0 of the current context, width x height.
  bool draw_to_window(const View& view, int width, int height, FrameForm form,
                      std::string* error);

 private:
  // Makes and uploads the light list if a frame of `form` needs it and it
  // is not made yet.
  void make_light_list(FrameForm form);
  void replace_lists(const std::shared_ptr<const Scene>& scene);

  GlRenderer gl_;
  OffscreenTarget target_;     // full and light frames
  OffscreenTarget id_target_;  // the preview's, of its own size
  // Both lists stay while they are uploaded: the renderer reads their
  // segments from the scene they share anew for each frame (gl_renderer.h).
  DrawList list_;
  DrawList light_list_;
  // The scene whose light list is still to be made; null once it is.
  std::shared_ptr<const Scene> light_scene_;
  bool light_frames_ = true;
  DrawAids aids_;
};

#endif  // QVX_SERVER_DRAWING_RENDERER_H_
