// overlay_test.cpp: the overlay's lines: the keys, a row per object with its
// id, kind, points and whether it is shown, the rows that do not fit, the
// frame's figures and the saved path; and the digit keys' rows.

#include "server/window/overlay.h"

#include <gtest/gtest.h>

#include "server/test_scenes.h"

namespace {

using test_scenes::add_points;
using test_scenes::add_polyline;
using test_scenes::at;
using test_scenes::Style;

bool has_line(const std::vector<OverlayLine>& lines, const std::string& part) {
  for (const OverlayLine& l : lines) {
    if (l.text.find(part) != std::string::npos) return true;
  }
  return false;
}

std::vector<const OverlayLine*> rows_of(const std::vector<OverlayLine>& lines) {
  std::vector<const OverlayLine*> rows;
  for (const OverlayLine& l : lines) {
    if (l.object) rows.push_back(&l);
  }
  return rows;
}

Scene three_objects() {
  Scene scene;
  add_polyline(&scene, 4, {at(0, 0, 0), at(1, 0, 0), at(2, 0, 0)}, Style{});
  add_points(&scene, 9, {at(0, 1, 0)}, {0, 0, 100});
  RecordHeader camera_like{};
  camera_like.object_id = 12;
  camera_like.record_kind = 6;
  scene.put_object(camera_like);
  return scene;
}

TEST(server_overlay, ListsTheKeysAndEachObjectWithItsKindPointsAndState) {
  const Scene scene = three_objects();
  const std::set<ObjectKey> hidden = {9};
  OverlayFacts facts;
  facts.scene = &scene;
  facts.hidden = &hidden;
  facts.frame = "frame 3: 12.5 ms, 3 points";
  facts.saved = "/tmp/qvx-view-1.png";
  const std::vector<OverlayLine> lines = overlay_lines(facts, 10);
  for (const char* key : {"left drag", "wheel", "right drag", "R ", "F ", "S ",
                          "H ", "1-9", "G ", "D ", "Esc"}) {
    EXPECT_TRUE(has_line(lines, key)) << key;
  }
  EXPECT_TRUE(has_line(lines, "Objects: 3, 1 hidden"));
  const std::vector<const OverlayLine*> rows = rows_of(lines);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->text, "1  id    4  polyline        3 points  shown");
  EXPECT_EQ(rows[1]->text, "2  id    9    points        1 points  hidden");
  EXPECT_EQ(rows[2]->text, "3  id   12    kind 6        0 points  shown");
  EXPECT_EQ(*rows[1]->object, 9);
  EXPECT_EQ(rows[1]->look, OverlayLine::Look::kHidden);
  EXPECT_EQ(rows[0]->look, OverlayLine::Look::kPlain);
  EXPECT_TRUE(has_line(lines, "Last frame: frame 3: 12.5 ms, 3 points"));
  EXPECT_TRUE(has_line(lines, "saved /tmp/qvx-view-1.png"));
}

TEST(server_overlay, KindsAreNamed) {
  EXPECT_EQ(kind_name(kKindPolyline), "polyline");
  EXPECT_EQ(kind_name(kKindPointObject), "points");
  EXPECT_EQ(kind_name(kKindMesh), "mesh");
  EXPECT_EQ(kind_name(kKindLabel), "label");
  EXPECT_EQ(kind_name(12), "kind 12");
}

TEST(server_overlay, RowsThatDoNotFitAreCountedAndOnlyNineHaveADigit) {
  Scene scene;
  for (std::int32_t id = 1; id <= 14; ++id) {
    add_points(&scene, id, {at(0, 0, 0)}, {0, 0, 100});
  }
  OverlayFacts facts;
  facts.scene = &scene;
  const std::vector<OverlayLine> lines = overlay_lines(facts, 11);
  const std::vector<const OverlayLine*> rows = rows_of(lines);
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[8]->text.substr(0, 1), "9");
  EXPECT_EQ(rows[9]->text.substr(0, 1), " ");
  EXPECT_TRUE(has_line(lines, "... and 3 more"));
  EXPECT_FALSE(has_line(lines, "Last frame"));
  EXPECT_FALSE(has_line(lines, "saved"));
  // Before any render.
  const std::vector<OverlayLine> empty = overlay_lines(OverlayFacts{}, 11);
  EXPECT_TRUE(has_line(empty, "waiting for a render"));
  EXPECT_TRUE(rows_of(empty).empty());
}

TEST(server_overlay, AnOwnedObjectsRowNamesItAndItsProgram) {
  Scene scene = three_objects();
  test_scenes::Owned owned;
  owned.name = "coast";
  const ObjectKey coast = test_scenes::add_owned(&scene, {at(0, 0, 0), at(1, 0, 0)}, owned);
  owned.name = "";
  owned.kind = kKindPointObject;
  owned.owner = 2;
  const ObjectKey unnamed = test_scenes::add_owned(&scene, {at(0, 0, 0)}, owned);
  OverlayFacts facts;
  facts.scene = &scene;
  const std::vector<OverlayLine> lines = overlay_lines(facts, 10);
  const std::vector<const OverlayLine*> rows = rows_of(lines);
  ASSERT_EQ(rows.size(), 5u);
  // The seed's records' objects first, by id, then the owned in the order
  // they were put in.
  EXPECT_EQ(rows[3]->text, "4  polyline        2 points  shown  'coast' of test");
  EXPECT_EQ(rows[4]->text, "5    points        1 points  shown  #2 of test");
  EXPECT_EQ(*rows[3]->object, coast);
  EXPECT_EQ(object_of_digit(scene, '5'), unnamed);
}

TEST(server_overlay, DigitKeysStandForTheRowsInIdOrder) {
  const Scene scene = three_objects();
  EXPECT_EQ(object_of_digit(scene, '1'), 4);
  EXPECT_EQ(object_of_digit(scene, '2'), 9);
  EXPECT_EQ(object_of_digit(scene, '3'), 12);
  for (char key : {'4', '9', '0', 'H', '\0'}) {
    EXPECT_FALSE(object_of_digit(scene, key).has_value()) << key;
  }
}

}  // namespace
