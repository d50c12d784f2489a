// shapes_test.cpp: meshes and labels through the scene (the commands the
// decoder makes) and drawn headless, checked by their pixels: a lit sphere
// hides what lies behind it and not what lies before it, both sides lit,
// the wireframe's edges, colours per vertex and by scalar, labels shown and
// hidden by what lies in front of their point, markers' size in pixels;
// and the scene's refusals of bad faces and labels, in a table.

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/drawing/gl_context.h"
#include "server/drawing/headless_renderer_test.h"
#include "server/drawing/renderer.h"
#include "server/drawing/shape_draw.h"
#include "server/scene/scene.h"
#include "server/test_scenes.h"

namespace {

using test_scenes::at;
using test_scenes::camera;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// ---------------------------------------------------------------------------
// Scenes made by the commands, as the decoder hands them over.

NewCommand new_of(std::int32_t id, std::int32_t kind, std::array<std::int32_t, 3> colour,
                  std::int32_t word_a = 0) {
  NewCommand c;
  c.settings.object_id = id;
  c.settings.record_kind = kind;
  for (std::size_t i = 0; i < 3; ++i) c.settings.colour[i] = colour[i];
  c.settings.word_a = word_a;
  return c;
}

// Writes `points` to object `id` (kinds 4 and 9 read the count at 184).
void write_points(Scene* scene, std::int32_t id, const std::vector<PointSample>& points) {
  for (std::size_t first = 0; first < points.size(); first += kPointsPerRecord) {
    WriteCommand w;
    w.id = id;
    const std::size_t n = std::min<std::size_t>(kPointsPerRecord, points.size() - first);
    w.polyline_count = static_cast<std::uint32_t>(n);
    w.point_object_count = static_cast<std::uint32_t>(n);
    w.option_a = 1;
    for (std::size_t i = 0; i < n; ++i) w.slots[i] = points[first + i];
    ASSERT_TRUE(scene->apply(w).applied());
  }
}

void write_faces(Scene* scene, std::int32_t id, const std::vector<MeshFace>& faces) {
  for (std::size_t first = 0; first < faces.size(); first += kFacesPerRecord) {
    FacesCommand f;
    f.id = id;
    const std::size_t n = std::min<std::size_t>(kFacesPerRecord, faces.size() - first);
    f.face_count = static_cast<std::uint32_t>(n);
    for (std::size_t i = 0; i < n; ++i) f.faces[i] = faces[first + i];
    ASSERT_TRUE(scene->apply(f).applied());
  }
}

struct Mesh {
  std::vector<PointSample> vertices;
  std::vector<MeshFace> faces;
};

// A UV sphere of `radius` around `centre`, its scalar the vertex's y.
Mesh sphere(double radius, std::array<double, 3> centre = {0, 0, 0}, int rings = 32,
            int sectors = 64) {
  Mesh m;
  for (int r = 0; r <= rings; ++r) {
    const double theta = std::numbers::pi * r / rings;
    for (int s = 0; s <= sectors; ++s) {
      const double phi = 2.0 * std::numbers::pi * s / sectors;
      const double x = radius * std::sin(theta) * std::cos(phi);
      const double y = radius * std::cos(theta);
      const double z = radius * std::sin(theta) * std::sin(phi);
      m.vertices.push_back(at(centre[0] + x, centre[1] + y, centre[2] + z,
                              static_cast<float>(y)));
    }
  }
  const auto v = [sectors](int r, int s) {
    return static_cast<std::uint32_t>(r * (sectors + 1) + s);
  };
  for (int r = 0; r < rings; ++r) {
    for (int s = 0; s < sectors; ++s) {
      m.faces.push_back({v(r, s), v(r + 1, s), v(r + 1, s + 1)});
      m.faces.push_back({v(r, s), v(r + 1, s + 1), v(r, s + 1)});
    }
  }
  return m;
}

// A square in the plane z = `z`, from -half to half, of n x n cells.
Mesh square(double half, double z, int n, bool flip = false) {
  Mesh m;
  for (int j = 0; j <= n; ++j) {
    for (int i = 0; i <= n; ++i) {
      m.vertices.push_back(at(-half + 2 * half * i / n, -half + 2 * half * j / n, z));
    }
  }
  const auto v = [n](int i, int j) { return static_cast<std::uint32_t>(j * (n + 1) + i); };
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      if (flip) {
        m.faces.push_back({v(i, j), v(i + 1, j + 1), v(i + 1, j)});
        m.faces.push_back({v(i, j), v(i, j + 1), v(i + 1, j + 1)});
      } else {
        m.faces.push_back({v(i, j), v(i + 1, j), v(i + 1, j + 1)});
        m.faces.push_back({v(i, j), v(i + 1, j + 1), v(i, j + 1)});
      }
    }
  }
  return m;
}

