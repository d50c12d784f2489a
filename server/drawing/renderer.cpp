// renderer.cpp: the draw lists to the GPU and the pictures back.

#include "server/drawing/renderer.h"

#include "server/drawing/gl_api.h"

// Keeps a full and a light draw list of one scene on the GPU and draws either through an offscreen
// target. A new scene replaces both lists; the light one may stay empty, with light_scene_ holding
// the scene, until make_light_list() runs ahead of a light frame. Each drawing call then binds a
// target, draws, and reads back, waits or copies to the window.
void Renderer::set_scene(std::shared_ptr<const Scene> scene) {
  replace_lists(scene);
  light_scene_ = light_frames_ ? std::move(scene) : nullptr;
}

void Renderer::set_scene(const Scene& scene) {
  const auto shared = std::make_shared<const Scene>(scene);
  replace_lists(shared);
  if (light_frames_) light_list_ = make_draw_list(shared, kLightBudgetPoints);
  gl_.upload(light_list_, FrameForm::kLight);
}

// The lists made so far hold good for a snapshot with the same objects, so only the scene pointers
// move on and nothing is uploaded.
void Renderer::set_unchanged_scene(std::shared_ptr<const Scene> scene) {
  if (list_.scene == nullptr || !list_.scene->shares_objects_with(*scene)) {
    set_scene(std::move(scene));
    return;
  }
  if (light_list_.scene != nullptr) light_list_.scene = scene;
  if (light_scene_ != nullptr) light_scene_ = scene;
  list_.scene = std::move(scene);
}

// The old lists go first: made while they are kept, the new ones would add
// to their memory. The light one is left empty (uploaded so) for the
// caller to make now or when a light frame needs it.
void Renderer::replace_lists(const std::shared_ptr<const Scene>& scene) {
  // A light list still pending belongs to the old scene and must not be built after this.
  light_scene_ = nullptr;
  list_ = DrawList();
  light_list_ = DrawList();
  gl_.upload(light_list_, FrameForm::kLight);
  list_ = make_draw_list(scene);
  gl_.upload(list_, FrameForm::kFull);
}

void Renderer::make_light_list(FrameForm form) {
  // A full frame does not trigger the work, and a null light_scene_ means nothing is pending.
  if (form != FrameForm::kLight || light_scene_ == nullptr) return;
  light_list_ = make_draw_list(light_scene_, kLightBudgetPoints);
  gl_.upload(light_list_, FrameForm::kLight);
  light_scene_ = nullptr;
}

Image Renderer::picture(const View& view, int width, int height,
                        std::string* error, FrameForm form) {
  make_light_list(form);
  if (!target_.bind(width, height, error)) return Image();
  gl_.draw(view, width, height, DrawMode::kShaded, form, aids_);
  return target_.read();
}

Image Renderer::id_picture(const View& view, int width, int height,
                           std::string* error) {
  // With a target of its own, the preview neither forces target_ to be rebuilt at another size nor
  // overwrites the frame that read_rows() and read_frame() read.
  if (!id_target_.bind(width, height, error)) return Image();
  gl_.draw(view, width, height, DrawMode::kIds, FrameForm::kFull,
           DrawAids::none());
  return id_target_.read();
}

bool Renderer::draw_frame(const View& view, int width, int height,
                          FrameForm form, std::string* error) {
  make_light_list(form);
  if (!target_.bind(width, height, error)) return false;
  gl_.draw(view, width, height, DrawMode::kShaded, form, aids_);
  finish();
  return true;
}

void Renderer::finish() { glFinish(); }

bool Renderer::draw_to_window(const View& view, int width, int height,
                              FrameForm form, std::string* error) {
  make_light_list(form);
  if (!target_.bind(width, height, error)) return false;
  gl_.draw(view, width, height, DrawMode::kShaded, form, aids_);
  // Target and window have the same size here, so the copy is pixel for pixel.
  target_.copy_to_window(width, height);
  return true;
}
