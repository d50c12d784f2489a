// renderer.cpp: the draw list to the GPU and the pictures back.

#include "server/drawing/renderer.h"

void Renderer::set_scene(const Scene& scene) {
  list_ = make_draw_list(scene);
  gl_.upload(list_);
}

Image Renderer::picture(const View& view, int width, int height,
                        std::string* error) {
  if (!picture_target_.bind(width, height, error)) return Image();
  gl_.draw(view, width, height, DrawMode::kShaded);
  return picture_target_.read();
}

Image Renderer::id_picture(const View& view, int width, int height,
                           std::string* error) {
  if (!id_target_.bind(width, height, error)) return Image();
  gl_.draw(view, width, height, DrawMode::kIds);
  return id_target_.read();
}

bool Renderer::draw_to_window(const View& view, int width, int height,
                              std::string* error) {
  if (!picture_target_.bind(width, height, error)) return false;
  gl_.draw(view, width, height, DrawMode::kShaded);
  picture_target_.copy_to_window(width, height);
  return true;
}