void add_mesh(Scene* scene, std::int32_t id, const Mesh& mesh,
              std::array<std::int32_t, 3> colour, std::int32_t flags = 0) {
  ASSERT_TRUE(scene->apply(new_of(id, kKindMesh, colour, flags)).applied());
  write_points(scene, id, mesh.vertices);
  write_faces(scene, id, mesh.faces);
}

void add_label(Scene* scene, std::int32_t id, std::array<double, 3> position,
               const std::string& text, std::array<std::int32_t, 3> colour = {100, 100, 100},
               double pixels = 0) {
  LabelCommand l;
  l.settings.object_id = id;
  l.settings.record_kind = kKindLabel;
  for (std::size_t i = 0; i < 3; ++i) {
    l.settings.colour[i] = colour[i];
    l.settings.vec_a[i] = position[i];
  }
  l.settings.scalar_a = pixels;
  l.text_bytes = static_cast<std::uint32_t>(text.size());
  l.text = text;
  ASSERT_TRUE(scene->apply(l).applied());
}

std::vector<PointSample> circle(double radius, double z, int steps = 128) {
  std::vector<PointSample> points;
  for (int i = 0; i <= steps; ++i) {
    const double a = 2.0 * std::numbers::pi * i / steps;
    points.push_back(at(radius * std::cos(a), radius * std::sin(a), z));
  }
  return points;
}

// ---------------------------------------------------------------------------
// Pixels

bool bluish(Rgb c) { return c.b > 120 && c.b > c.r + 60 && c.b > c.g + 60; }
bool reddish(Rgb c) { return c.r > 90 && c.r > c.g + 50 && c.r > c.b + 50; }
bool greenish(Rgb c) { return c.g > 90 && c.g > c.r + 50 && c.g > c.b + 50; }

template <typename Test>
std::size_t count_pixels(const Image& image, const Test& test, int x0 = 0, int y0 = 0,
                         int x1 = kWidth, int y1 = kHeight) {
  std::size_t n = 0;
  for (int y = std::max(0, y0); y < std::min(image.height(), y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(image.width(), x1); ++x) {
      if (test(image.pixel(x, y))) ++n;
    }
  }
  return n;
}

class server_shapes : public HeadlessRendererTest {
 protected:
  void SetUp() override {
    HeadlessRendererTest::SetUp();
    if (HasFatalFailure()) return;
    renderer_->set_aids(DrawAids::none());
  }
  static Image draw(const Scene& scene) {
    renderer_->set_scene(scene);
    std::string error;
    const Image image = renderer_->picture(view_of_camera(scene.camera()).view, kWidth,
                                           kHeight, &error);
    EXPECT_EQ(image.width(), kWidth) << error;
    return image;
  }
  static Image ids(const Scene& scene) {
    renderer_->set_scene(scene);
    std::string error;
    return renderer_->id_picture(view_of_camera(scene.camera()).view, kWidth, kHeight,
                                 &error);
  }
};


// From 40 along +z, looking at the origin.
CameraRecord front_camera() { return camera({0, 0, 40}, {0, 0, 0}, 10, 100); }

