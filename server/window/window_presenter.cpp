// window_presenter.cpp: the window's frames, its input, its title, and
// what is drawn over the picture: the overlay, the saved path, the point
// under the pointer.

#include "server/window/window_presenter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "server/pictures/picture_file.h"
#include "server/server_log.h"
#include "server/window/view_control.h"

namespace {

// A press and release this close together are a click, not a drag.
constexpr int kClickSlopPixels = 3;

const TextColour kPanel{{20, 22, 27}, 0.82f};
const TextColour kHeading{{255, 214, 102}};
const TextColour kPlain{{225, 225, 225}};
const TextColour kDim{{130, 130, 130}};
const TextColour kPickRing{{255, 255, 255}};

// The records are compared byte for byte, so the slightest change in the client's camera counts as
// a new one. Two absent cameras are equal; an absent and a present one are not.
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

// Compares the point's identity and leaves out its pixel position. The events that shift a point
// on the screen set dirty_ themselves, so a pick that finds the same point needs no further frame.
bool same_pick(const std::optional<PointPick>& a,
               const std::optional<PointPick>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->id == b->id && a->index == b->index);
}

// The point's label, one fact a line.
std::vector<std::string> pick_lines(const PointPick& pick) {
  const std::string text = pick_text(pick);
  // "object 3, point 0 at (0, 10, 0), values 6, 0, 0, 0"
  const std::size_t at = text.find(" at (");
  // In the example above, at is 17 and close is 30: the pieces are "object 3, point 0", the ten
  // characters from 21, "(0, 10, 0)", and the rest from 33, "values 6, 0, 0, 0". The split relies
  // on pick_text writing both separators in this order, so its wording and these offsets must
  // change together.
  const std::size_t close = text.find("), ", at);
  return {text.substr(0, at), text.substr(at + 4, close + 1 - (at + 4)),
          text.substr(close + 3)};
}

}  // namespace

WindowPresenter::WindowPresenter(std::unique_ptr<Window> window,
                                 std::string queue_name, bool log_frames)
    : window_(std::move(window)),
      queue_name_(std::move(queue_name)),
      log_frames_(log_frames) {
  scene_title_ = title_of(queue_name_, nullptr);
  window_->set_title(scene_title_);
  // Both views start alike, so R pressed before the first frame has a view to return to.
  view_ = client_view_ = view_of_camera(std::nullopt).view;
}

void WindowPresenter::present(const Frame& frame, const View& view,
                              Renderer* renderer) {
  const std::optional<CameraRecord>& camera = frame.scene->camera();
  // Must run before client_camera_ is overwritten below. The first frame brings its own view;
  // after that, a view the user has turned survives new renders for as long as the client sends
  // the same camera.
  if (!have_frame_ || !same_camera(camera, client_camera_)) view_ = view;
  client_camera_ = camera;
  // Taken even when view_ is kept, so that R returns to the client's latest view.
  client_view_ = view;
  have_frame_ = true;
  render_ = frame.render;
  scene_ = frame.scene;
  // The window is the last presenter of a frame: leaving the renderer with
  // the shown objects only changes no other presenter's picture.
  if (!hidden_.empty()) show_scene(renderer);
  // The scene under a resting pointer may have changed; the next idle() picks again.
  pointer_moved_ = pointer_.has_value();
  scene_title_ = title_of(queue_name_, frame.scene.get());
  draw(renderer, form_now());
  int width = 0;
  int height = 0;
  window_->drawable_size(&width, &height);
  server_log("window shows render " + std::to_string(frame.render) + " (" +
             std::to_string(width) + "x" + std::to_string(height) + ")");
}

