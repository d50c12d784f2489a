// renderer.h: the scene drawn on the drawing thread's OpenGL context, into
// a picture, a picture of object ids (for the preview) or a window.
//
// set_scene() turns the scene into a draw list (draw_list.h: what each
// object looks like) and uploads it; the drawing calls then draw it as a
// view sees it (view.h) with GlRenderer, through an offscreen target with
// multisampling, so that a window shows exactly what a picture file holds.
//
// Threads: the context's thread only, from init() to destruction; the
// context must be current for each call and outlive the renderer.

#ifndef QVX_SERVER_DRAWING_RENDERER_H_
#define QVX_SERVER_DRAWING_RENDERER_H_

#include <string>

#include "server/drawing/draw_list.h"
#include "server/drawing/gl_renderer.h"
#include "server/pictures/image.h"
#include "server/drawing/offscreen_target.h"
#include "server/scene/scene.h"
#include "server/drawing/view.h"

// Samples per pixel for pictures and windows.
inline constexpr int kPictureSamples = 4;

class Renderer {
 public:
  Renderer() : picture_target_(kPictureSamples), id_target_(0) {}

  bool init(std::string* error) { return gl_.init(error); }

  void set_scene(const Scene& scene);
  // The draw list of the last set_scene: its bounds frame the scene.
  const DrawList& draw_list() const { return list_; }

  // An empty image with the reason when the framebuffer cannot be made.
  Image picture(const View& view, int width, int height, std::string* error);
  Image id_picture(const View& view, int width, int height, std::string* error);
  // Into framebuffer 0 of the current context, width x height.
  bool draw_to_window(const View& view, int width, int height,
                      std::string* error);

 private:
  GlRenderer gl_;
  OffscreenTarget picture_target_;
  OffscreenTarget id_target_;
  DrawList list_;
};

#endif  // QVX_SERVER_DRAWING_RENDERER_H_