TEST_F(server_shapes, LitSphereHidesWhatLiesBehindItNotWhatLiesBefore) {
  Scene scene;
  add_mesh(&scene, 1, sphere(5.0), {100, 0, 0});
  // A blue ring behind the sphere, wholly within its outline, and a green
  // one in front of it; a blue ring outside it, to show that blue shows.
  test_scenes::Style behind;
  behind.colour = {0, 0, 100};
  test_scenes::add_polyline(&scene, 2, circle(3.0, -3.0), behind);
  test_scenes::Style before;
  before.colour = {0, 100, 0};
  test_scenes::add_polyline(&scene, 3, circle(2.0, 6.0), before);
  test_scenes::add_polyline(&scene, 4, circle(9.0, 0.0), behind);
  scene.set_camera(front_camera());
  const Image image = draw(scene);
  // The sphere's outline: radius 5 at depth ~40, f = 120 / tan(12.5 deg).
  const double f = focal_pixels(kHeight);
  const int r = static_cast<int>(f * 5.0 / 40.0);
  const int cx = kWidth / 2;
  const int cy = kHeight / 2;
  EXPECT_TRUE(reddish(image.pixel(cx, cy))) << "the sphere's middle";
  EXPECT_EQ(count_pixels(image, bluish, cx - r + 6, cy - r + 6, cx + r - 6, cy + r - 6), 0u)
      << "the ring behind the sphere shows through it";
  EXPECT_GT(count_pixels(image, greenish, cx - r, cy - r, cx + r, cy + r), 100u)
      << "the ring before the sphere is hidden";
  EXPECT_GT(count_pixels(image, bluish), 200u) << "the ring outside the sphere";
  // Lit: brighter in the middle, where it faces the eye, than near its rim.
  EXPECT_GT(image.pixel(cx, cy).r, image.pixel(cx + r - 4, cy).r + 20);
}

TEST_F(server_shapes, TheOutlineIsSmoothedByCoverage) {
  // A red sphere on the background: the triangles alone give each pixel of
  // its outline either the background or at least 30 % of red (the least
  // lit share); the outline's band blends between them.
  Scene scene;
  add_mesh(&scene, 1, sphere(5.0), {100, 0, 0});
  scene.set_camera(front_camera());
  const Image image = draw(scene);
  const double r = focal_pixels(kHeight) * 5.0 / std::sqrt(40.0 * 40.0 - 25.0);
  std::size_t between = 0;
  std::size_t outline = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double d = std::hypot(x + 0.5 - kWidth / 2.0, y + 0.5 - kHeight / 2.0) - r;
      if (std::abs(d) > 1.5) continue;
      ++outline;
      const Rgb c = image.pixel(x, y);
      if (c.r > kDefaultBackground.r + 4 && c.r < 72 && c.g <= kDefaultBackground.g + 2) ++between;
    }
  }
  EXPECT_GT(between, outline / 10) << between << " of " << outline << " outline pixels blended";
}

TEST_F(server_shapes, BothSidesAreLit) {
  for (bool flip : {false, true}) {
    SCOPED_TRACE(flip ? "wound clockwise" : "wound anticlockwise");
    Scene scene;
    add_mesh(&scene, 1, square(4.0, 0.0, 2, flip), {0, 100, 0});
    scene.set_camera(front_camera());
    const Rgb middle = draw(scene).pixel(kWidth / 2, kHeight / 2);
    EXPECT_GT(middle.g, 230) << int{middle.g};
  }
}