// Drains the pending events, then makes at most one pick and one frame for all of them. Returns
// the reason to stop, or null to go on. It does not wait, so the full frame after a rest depends
// on being called repeatedly.
const char* WindowPresenter::idle(Renderer* renderer) {
  WindowEvent event;
  int width = 0;
  int height = 0;
  // Read once for the whole batch. The height may be 0 while the window is minimised, hence the
  // checks before it is used as a divisor or handed to pan().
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
        // No widen_planes() is needed here: frame() places near and far around the scene's sphere
        // itself, and leaves the view alone when the bounds are empty.
        if (event.key == 'F' && have_frame_ && height > 0) {
          const DrawList& list = renderer->draw_list();
          view_ = frame(view_, list.bounds_low, list.bounds_high,
                        static_cast<double>(width) / height);
          moved();
        }
        if (event.key == 'S') save(renderer);
        // The key tests are not exclusive: each key passes through all of them, and
        // aids_after_key() returns the aids unchanged for keys other than G and D.
        aids_ = aids_after_key(aids_, event.key);
        if (event.key == 'H') {
          overlay_shown_ = !overlay_shown_;
          server_log(overlay_shown_ ? "overlay shown" : "overlay hidden");
        }
        if (scene_ != nullptr) {
          if (const std::optional<ObjectKey> id =
                  object_of_digit(*scene_, event.key)) {
            toggle(*id, renderer);
          }
        }
        // The key may have moved the view or hidden the object under the pointer, so what was
        // picked before may no longer hold.
        pointer_moved_ = pointer_.has_value();
        dirty_ = true;
        break;
      case WindowEvent::Kind::kDrag:
        pointer_ = glm::dvec2(event.x, event.y);
        // A drag that began with a left press on the overlay leaves the view alone until the left
        // button is released, even once the pointer has left the panel.
        if (press_on_overlay_) break;
        if (event.button == WindowEvent::Button::kLeft) {
          view_ = orbit(view_, event.dx, event.dy);
        } else if (height > 0) {
          view_ = pan(view_, event.dx, event.dy, height);
        }
        // The planes are moved apart but not back together, so they can grow over a long drag; R
        // restores the client's own.
        widen_planes(renderer);
        moved();
        // No picking while the view turns: the label would not stay on
        // its point, and a large scene's projection would slow every
        // frame of the drag. The release picks again.
        if (hover_) hover_.reset();
        dirty_ = true;
        break;
      case WindowEvent::Kind::kPointer:
        pointer_ = glm::dvec2(event.x, event.y);
        pointer_moved_ = true;
        break;
      case WindowEvent::Kind::kPress:
        if (event.button == WindowEvent::Button::kLeft) {
          press_ = glm::ivec2(event.x, event.y);
          press_on_overlay_ = on_overlay(event.x, event.y);
        }
        break;
      case WindowEvent::Kind::kRelease:
        // Pressed at (100, 100) and released at (103, 98) is a click; released at (104, 100) it is
        // not. The slop does not hold back kDrag events, so a click that wandered a pixel or two
        // off the overlay has turned the view by that much.
        if (event.button == WindowEvent::Button::kLeft && press_) {
          if (std::abs(event.x - press_->x) <= kClickSlopPixels &&
              std::abs(event.y - press_->y) <= kClickSlopPixels) {
            if (const std::optional<ObjectKey> id = row_at(event.x, event.y)) {
              toggle(*id, renderer);
              pointer_moved_ = pointer_.has_value();
            } else {
              click(event.x, event.y);
            }
          }
          // Cleared after a click and a drag alike, so that the next drag is judged by its own
          // press.
          press_.reset();
          press_on_overlay_ = false;
          pointer_ = glm::dvec2(event.x, event.y);
          pointer_moved_ = true;
        }
        break;
      case WindowEvent::Kind::kWheel:
        // One notch forward takes an eye at distance 60 to 51, and planes at 55 and 64 to 46 and
        // 55: they keep their places around the target. Widening afterwards takes in the rest of
        // the scene.
        view_ = zoom(view_, event.wheel);
        widen_planes(renderer);
        moved();
        pointer_moved_ = pointer_.has_value();
        dirty_ = true;
        break;
      case WindowEvent::Kind::kResize:
      case WindowEvent::Kind::kExpose:
        dirty_ = true;
        break;
    }
  }
  if (!saved_path_.empty() && Clock::now() - saved_at_ >= kSavedShown) {
    saved_path_.clear();
    dirty_ = true;
  }
  // One pick for all the pointer's moves since the last look: a large
  // scene's projection is not made for every event.
  if (pointer_moved_ && scene_ != nullptr) {
    pointer_moved_ = false;
    std::optional<PointPick> pick;
    // What lies behind the overlay is not picked; the empty pick then takes away a label that was
    // showing.
    if (pointer_ && !on_overlay(static_cast<int>(pointer_->x),
                                static_cast<int>(pointer_->y))) {
      pick = pick_point(*scene_, hidden_, view_, width, height, *pointer_);
    }
    // Moving the pointer about within reach of one point costs a pick but no new frame.
    if (!same_pick(pick, hover_)) dirty_ = true;
    hover_ = pick;
  }
  // Measured after the events, so a move made in this batch counts as just now and gets a light
  // frame. Once the view has rested for kViewSettle, the branch below replaces that frame with a
  // full one; last_frame_.form is then kFull, which keeps it from being drawn again.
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

