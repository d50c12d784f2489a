// renderer.cpp: the draw lists to the GPU and the pictures back.

#include "server/drawing/renderer.h"

#include "server/drawing/gl_api.h"

void Renderer::set_scene(const Scene& scene) {
  // The old lists go first: made while they are kept, the new ones would
  // add to their memory. Nothing is drawn before both are uploaded anew.
  list_ = DrawList();
  light_list_ = DrawList();
  list_ = make_draw_list(scene);
  gl_.upload(list_, FrameForm::kFull);
  light_list_ = light_frames_ ? make_draw_list(scene, kLightBudgetPoints)
                              : DrawList();
  gl_.upload(light_list_, FrameForm::kLight);
}

Image Renderer::picture(const View& view, int width, int height,
                        std::string* error, FrameForm form) {
  OffscreenTarget& target = target_of(form);
  if (!target.bind(width, height, error)) return Image();
  gl_.draw(view, width, height, DrawMode::kShaded, form, aids_);
  return target.read();
}

Image Renderer::id_picture(const View& view, int width, int height,
                           std::string* error) {
  if (!id_target_.bind(width, height, error)) return Image();
  gl_.draw(view, width, height, DrawMode::kIds, FrameForm::kFull,
           DrawAids::none());
  return id_target_.read();
}

bool Renderer::draw_frame(const View& view, int width, int height,
                          FrameForm form, std::string* error) {
  if (!target_of(form).bind(width, height, error)) return false;
  gl_.draw(view, width, height, DrawMode::kShaded, form, aids_);
  finish();
  return true;
}

void Renderer::finish() { glFinish(); }

bool Renderer::draw_to_window(const View& view, int width, int height,
                              FrameForm form, std::string* error) {
  OffscreenTarget& target = target_of(form);
  if (!target.bind(width, height, error)) return false;
  gl_.draw(view, width, height, DrawMode::kShaded, form, aids_);
  target.copy_to_window(width, height);
  return true;
}