TEST_F(server_shapes, WireframeShowsTheEdges) {
  // A square of 4 x 4 cells seen flat on: its edges every 1/4 of its width.
  const double f = focal_pixels(kHeight);
  const double cell = f * 2.0 / 40.0;  // 2 units a cell at depth 40
  const int left = static_cast<int>(std::lround(kWidth / 2.0 - 2.0 * cell));
  for (bool wire : {false, true}) {
    SCOPED_TRACE(wire ? "with wireframe" : "without");
    Scene scene;
    add_mesh(&scene, 1, square(4.0, 0.0, 4), {100, 100, 100}, wire ? kMeshWireframe : 0);
    scene.set_camera(front_camera());
    const Image image = draw(scene);
    // Along a row through the cells' middles (away from the diagonals).
    const int y = static_cast<int>(kHeight / 2.0 + cell / 2.0 - cell / 4.0);
    int dark = 0;
    for (int k = 1; k <= 3; ++k) {
      const int x = static_cast<int>(std::lround(left + k * cell));
      int darkest = 255;
      for (int dx = -1; dx <= 1; ++dx) darkest = std::min<int>(darkest, image.pixel(x + dx, y).g);
      if (darkest < 150) ++dark;
    }
    const Rgb middle = image.pixel(static_cast<int>(left + cell / 2), y);
    EXPECT_GT(middle.g, 230) << "a cell's middle is the surface";
    EXPECT_EQ(dark, wire ? 3 : 0) << "the inner vertical edges";
  }
}

TEST_F(server_shapes, VertexColoursAndScalarRange) {
  Scene scene;
  Mesh m = square(4.0, 0.0, 1);
  // Corners: (-4,-4) red, (4,-4) green, (-4,4) blue, (4,4) green.
  m.vertices[0].value_2 = 1;
  m.vertices[1].value_3 = 1;
  m.vertices[2].value_4 = 1;
  m.vertices[3].value_3 = 1;
  add_mesh(&scene, 1, m, {50, 50, 50}, kMeshColours);
  scene.set_camera(front_camera());
  Image image = draw(scene);
  const double f = focal_pixels(kHeight);
  const int d = static_cast<int>(f * 3.6 / 40.0);
  // Pixels run down: the bottom-left corner is (-4, -4).
  EXPECT_TRUE(reddish(image.pixel(kWidth / 2 - d, kHeight / 2 + d)));
  EXPECT_TRUE(greenish(image.pixel(kWidth / 2 + d, kHeight / 2 + d)));
  EXPECT_TRUE(bluish(image.pixel(kWidth / 2 - d, kHeight / 2 - d)));

  // Scalars over a range given: a value at the range's top is its red end,
  // whatever the mesh's own values.
  Scene ranged;
  Mesh flat = square(4.0, 0.0, 1);
  for (PointSample& p : flat.vertices) p.value_1 = 10.0f;
  ASSERT_TRUE(ranged.apply(new_of(1, kKindMesh, {50, 50, 50}, kMeshScalars | kMeshRange)).applied());
  ranged.find_object(1)->shape.range_low = 0.0f;
  ranged.find_object(1)->shape.range_high = 10.0f;
  write_points(&ranged, 1, flat.vertices);
  write_faces(&ranged, 1, flat.faces);
  ranged.set_camera(front_camera());
  const Rgb top = draw(ranged).pixel(kWidth / 2, kHeight / 2);
  EXPECT_TRUE(reddish(top)) << int{top.r} << " " << int{top.g} << " " << int{top.b};
}

TEST_F(server_shapes, MeshesInTheIdsPicture) {
  Scene scene;
  add_mesh(&scene, 5, sphere(5.0), {100, 0, 0});
  scene.set_camera(front_camera());
  const Image image = ids(scene);
  EXPECT_EQ(image.pixel(kWidth / 2, kHeight / 2), id_colour(0));
}