// The renderer draws the scene without the hidden objects: a copy of the
// scene, which shares the points of each object, without them.
void WindowPresenter::show_scene(Renderer* renderer) {
  if (scene_ == nullptr) return;
  // With nothing hidden the renderer gets the frame's own scene back, without a copy. Otherwise
  // objects are removed from the copy, and scene_ stays whole for the overlay and for showing them
  // again.
  if (hidden_.empty()) {
    renderer->set_scene(scene_);
    return;
  }
  auto shown = std::make_shared<Scene>(*scene_);
  for (ObjectKey id : hidden_) shown->remove_object(id);
  renderer->set_scene(std::shared_ptr<const Scene>(std::move(shown)));
}

void WindowPresenter::toggle(ObjectKey id, Renderer* renderer) {
  // insert() reports whether the key was new: the first toggle of object 3 adds it and hides it,
  // the second finds it there and erases it. present() does not clear the set, so a hidden key
  // stays hidden in later renders.
  const bool now_hidden = hidden_.insert(id).second;
  if (!now_hidden) hidden_.erase(id);
  const SceneObject* object = scene_ != nullptr ? scene_->find_object(id) : nullptr;
  server_log("object " + (object != nullptr && object->owned ? object->title() : std::to_string(id)) +
             (now_hidden ? " hidden" : " shown"));
  show_scene(renderer);
  dirty_ = true;
}

// A click off the overlay logs the point under it.
void WindowPresenter::click(int x, int y) {
  if (on_overlay(x, y) || scene_ == nullptr) return;
  int width = 0;
  int height = 0;
  window_->drawable_size(&width, &height);
  // Picks afresh instead of using hover_, which is updated only after the whole batch of events
  // and is cleared by drags.
  const std::optional<PointPick> pick =
      pick_point(*scene_, hidden_, view_, width, height, glm::dvec2(x, y));
  if (pick) {
    server_log("point: " + pick_text(*pick));
  } else {
    server_log("point: none within " +
               std::to_string(static_cast<int>(kPickReachPixels)) +
               " pixels of (" + std::to_string(x) + ", " + std::to_string(y) +
               ")");
  }
}

bool WindowPresenter::on_overlay(int x, int y) const {
  // Only the right and bottom edges are tested, so the margin left of and above the panel counts
  // as overlay too. With both edges at 0, as before the first panel, no point of the window
  // matches.
  return overlay_shown_ && static_cast<float>(x) < panel_x1_ &&
         static_cast<float>(y) < panel_y1_;
}

std::optional<ObjectKey> WindowPresenter::row_at(int x, int y) const {
  if (!on_overlay(x, y)) return std::nullopt;
  const float fy = static_cast<float>(y);
  for (const RowBox& row : rows_) {
    // The boxes are those of the last drawn overlay. The lower edge is left out, so a pixel on the
    // border of two rows belongs to the lower one.
    if (fy >= row.y0 && fy < row.y1) return row.id;
  }
  return std::nullopt;
}

