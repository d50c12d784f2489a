// colour_bar_titles_test.cpp: the colour bars' titles and numbers, found by
// their pixels in pictures of small known scenes. Each text is looked for
// as the font draws it: its glyphs' coverage over the background, in the
// bars' light grey, anywhere in the strip over or under the bars; so a
// title with a wrong id, a bar of another object or a number in another
// font is not found.

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/drawing/gl_context.h"
#include "server/drawing/headless_renderer_test.h"
#include "server/drawing/overlay_text.h"
#include "server/drawing/renderer.h"
#include "server/drawing/text_font.h"
#include "server/test_scenes.h"

namespace {

using test_scenes::add_polyline;
using test_scenes::at;
using test_scenes::demo_camera;
using test_scenes::Style;

constexpr Rgb kTextColour{200, 200, 200};
// The size the bars' text has in pictures up to 960 pixels tall.
constexpr int kTextPixels = 17;

struct Found {
  int x = 0;
  int y = 0;
};

// Where the picture shows `text` drawn at kTextPixels in kTextColour over
// kDefaultBackground, its ink box's top-left corner, searched within the
// rectangle [x0, x1) x [y0, y1); nothing when it shows nowhere there.
std::optional<Found> find_text(const Image& image, const std::string& text,
                               int x0, int y0, int x1, int y1) {
  const FontAtlas font(kTextPixels);
  std::vector<GlyphQuad> quads;
  font.layout(text, 0, 0, &quads);
  if (quads.empty()) return std::nullopt;
  // The expected pixels of the ink box: each glyph's coverage blended over
  // what is there, in order, as the drawing does.
  float left = quads[0].x0, top = quads[0].y0, right = quads[0].x1, bottom = quads[0].y1;
  for (const GlyphQuad& q : quads) {
    left = std::min(left, q.x0);
    top = std::min(top, q.y0);
    right = std::max(right, q.x1);
    bottom = std::max(bottom, q.y1);
  }
  const int w = static_cast<int>(right - left);
  const int h = static_cast<int>(bottom - top);
  struct Expected {
    float r, g, b;
  };
  std::vector<Expected> box(
      static_cast<std::size_t>(w * h),
      {float{kDefaultBackground.r}, float{kDefaultBackground.g}, float{kDefaultBackground.b}});
  for (const GlyphQuad& q : quads) {
    for (int y = 0; y < static_cast<int>(q.y1 - q.y0); ++y) {
      for (int x = 0; x < static_cast<int>(q.x1 - q.x0); ++x) {
        const int u = static_cast<int>(q.u0) + x;
        const int v = static_cast<int>(q.v0) + y;
        const float a =
            font.coverage()[static_cast<std::size_t>(v * font.atlas_width() + u)] / 255.0f;
        Expected& e = box[static_cast<std::size_t>(
            (static_cast<int>(q.y0 - top) + y) * w + static_cast<int>(q.x0 - left) + x)];
        e = {e.r * (1 - a) + kTextColour.r * a, e.g * (1 - a) + kTextColour.g * a,
             e.b * (1 - a) + kTextColour.b * a};
      }
    }
  }
  for (int oy = y0; oy + h <= y1; ++oy) {
    for (int ox = x0; ox + w <= x1; ++ox) {
      bool all = true;
      for (int y = 0; y < h && all; ++y) {
        for (int x = 0; x < w && all; ++x) {
          const Expected& e = box[static_cast<std::size_t>(y * w + x)];
          const Rgb p = image.pixel(ox + x, oy + y);
          all = std::abs(p.r - e.r) <= 4 && std::abs(p.g - e.g) <= 4 &&
                std::abs(p.b - e.b) <= 4;
        }
      }
      if (all) return Found{ox, oy};
    }
  }
  return std::nullopt;
}

class server_colour_bar_titles : public HeadlessRendererTest {
 protected:

  static Image draw(const Scene& scene, int width, int height) {
    renderer_->set_scene(scene);
    std::string error;
    const Image image = renderer_->picture(view_of_camera(scene.camera()).view,
                                           width, height, &error);
    EXPECT_EQ(image.width(), width) << error;
    return image;
  }

};


// A short line far from the bars, its scalar from low to high.
void add_scalar_line(Scene* scene, std::int32_t id, float low, float high, double y) {
  Style style;
  style.option_b = kValuesScalar;
  add_polyline(scene, id, {at(-10, y, 0, low), at(-6, y, 0, high)}, style);
}

TEST_F(server_colour_bar_titles, EachBarIsTitledWithItsObjectsIdAndWhatItShows) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 480;
  Scene scene;
  add_scalar_line(&scene, 5, -3.0f, 7.5f, 0.0);
  add_scalar_line(&scene, 12, 0.25f, 2000.0f, 2.0);
  // An object without a scalar has no bar and no title.
  add_polyline(&scene, 8, {at(-10, -2, 0), at(-6, -2, 0)}, Style{});
  scene.set_camera(demo_camera());
  const Image image = draw(scene, kWidth, kHeight);

  // Over the bars (a quarter of the height down), and under them.
  const int strip_left = kWidth / 2;
  auto over = [&](const std::string& text) {
    return find_text(image, text, strip_left, 0, kWidth, kHeight / 4);
  };
  auto under = [&](const std::string& text) {
    return find_text(image, text, strip_left, kHeight * 3 / 4, kWidth, kHeight);
  };
  const std::optional<Found> five = over("id 5");
  const std::optional<Found> twelve = over("id 12");
  ASSERT_TRUE(five.has_value()) << "no title 'id 5' over the bars";
  ASSERT_TRUE(twelve.has_value()) << "no title 'id 12' over the bars";
  // The first object's bar is the rightmost, the next one to its left.
  EXPECT_GT(five->x, twelve->x + 40);
  EXPECT_EQ(five->y, twelve->y);
  // What each shows, under its id; then its range's high end.
  for (const Found& id : {*five, *twelve}) {
    const std::optional<Found> shows =
        find_text(image, "value_1", id.x - 30, id.y, id.x + 60, kHeight / 4);
    ASSERT_TRUE(shows.has_value()) << "no 'value_1' under the id at x " << id.x;
    EXPECT_GT(shows->y, id.y);
  }
  const std::optional<Found> high_5 = over(bar_label(7.5f));
  const std::optional<Found> high_12 = over(bar_label(2000.0f));
  ASSERT_TRUE(high_5.has_value());
  ASSERT_TRUE(high_12.has_value());
  EXPECT_NEAR(high_5->x, five->x, 30);
  EXPECT_NEAR(high_12->x, twelve->x, 30);
  EXPECT_GT(high_5->y, five->y);
  const std::optional<Found> low_5 = under(bar_label(-3.0f));
  const std::optional<Found> low_12 = under(bar_label(0.25f));
  ASSERT_TRUE(low_5.has_value());
  ASSERT_TRUE(low_12.has_value());
  EXPECT_NEAR(low_5->x, high_5->x, 30);
  EXPECT_NEAR(low_12->x, high_12->x, 30);
  // No bar for the object without a scalar, no made-up title.
  EXPECT_FALSE(over("id 8").has_value());
  EXPECT_FALSE(over("id 6").has_value());
}

TEST_F(server_colour_bar_titles, OnlyTheFirstFourObjectsWithAScalarHaveBars) {
  Scene scene;
  for (std::int32_t id = 21; id <= 25; ++id) {
    add_scalar_line(&scene, id, 0.0f, 1.0f, static_cast<double>(id - 23));
  }
  scene.set_camera(demo_camera());
  const Image image = draw(scene, 800, 480);
  for (const char* title : {"id 21", "id 22", "id 23", "id 24"}) {
    EXPECT_TRUE(find_text(image, title, 200, 0, 800, 120).has_value()) << title;
  }
  EXPECT_FALSE(find_text(image, "id 25", 0, 0, 800, 120).has_value());
}

}  // namespace