TEST_F(server_shapes, LabelShowsBesideItsPointUnlessHidden) {
  const double f = focal_pixels(kHeight);
  const int r = static_cast<int>(f * 5.0 / 40.0);
  const auto white = [](Rgb c) { return c.r > 200 && c.g > 200 && c.b > 200; };
  struct Row {
    const char* what;
    std::array<double, 3> point;
    bool shows;
  };
  const Row rows[] = {
      {"in front of the sphere", {0, 0, 5.5}, true},
      {"on the sphere's near side", {0, 0, 5.0}, true},
      {"behind the sphere", {0, 0, -6.0}, false},
      {"beyond the far plane", {0, 0, -70.0}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Scene scene;
    add_mesh(&scene, 1, sphere(5.0), {0, 0, 60});
    add_label(&scene, 2, row.point, "Label");
    scene.set_camera(front_camera());
    const Image image = draw(scene);
    const std::size_t lit =
        count_pixels(image, white, kWidth / 2, kHeight / 2 - 12, kWidth / 2 + r, kHeight / 2 + 12);
    if (row.shows) {
      EXPECT_GT(lit, 40u);
    } else {
      EXPECT_EQ(lit, 0u);
    }
  }
}

TEST_F(server_shapes, LabelsDrawUtfEightWithTheServersFont) {
  // The same place, a Cyrillic letter and a '?' (what a character the font
  // lacks would be): different pixels, the same count of text.
  const auto picture_of = [](const std::string& text) {
    Scene scene;
    add_label(&scene, 1, {0, 0, 0}, text, {100, 100, 100}, 30);
    scene.set_camera(front_camera());
    return draw(scene);
  };
  const Image zhe = picture_of("\xD0\x96");
  const Image question = picture_of("?");
  const auto lit = [](Rgb c) { return c.r > 128; };
  EXPECT_GT(count_pixels(zhe, lit), 30u);
  EXPECT_NE(count_pixels(zhe, lit), count_pixels(question, lit));
}

TEST_F(server_shapes, MarkersSizedInPixels) {
  // Point objects of one point each; word_a gives the markers' diameter.
  // Up to kMostPointPixels they go as points, wider ones as quads.
  for (int pixels : {0, 1, 2, 6, 80}) {
    SCOPED_TRACE(pixels);
    Scene scene;
    ASSERT_TRUE(scene.apply(new_of(1, kKindPointObject, {100, 100, 100}, pixels)).applied());
    std::vector<PointSample> points;
    const int count = pixels > 20 ? 1 : 5;
    for (int i = 0; i < count; ++i) points.push_back(at(-4.0 + 2.0 * i + 0.13 * i, 0.37 * i, 0));
    WriteCommand w;
    w.id = 1;
    w.point_object_count = static_cast<std::uint32_t>(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) w.slots[i] = points[i];
    ASSERT_TRUE(scene.apply(w).applied());
    scene.set_camera(front_camera());
    const Image image = draw(scene);
    const std::size_t lit =
        count_pixels(image, [](Rgb c) { return !(c == kDefaultBackground); });
    const double per_marker = static_cast<double>(lit) / count;
    const double d = pixels == 0 ? double{kMinMarkerPixels} : double(pixels);
    // The disc's area, give or take its rim's pixels.
    const double area = std::numbers::pi * d * d / 4.0;
    EXPECT_GE(per_marker, pixels == 1 ? 1.0 : area * 0.5) << per_marker;
    EXPECT_LE(per_marker, area + std::numbers::pi * d + 2.0) << per_marker;
  }
}

// ---------------------------------------------------------------------------
// Normals and refusals

TEST(server_mesh_normals, AreaWeightedAndUnit) {
  // A flat square of two triangles: every normal +z; a vertex of no face
  // gets the stand-in.
  const std::vector<glm::vec3> flat = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {5, 5, 5}};
  const std::vector<std::uint32_t> faces = {0, 1, 2, 0, 2, 3};
  const std::vector<glm::vec3> n = mesh_normals(flat, faces);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(n[i].z, 1.0f, 1e-6f) << i;
  }
  EXPECT_NEAR(n[4].z, 1.0f, 1e-6f);
  // A fold: one big face along +z, one small along +x; the shared vertex
  // leans to the big one.
  const std::vector<glm::vec3> fold = {{0, 0, 0}, {0, 1, 0}, {4, 0, 0}, {0, 0, 1}};
  const std::vector<glm::vec3> m = mesh_normals(fold, {0, 2, 1, 0, 1, 3});
  EXPECT_NEAR(glm::length(m[0]), 1.0f, 1e-6f);
  EXPECT_GT(std::abs(m[0].z), std::abs(m[0].x) * 3.0f);
}