void WindowPresenter::draw(Renderer* renderer, FrameForm form) {
  // Cleared before the early returns: a draw that is skipped for a minimised window waits for the
  // next event that sets it again.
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
  // Put back before the result is checked, so that the window's aids do not stay in the renderer
  // for other pictures, even when drawing fails.
  renderer->set_aids(DrawAids{});
  if (!drawn) {
    server_log("cannot draw the window: " + error);
    return;
  }
  draw_over(width, height);
  window_->swap();
  last_frame_.frame += 1;
  // The time covers the scene, the overlay and the swap. It is known only now, so the overlay just
  // drawn shows the figures of the frame before, while the title shows this one's.
  last_frame_.milliseconds =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  last_frame_.points = renderer->points_drawn(form);
  last_frame_.form = form;
  window_->set_title(scene_title_ + ", " + frame_title(last_frame_));
  if (log_frames_) server_log(frame_line(last_frame_));
}

// The overlay, the saved path and the point's label, in the window's own
// framebuffer over the picture.
void WindowPresenter::draw_over(int width, int height) {
  if (!text_ready_) {
    std::string error;
    // Set up at the first draw. On failure the overlay is switched off, which also stops it from
    // catching clicks, and text_ready_ stays false, so the next draw tries again.
    if (!text_.init(&error)) {
      server_log("the window draws no text: " + error);
      overlay_shown_ = false;
      saved_path_.clear();
      hover_.reset();
      return;
    }
    text_ready_ = true;
  }
  // Sizes grow with the window above 960 pixels of height and do not shrink below it: at 1440 the
  // unit is 1.5, the font 23 pixels (22.5 rounded) and the padding 12.
  const float unit = std::max(1.0f, static_cast<float>(height) / 960.0f);
  const int pixels = static_cast<int>(std::lround(15.0f * unit));
  const FontAtlas& font = text_.font(pixels);
  const float line = static_cast<float>(font.line_height());
  const float pad = 8.0f * unit;

  // A panel of lines with its top-left corner at (x, y); returns its
  // bottom-right corner.
  auto panel = [&](const std::vector<OverlayLine>& lines, float x, float y) {
    float widest = 0.0f;
    for (const OverlayLine& l : lines) widest = std::max(widest, font.width(l.text));
    const glm::vec2 end(x + widest + 2.0f * pad,
                        y + static_cast<float>(lines.size()) * line + 2.0f * pad);
    text_.rectangle(x, y, end.x, end.y, kPanel);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const OverlayLine& l = lines[i];
      const TextColour colour = l.look == OverlayLine::Look::kHeading ? kHeading
                                : l.look == OverlayLine::Look::kHidden ? kDim
                                                                       : kPlain;
      const float top = y + pad + static_cast<float>(i) * line;
      text_.text(l.text, x + pad, top, pixels, colour);
      // Lines that stand for an object leave their box for row_at(), which turns a click into a
      // toggle.
      if (l.object) rows_.push_back({top, top + line, *l.object});
    }
    return end;
  };

  // Emptied before any panel is drawn, as panel() appends to the rows. If the overlay is hidden,
  // the zero corner keeps on_overlay() false.
  rows_.clear();
  panel_x1_ = panel_y1_ = 0.0f;
  const float margin = 10.0f * unit;
  if (overlay_shown_) {
    OverlayFacts facts;
    facts.scene = scene_.get();
    facts.hidden = &hidden_;
    if (last_frame_.frame > 0) facts.frame = frame_line(last_frame_);
    facts.saved = saved_path_;
    // As many object rows as the window's height leaves room for.
    const float fixed = 10.0f * line + 2.0f * pad + 2.0f * margin;
    // With a height of 960 and a line height of 18, fixed is 180 + 16 + 20 = 216, which leaves
    // room for 41 rows. The lower limit of 1 also keeps a small window from giving a negative
    // number to the unsigned cast.
    const std::size_t rows = static_cast<std::size_t>(
        std::max(1.0f, (static_cast<float>(height) - fixed) / line));
    const glm::vec2 end = panel(overlay_lines(facts, rows), margin, margin);
    panel_x1_ = end.x;
    panel_y1_ = end.y;
  } else if (!saved_path_.empty()) {
    // With the overlay hidden, the path gets a panel of its own, placed so that its bottom edge
    // lies one margin above the window's.
    panel({{"saved " + saved_path_, OverlayLine::Look::kHeading, {}}}, margin,
          static_cast<float>(height) - margin - line - 2.0f * pad);
  }
  if (hover_) {
    // A ring of four bars around the point, the label at its lower right.
    const float x = static_cast<float>(std::floor(hover_->pixel.x));
    const float y = static_cast<float>(std::floor(hover_->pixel.y));
    const float r = 8.0f * unit;
    const float t = std::max(1.0f, std::round(unit));
    text_.rectangle(x - r, y - r, x + r, y - r + t, kPickRing);
    text_.rectangle(x - r, y + r - t, x + r, y + r, kPickRing);
    text_.rectangle(x - r, y - r, x - r + t, y + r, kPickRing);
    text_.rectangle(x + r - t, y - r, x + r, y + r, kPickRing);
    std::vector<OverlayLine> label;
    for (const std::string& l : pick_lines(*hover_)) {
      label.push_back({l, OverlayLine::Look::kPlain, {}});
    }
    label[0].look = OverlayLine::Look::kHeading;
    // Kept inside the window where it can be.
    float lx = x + r + 4.0f;
    float ly = y + r + 4.0f;
    float widest = 0.0f;
    for (const OverlayLine& l : label) widest = std::max(widest, font.width(l.text));
    // A label that would cross the right edge goes to the left of the ring: with width 800, x 700,
    // r 8, pad 8 and a text 150 wide, 712 + 166 is too far, so lx becomes 522. The limit of 0
    // favours the start of the text when neither side has room.
    if (lx + widest + 2.0f * pad > static_cast<float>(width)) {
      lx = std::max(0.0f, x - r - 4.0f - widest - 2.0f * pad);
    }
    // The 3 is the number of lines pick_lines() returns; the two must change together.
    if (ly + 3.0f * line + 2.0f * pad > static_cast<float>(height)) {
      ly = std::max(0.0f, y - r - 4.0f - 3.0f * line - 2.0f * pad);
    }
    panel(label, lx, ly);
  }
  text_.draw_to_window(width, height);
}

void WindowPresenter::save(Renderer* renderer) {
  int width = 0;
  int height = 0;
  window_->drawable_size(&width, &height);
  std::error_code ignored;
  std::filesystem::path path;
  // Takes the lowest free number: with 1 and 3 present, the picture becomes qvx-view-2.png. An
  // error while looking counts as "not there", which ends the search and leaves it to
  // write_picture() to report the failure.
  for (int n = 1;; ++n) {
    path = std::filesystem::current_path(ignored) /
           ("qvx-view-" + std::to_string(n) + ".png");
    if (!std::filesystem::exists(path, ignored)) break;
  }
  PictureWritten written;
  // The picture gets the same aids as the window, but not the panels or the point's label, which
  // draw_over() adds to the window alone.
  renderer->set_aids(aids_);
  const std::string failure =
      write_picture(renderer, view_, width, height, path.string(), &written);
  renderer->set_aids(DrawAids{});
  if (failure.empty()) {
    server_log("view saved to '" + path.string() + "' (" +
               std::to_string(width) + "x" + std::to_string(height) + ")");
    saved_path_ = path.string();
    // Counted from the end of the writing, so a slow save does not shorten the time the path is
    // shown; idle() removes it after kSavedShown.
    saved_at_ = Clock::now();
  } else {
    server_log("cannot save the view: " + failure);
  }
}