TEST(server_shape_commands, RefusedWithTheirReasonsAndTheSceneUnchanged) {
  struct Row {
    const char* what;
    SceneCommand command;
    SkipReason expected;
  };
  const auto faces = [](std::int32_t id, std::uint32_t count, MeshFace face) {
    FacesCommand f;
    f.id = id;
    f.face_count = count;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(count, kFacesPerRecord); ++i) {
      f.faces[i] = face;
    }
    return f;
  };
  LabelCommand long_label;
  long_label.settings.object_id = 7;
  long_label.text_bytes = kMaxLabelBytes + 1;
  LabelCommand longest;
  longest.settings.object_id = 7;
  longest.text_bytes = kMaxLabelBytes;
  longest.text = std::string(kMaxLabelBytes, 'x');
  const Row rows[] = {
      {"faces for no object", faces(99, 1, {0, 1, 2}), SkipReason::kUnknownObject},
      {"faces for a polyline", faces(2, 1, {0, 1, 2}), SkipReason::kNoFacesForKind},
      {"151 faces", faces(1, 151, {0, 1, 2}), SkipReason::kTooManyFaces},
      {"an index at the vertex count", faces(1, 1, {0, 1, 4}), SkipReason::kFaceOutOfRange},
      {"an index far out", faces(1, 2, {0xFFFFFFFFu, 1, 2}), SkipReason::kFaceOutOfRange},
      {"150 good faces", faces(1, 150, {0, 1, 3}), SkipReason::kNone},
      {"a label of 257 bytes", long_label, SkipReason::kLabelTooLong},
      {"a label of 256 bytes", longest, SkipReason::kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Scene scene;
    ASSERT_TRUE(scene.apply(new_of(1, kKindMesh, {1, 2, 3})).applied());
    write_points(&scene, 1, {at(0, 0, 0), at(1, 0, 0), at(0, 1, 0), at(1, 1, 0)});
    ASSERT_TRUE(scene.apply(new_of(2, kKindPolyline, {1, 2, 3})).applied());
    write_points(&scene, 2, {at(0, 0, 0), at(1, 0, 0), at(0, 1, 0)});
    const std::uint64_t stamp = scene.content_stamp();
    const ApplyOutcome outcome = scene.apply(row.command);
    EXPECT_EQ(outcome.skip, row.expected) << skip_reason_code(outcome.skip);
    if (row.expected != SkipReason::kNone) {
      EXPECT_EQ(scene.content_stamp(), stamp);
      EXPECT_EQ(scene.face_count(), 0u);
      EXPECT_EQ(scene.object_count(), 2u);
    }
  }
}

TEST(server_shape_commands, FaceBoundAndCountsFollowReplaceAndRemove) {
  Scene scene;
  ASSERT_TRUE(scene.apply(new_of(1, kKindMesh, {1, 2, 3})).applied());
  write_points(&scene, 1, {at(0, 0, 0), at(1, 0, 0), at(0, 1, 0)});
  // Up to one short of the bound directly, then the records.
  std::vector<MeshFace> many(Scene::kMaxFaces - 1, MeshFace{0, 1, 2});
  scene.append_faces(scene.find_object(1), many.data(), many.size());
  many = {};
  FacesCommand two;
  two.id = 1;
  two.face_count = 2;
  two.faces[0] = two.faces[1] = {0, 1, 2};
  EXPECT_EQ(scene.apply(two).skip, SkipReason::kSceneFull);
  two.face_count = 1;
  EXPECT_TRUE(scene.apply(two).applied());
  EXPECT_EQ(scene.face_count(), Scene::kMaxFaces);
  // A "new" of the same id drops its faces; a delete and clearAll too.
  ASSERT_TRUE(scene.apply(new_of(1, kKindMesh, {1, 2, 3})).applied());
  EXPECT_EQ(scene.face_count(), 0u);
  write_points(&scene, 1, {at(0, 0, 0), at(1, 0, 0), at(0, 1, 0)});
  EXPECT_TRUE(scene.apply(two).applied());
  EXPECT_EQ(scene.face_count(), 1u);
  DeleteCommand del;
  del.id = 1;
  EXPECT_TRUE(scene.apply(del).applied());
  EXPECT_EQ(scene.face_count(), 0u);
}

}  // namespace
