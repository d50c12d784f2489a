// owned_records_test.cpp: the owned records (scene_wire/owned_records.h)
// through decode, apply and report, as the serving loop runs them: builds
// of several owners interleaved message by message with the same names and
// build numbers, replacement by name that snapshots only ever see whole,
// named groups, removal and clearing by owner, and every malformed or
// misplaced owned record skipped with its reason, the scene unchanged.

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scene_wire/owned_records.h"
#include "server/intake/command_decoder.h"
#include "server/intake/command_report.h"
#include "server/scene/scene.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The record's bytes as they would arrive. A smaller length cuts the record, which makes a
// too-short message, and a larger one pads it with zeros. The bytes are copied raw, so Record must
// be trivially copyable.
template <class Record>
Bytes bytes_of(const Record& record, std::size_t length = sizeof(Record)) {
  Bytes bytes(length, 0);
  std::memcpy(bytes.data(), &record, std::min(length, sizeof record));
  return bytes;
}

// Clears the whole field and copies at most N - 1 characters, so the text ends within it and a
// longer one is cut. A field without its zero has to be made with memset instead, as bad_owned
// does.
template <std::size_t N>
void put_text(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// One connection's records: owner, sender, and its builds numbered from 1.
struct Writer {
  std::uint64_t owner;
  std::uint32_t sender;
  std::string label;

  // Value-initialised first, so whatever a test does not set goes out as zero.
  OwnedHeader header(const char* command, std::uint32_t build) const {
    OwnedHeader h{};
    put_text(h.command, command);
    h.owner = owner;
    h.build = build;
    h.sender = sender;
    return h;
  }
  // The smallest begin that the scene accepts, returned as a record and not as bytes so that a
  // test can change one field before encoding it.
  ObjectBeginRecord begin_record(std::uint32_t build, const std::string& name,
                                 std::uint32_t points) const {
    ObjectBeginRecord r{};
    r.header = header(kCommandObjectBegin, build);
    r.kind = kKindPolyline;
    r.point_total = points;
    r.draw = kDrawBitLine;
    r.colour[0] = r.colour[1] = r.colour[2] = 1.0f;
    put_text(r.name, name);
    put_text(r.owner_label, label);
    return r;
  }
  Bytes begin(std::uint32_t build, const std::string& name, std::uint32_t points) const {
    return bytes_of(begin_record(build, name, points));
  }
  // Points `first` ... first + count - 1 of a build, each saying whose it is.
  Bytes points(std::uint32_t build, std::uint32_t first, std::uint32_t count) const {
    // The count is written as asked while the loop stops at the array's end. points(1, 3, 65) thus
    // claims 65 points and fills 64, which is how the too-many case is made without writing past
    // the record.
    ObjectPointsRecord r{};
    r.header = header(kCommandObjectPoints, build);
    r.first = first;
    r.count = count;
    for (std::uint32_t i = 0; i < count && i < kPointsPerRecord; ++i) {
      r.points[i] = sample(build, first + i);
    }
    return bytes_of(r);
  }
  Bytes end(std::uint32_t build, std::uint32_t total) const {
    ObjectEndRecord r{};
    r.header = header(kCommandObjectEnd, build);
    r.point_total = total;
    return bytes_of(r);
  }
  // Removal concerns finished objects, so the build number is 0. An empty of_owner means the
  // sender's own objects; a label there names another program.
  Bytes remove(const std::string& name, const std::string& of_owner = "") const {
    ObjectRemoveRecord r{};
    r.header = header(kCommandObjectRemove, 0);
    put_text(r.name, name);
    put_text(r.of_owner, of_owner);
    return bytes_of(r);
  }
  Bytes clear() const {
    OwnerClearRecord r{};
    r.header = header(kCommandOwnerClear, 0);
    return bytes_of(r);
  }
  // A point that tells where it belongs: x is its index, y its build and z its sender, so a point
  // that is lost, moved or taken from another build shows in a comparison. These small whole
  // numbers are exact as floats. The owner is not part of it; kA and kB share sender 7, so tests
  // give their objects different sizes.
  PointSample sample(std::uint32_t build, std::uint32_t i) const {
    return PointSample{static_cast<float>(i), static_cast<float>(build),
                       static_cast<float>(sender % 1000), 0, 0, 0, 0};
  }
  // Every message of one object of `points` points, in order.
  std::vector<Bytes> object(std::uint32_t build, const std::string& name,
                            std::uint32_t points) const {
    std::vector<Bytes> out{begin(build, name, points)};
    // 200 points go out as records of 64, 64, 64 and 8, six messages with the begin and the end.
    // For 0 points the loop does not run and the end follows the begin directly.
    for (std::uint32_t first = 0; first < points; first += kPointsPerRecord) {
      // this-> is needed because the parameter `points` hides the member function of that name.
      out.push_back(this->points(build, first, std::min<std::uint32_t>(64, points - first)));
    }
    out.push_back(end(build, points));
    return out;
  }
};

// What one message led to, kept whole so that a test can look at the decoded command, the scene's
// outcome, the final reason or the trace text.
struct Handled {
  DecodedMessage message;
  ApplyOutcome outcome;
  SkipReason skip = SkipReason::kNone;
  std::string trace;
};

// One step of the serving loop: decode, apply when decoded, then report. A message the decoder
// refuses leaves the outcome at its defaults, and skip_reason then takes the decoder's reason. The
// sequence number is fixed at 1, so expected traces contain sequence=1.
Handled handle(const Bytes& bytes, Scene* scene) {
  Handled h;
  h.message = decode_message(bytes.data(), bytes.size());
  if (h.message.decoded()) h.outcome = scene->apply(h.message.scene_command);
  h.skip = skip_reason(h.message, h.outcome);
  h.trace = trace_line(h.message, h.outcome, static_cast<std::uint32_t>(bytes.size()), 1);
  return h;
}

// For messages that must succeed. A failed ASSERT leaves this function but not the test that
// called it, so the remaining messages are not sent while the test's later checks still run; the
// trace in the failure names the message.
void handle_all(const std::vector<Bytes>& messages, Scene* scene) {
  for (const Bytes& m : messages) {
    const Handled h = handle(m, scene);
    ASSERT_EQ(h.skip, SkipReason::kNone) << h.trace;
  }
}

// Two owners with the same sender number, so that nothing but the owner keeps their equal build
// numbers apart. The labels hold a space, which the trace has to escape.
const Writer kA{0x1111222233334444ull, 7, "a.py 100"};
const Writer kB{0x5555666677778888ull, 7, "b.py 200"};

// The objects of one owner, by name: the points as they came.
std::map<std::string, std::vector<PointSample>> objects_of(const Scene& scene,
                                                           std::uint64_t owner) {
  std::map<std::string, std::vector<PointSample>> out;
  for (const auto& [key, object] : scene.objects()) {
    if (object.owner() != owner) continue;
    // Objects of one name share an entry, so the parts of a group would be joined in the order the
    // scene lists them.
    auto& points = out[object.owned->name];
    for (const PointSample& p : object.points) points.push_back(p);
  }
  return out;
}

// Compares the bits and not the values, so even 0 and -0 count as different: points must come
// through unchanged.
bool same(const PointSample& a, const PointSample& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(server_owned_records, InterleavedOwnersWithTheSameNamesAndBuildsStayApart) {
  // Two programs: the same names, the same build numbers, even the same
  // sender number, their messages alternating one by one.
  Scene scene;
  std::vector<std::vector<Bytes>> streams(2);
  const Writer* writers[2] = {&kA, &kB};
  for (int w = 0; w < 2; ++w) {
    for (std::uint32_t k = 1; k <= 3; ++k) {
      // kA gets 100, 200 and 300 points and kB 101, 201 and 301, so objects of the same name
      // differ in size and a mix-up shows in the count.
      const std::uint32_t points = 100 * k + static_cast<std::uint32_t>(w);
      for (Bytes& m : writers[w]->object(k, "line " + std::to_string(k), points)) {
        streams[static_cast<std::size_t>(w)].push_back(std::move(m));
      }
    }
  }
  // Sends message i of kA, then message i of kB, so both have a build with the same number open at
  // once. Either stream has 17 messages here; the size test inside allows for uneven ones.
  for (std::size_t i = 0; i < std::max(streams[0].size(), streams[1].size()); ++i) {
    for (const auto& stream : streams) {
      if (i < stream.size()) {
        const Handled h = handle(stream[i], &scene);
        ASSERT_EQ(h.skip, SkipReason::kNone) << h.trace;
      }
    }
  }
  EXPECT_EQ(scene.object_count(), 6u);
  // No build may stay behind once its end has been accepted.
  EXPECT_EQ(scene.build_count(), 0u);
  for (int w = 0; w < 2; ++w) {
    const auto objects = objects_of(scene, writers[w]->owner);
    ASSERT_EQ(objects.size(), 3u);
    for (std::uint32_t k = 1; k <= 3; ++k) {
      const auto& points = objects.at("line " + std::to_string(k));
      ASSERT_EQ(points.size(), 100 * k + static_cast<std::uint32_t>(w));
      for (std::uint32_t i = 0; i < points.size(); ++i) {
        // ASSERT and not EXPECT, so that a shifted stream stops at its first wrong point instead
        // of reporting hundreds.
        ASSERT_TRUE(same(points[i], writers[w]->sample(k, i))) << w << " " << k << " " << i;
      }
    }
  }
  // The seed's records' clearAll leaves both programs' objects.
  RecordHeader clear{};
  // sizeof includes the terminating zero, which the decoder needs to find the end of the command.
  std::memcpy(clear.command, kCommandClearAll, sizeof kCommandClearAll);
  EXPECT_EQ(handle(bytes_of(clear), &scene).outcome.removed, 0u);
  EXPECT_EQ(scene.object_count(), 6u);
}

TEST(server_owned_records, ANameIsReplacedWholeAndSnapshotsSeeTheOldOrTheNew) {
  Scene scene;
  handle_all(kA.object(1, "coast", 200), &scene);
  // Taken before the replacement and used after it: the new object must be found under the same
  // key. at(0) throws if the name is missing.
  const ObjectKey key = scene.find_name(kA.owner, "coast").at(0);
  // The replacement arrives message by message; a render (snapshot) after
  // each sees the old object whole until the end, then the new one whole.
  const std::vector<Bytes> next = kA.object(2, "coast", 130);
  // 130 points make five messages: the begin, records of 64, 64 and 2 points, and the end. Just
  // the last of them may change what a snapshot shows.
  for (std::size_t i = 0; i < next.size(); ++i) {
    const Handled h = handle(next[i], &scene);
    ASSERT_EQ(h.skip, SkipReason::kNone) << h.trace;
    const std::shared_ptr<const Scene> shown = scene.snapshot();
    ASSERT_EQ(shown->object_count(), 1u);
    const SceneObject* object = shown->find_object(key);
    ASSERT_NE(object, nullptr) << i;
    const bool last = i + 1 == next.size();
    ASSERT_EQ(object->points.size(), last ? 130u : 200u) << i;
    // Checks the points and not just their number: y is 1 in the old object and 2 in the new, so a
    // mixture of both would be caught.
    for (std::size_t p = 0; p < object->points.size(); ++p) {
      ASSERT_TRUE(same(object->points[p], kA.sample(last ? 2 : 1, static_cast<std::uint32_t>(p))));
    }
    // Points of a build in progress are not part of this count; it stays at 200 while the 130 new
    // ones arrive.
    EXPECT_EQ(shown->point_count(), last ? 130u : 200u);
  }
  // Build 9 was not begun, so its end has nothing to finish.
  EXPECT_NE(handle(kA.end(9, 0), &scene).trace.find("reason=unknown-build"), std::string::npos);
  // The same name of another owner is another object.
  handle_all(kB.object(1, "coast", 5), &scene);
  EXPECT_EQ(scene.object_count(), 2u);
  // kB's object of five points must leave kA's at its 130.
  EXPECT_EQ(scene.find_object(key)->points.size(), 130u);
}

TEST(server_owned_records, ANamedGroupGoesInWhenItsLastPartEnds) {
  Scene scene;
  // The messages of one part: a begin that carries its index, the number of parts and the group,
  // then the points if there are some, then the end. Parts have their own build numbers; the
  // groups here are numbered after their first build (1, 4, 6 and 7).
  auto part = [](const Writer& w, std::uint32_t build, std::uint32_t index, std::uint32_t parts,
                 std::uint32_t group, std::uint32_t points) {
    ObjectBeginRecord r = w.begin_record(build, "coasts", points);
    r.part = index;
    r.parts = parts;
    r.group = group;
    std::vector<Bytes> out{bytes_of(r)};
    if (points > 0) out.push_back(w.points(build, 0, points));
    out.push_back(w.end(build, points));
    return out;
  };
  for (std::uint32_t k = 0; k < 3; ++k) {
    // The three parts hold 10, 11 and 12 points, 33 together. An accepted end is not enough to
    // show a part; the first two stay hidden.
    handle_all(part(kA, 1 + k, k, 3, 1, 10 + k), &scene);
    // Nothing shows until the third part has ended.
    EXPECT_EQ(scene.object_count(), k == 2 ? 3u : 0u) << k;
  }
  EXPECT_EQ(scene.point_count(), 33u);
  // A new group of two parts replaces all three at once.
  handle_all(part(kA, 4, 0, 2, 4, 5), &scene);
  // The first part of the new group has ended but its five points are not in the count: the old
  // three parts stand until the second has ended as well.
  EXPECT_EQ(scene.object_count(), 3u);
  EXPECT_EQ(scene.point_count(), 33u);
  const std::vector<Bytes> last = part(kA, 5, 1, 2, 4, 6);
  // The end is sent apart from the begin and the points because its trace is what the next check
  // reads.
  handle_all({last[0], last[1]}, &scene);
  const Handled end = handle(last[2], &scene);
  ASSERT_EQ(end.skip, SkipReason::kNone) << end.trace;
  // Three old parts give way to two new ones, so one object is removed and the rest replaced. The
  // leading space keeps the match from starting inside a longer word.
  EXPECT_NE(end.trace.find(" removed=1 replaced=1"), std::string::npos) << end.trace;
  EXPECT_EQ(scene.object_count(), 2u);
  // 5 + 6 points of the new parts, with nothing left of the old 33.
  EXPECT_EQ(scene.point_count(), 11u);
  EXPECT_EQ(scene.find_name(kA.owner, "coasts").size(), 2u);
  // A part of a group that never completes is dropped by the next group.
  handle_all(part(kA, 6, 0, 3, 6, 4), &scene);
  // Group 6 has shown one part of three when group 7 begins under the same name. Group 7 completes
  // with one point in either part, which gives the count of 2, and the 4 points that waited in
  // group 6 must no longer be held.
  handle_all(part(kA, 7, 0, 2, 7, 1), &scene);
  handle_all(part(kA, 8, 1, 2, 7, 1), &scene);
  EXPECT_EQ(scene.point_count(), 2u);
  EXPECT_EQ(scene.build_points(), 0u);
}

TEST(server_owned_records, RemoveAndClearTouchOnlyTheSendersObjectsUnlessNamed) {
  Scene scene;
  handle_all(kA.object(1, "x", 3), &scene);
  handle_all(kA.object(2, "y", 3), &scene);
  handle_all(kB.object(1, "x", 4), &scene);
  // kA has a "y" and kB does not; a plain remove must not reach into another owner's objects.
  Handled removed = handle(kB.remove("y"), &scene);
  EXPECT_EQ(removed.skip, SkipReason::kUnknownName);
  removed = handle(kA.remove("x"), &scene);
  ASSERT_EQ(removed.skip, SkipReason::kNone) << removed.trace;
  // Both owners had an "x", so this shows that the removal followed the owner and not just the
  // name.
  EXPECT_EQ(objects_of(scene, kB.owner).count("x"), 1u);
  EXPECT_EQ(objects_of(scene, kA.owner).count("x"), 0u);
  // By the other program's label, when asked to.
  removed = handle(kA.remove("x", "b.py 200"), &scene);
  ASSERT_EQ(removed.skip, SkipReason::kNone) << removed.trace;
  EXPECT_TRUE(objects_of(scene, kB.owner).empty());
  handle_all(kB.object(2, "z", 2), &scene);
  // ownerClear: the sender's objects and builds, nobody else's.
  handle_all({kA.begin(3, "half", 100), kA.points(3, 0, 64)}, &scene);
  EXPECT_EQ(scene.build_count(), 1u);
  const Handled cleared = handle(kA.clear(), &scene);
  // "x" was removed above, so "y" is the one object kA still has. The unfinished build is dropped
  // without being counted here.
  EXPECT_EQ(cleared.outcome.removed, 1u);
  EXPECT_EQ(scene.build_count(), 0u);
  EXPECT_EQ(scene.build_points(), 0u);
  // What is left is kB's "z" with its two points.
  EXPECT_EQ(scene.object_count(), 1u);
  EXPECT_EQ(scene.point_count(), 2u);
}

TEST(server_owned_records, AnOwnerHasAtMostEightBuildsInProgress) {
  Scene scene;
  // Fills kA's quota with eight builds of 10 points, 80 in all. kB's build, begun afterwards
  // without points, is there to show that the limit counts per owner.
  for (std::uint32_t b = 1; b <= Scene::kMaxBuildsPerOwner; ++b) {
    handle_all({kA.begin(b, "n" + std::to_string(b), 64), kA.points(b, 0, 10)}, &scene);
  }
  handle_all({kB.begin(1, "other", 64)}, &scene);
  EXPECT_EQ(scene.build_points(), 80u);
  // The ninth begin is not refused: build 1, the first one begun, gives way and the trace says so.
  const Handled ninth = handle(kA.begin(9, "n9", 64), &scene);
  EXPECT_NE(ninth.trace.find(" dropped_build=1"), std::string::npos) << ninth.trace;
  // kA still has its eight and kB its one.
  EXPECT_EQ(scene.build_count(), Scene::kMaxBuildsPerOwner + 1);
  // The dropped build takes its 10 points with it, 80 - 10.
  EXPECT_EQ(scene.build_points(), 70u);
  // Point 10 would have been the right next point of build 1, so the refusal can come just from
  // the build being gone.
  EXPECT_EQ(handle(kA.points(1, 10, 1), &scene).skip, SkipReason::kUnknownBuild);
  EXPECT_EQ(handle(kB.points(1, 0, 1), &scene).skip, SkipReason::kNone);
}

TEST(server_owned_records, BuildsCountAgainstTheScenesBounds) {
  Scene scene;
  // A build that declares more points than the scene holds is refused at
  // once; points past the bound, with the builds in progress, are refused.
  EXPECT_EQ(handle(kA.begin(1, "huge", static_cast<std::uint32_t>(Scene::kMaxPoints + 1)), &scene)
                .skip,
            SkipReason::kBadObject);
  // Fills the scene to ten points below its bound through the scene's own calls, which saves
  // sending the points as messages. The default RecordHeader has id 0, the id looked up next.
  std::vector<PointSample> many(Scene::kMaxPoints - 10);
  scene.put_object(RecordHeader{});
  scene.append_points(scene.find_object(0), many.data(), many.size());
  // The begin declares 64 points with room for ten and is still accepted: room is taken as points
  // arrive, not when they are announced. Its eight points leave room for two.
  handle_all({kA.begin(2, "a", 64), kA.points(2, 0, 8)}, &scene);
  EXPECT_EQ(handle(kB.begin(1, "b", 64), &scene).skip, SkipReason::kNone);
  // Three points do not fit into the room for two. The record is refused whole, so the next one
  // may start at point 0 again and its two points go in.
  EXPECT_EQ(handle(kB.points(1, 0, 3), &scene).skip, SkipReason::kSceneFull);
  EXPECT_EQ(handle(kB.points(1, 0, 2), &scene).skip, SkipReason::kNone);
}

// One case of the tables below: the words shown when it fails, the message, and the reason it has
// to be skipped with.
struct BadOwned {
  const char* what;
  Bytes bytes;
  SkipReason reason;
};

// Takes its argument by value, so the caller's message keeps its last byte. The message must not
// be empty.
Bytes shorter(Bytes bytes) {
  bytes.pop_back();
  return bytes;
}

// The cases are made for the scene that the test below prepares: an object "kept" and build 1 of
// kA with 3 of its 10 points in. A change there, such as another number of points, changes which
// reason these messages get.
std::vector<BadOwned> bad_owned() {
  ObjectBeginRecord no_owner = kA.begin_record(5, "n", 1);
  no_owner.header.owner = 0;
  ObjectBeginRecord unterminated = kA.begin_record(5, "n", 1);
  // Fills the name to its last byte, so no terminating zero is left in the field.
  std::memset(unterminated.name, 'x', sizeof unterminated.name);
  ObjectBeginRecord label_unterminated = kA.begin_record(5, "n", 1);
  std::memset(label_unterminated.owner_label, 'x', sizeof label_unterminated.owner_label);
  ObjectRemoveRecord remove_unterminated{};
  put_text(remove_unterminated.header.command, kCommandObjectRemove);
  // The owner has to be other than 0, or the message would be refused for that and not for its
  // text.
  remove_unterminated.header.owner = 1;
  std::memset(remove_unterminated.of_owner, 'x', sizeof remove_unterminated.of_owner);
  // Applies one change to a begin that is otherwise accepted, so that the change alone accounts
  // for the refusal.
  auto begin_with = [](auto change) {
    ObjectBeginRecord r = kA.begin_record(5, "n", 1);
    change(r);
    return bytes_of(r);
  };
  // The build's next point is 3 and its total 10. Points from 4 leave a gap, and points from 0
  // repeat what is there. 65 points from 3 start in the right place but are too many for a record,
  // and that reason must win over passing the total. 8 points from 3 would end at 11, one past it.
  return {
      {"begin one byte short", bytes_of(kA.begin_record(5, "n", 1), kObjectBeginBytes - 1),
       SkipReason::kTooShort},
      {"points one byte short", shorter(kA.points(1, 3, 1)), SkipReason::kTooShort},
      {"end one byte short", shorter(kA.end(1, 3)), SkipReason::kTooShort},
      {"owner 0", bytes_of(no_owner), SkipReason::kNoOwner},
      {"a name without its zero", bytes_of(unterminated), SkipReason::kUnterminatedText},
      {"a label without its zero", bytes_of(label_unterminated), SkipReason::kUnterminatedText},
      {"a remove's owner without its zero", bytes_of(remove_unterminated),
       SkipReason::kUnterminatedText},
      {"kind 6", begin_with([](ObjectBeginRecord& r) { r.kind = kKindCamera; }),
       SkipReason::kBadObject},
      {"reading 4", begin_with([](ObjectBeginRecord& r) { r.reading = 4; }),
       SkipReason::kBadObject},
      {"colour map 5", begin_with([](ObjectBeginRecord& r) { r.colour_map = 5; }),
       SkipReason::kBadObject},
      {"range kind 3", begin_with([](ObjectBeginRecord& r) { r.range_kind = 3; }),
       SkipReason::kBadObject},
      {"a given range upside down", begin_with([](ObjectBeginRecord& r) {
         // A low end of 2 above a high end of 1 cannot be a range.
         r.range_kind = static_cast<std::uint8_t>(RangeKind::kGiven);
         r.range_low = 2;
         r.range_high = 1;
       }),
       SkipReason::kBadObject},
      {"a scale without a name", begin_with([](ObjectBeginRecord& r) {
         // The scale's name stays empty, as begin_record leaves it, so a range taken from a scale
         // has nothing to refer to.
         r.range_kind = static_cast<std::uint8_t>(RangeKind::kScale);
       }),
       SkipReason::kBadObject},
      {"a part past its group", begin_with([](ObjectBeginRecord& r) {
         // Parts count from 0, so a group of two has parts 0 and 1, and index 2 is the first one
         // outside.
         r.parts = 2;
         r.part = 2;
       }),
       SkipReason::kBadObject},
      {"items of a later kind", begin_with([](ObjectBeginRecord& r) { r.item_total = 3; }),
       SkipReason::kBadObject},
      {"points of no build", kA.points(9, 0, 1), SkipReason::kUnknownBuild},
      {"points of another sender's build", Writer{kA.owner, 8, "a"}.points(1, 3, 1),
       SkipReason::kUnknownBuild},
      {"points of another owner's build", kB.points(1, 3, 1), SkipReason::kUnknownBuild},
      {"points not at the next point", kA.points(1, 4, 1), SkipReason::kOutOfOrder},
      {"points again", kA.points(1, 0, 3), SkipReason::kOutOfOrder},
      {"65 points", kA.points(1, 3, 65), SkipReason::kTooManyPoints},
      {"points past the total", kA.points(1, 3, 8), SkipReason::kBeyondTotal},
      {"an end of no build", kA.end(9, 0), SkipReason::kUnknownBuild},
      {"a remove of no such name", kA.remove("nothing"), SkipReason::kUnknownName},
      {"a remove of an empty name", kA.remove(""), SkipReason::kUnknownName},
  };
}

TEST(server_owned_records, EachBadOwnedRecordIsSkippedWithItsReasonLeavingTheScene) {
  for (const BadOwned& bad : bad_owned()) {
    SCOPED_TRACE(bad.what);
    // A new scene for each case, so that one message cannot change what the next one meets.
    Scene scene;
    handle_all(kA.object(1, "kept", 5), &scene);
    // Build 1 again, under way: 3 of 10 points in.
    handle_all({kA.begin(1, "building", 10), kA.points(1, 0, 3)}, &scene);
    // Taken after the preparation and compared after the bad message: objects, shown points and
    // points held in builds must all be as before.
    const std::size_t objects = scene.object_count();
    const std::size_t points = scene.point_count();
    const std::size_t built = scene.build_points();
    const Handled h = handle(bad.bytes, &scene);
    // Compares the codes by their text, so a failure prints two readable reasons and not enum
    // numbers.
    EXPECT_EQ(skip_reason_code(h.skip), std::string(skip_reason_code(bad.reason))) << h.trace;
    // The trace must name the same reason as the result does.
    EXPECT_NE(h.trace.find(std::string("reason=") + skip_reason_code(bad.reason)),
              std::string::npos)
        << h.trace;
    EXPECT_EQ(scene.object_count(), objects);
    EXPECT_EQ(scene.point_count(), points);
    EXPECT_EQ(scene.build_points(), built);
  }
}

TEST(server_owned_records, AnEndShortOfItsPointsDropsTheBuild) {
  Scene scene;
  handle_all(kA.object(1, "kept", 5), &scene);
  // The build has the name of the finished object, so an end wrongly accepted would replace it.
  handle_all({kA.begin(2, "kept", 100), kA.points(2, 0, 64)}, &scene);
  // The total agrees with the begin's 100, but just 64 points have come.
  const Handled end = handle(kA.end(2, 100), &scene);
  EXPECT_EQ(end.skip, SkipReason::kIncomplete) << end.trace;
  EXPECT_EQ(scene.build_count(), 0u);
  EXPECT_EQ(scene.build_points(), 0u);
  // The old object stands.
  EXPECT_EQ(scene.point_count(), 5u);
  // An end that claims another total than the begin's is refused too.
  handle_all({kA.begin(3, "kept", 1), kA.points(3, 0, 1)}, &scene);
  // Here the one declared point has come, and it is the end's total of 2 that disagrees.
  EXPECT_EQ(handle(kA.end(3, 2), &scene).skip, SkipReason::kIncomplete);
}

TEST(server_owned_records, TheTraceSaysWhoseAndWhat) {
  Scene scene;
  // The name has a space in it, to show that the trace writes it as \x20 and stays one word per
  // field.
  ObjectBeginRecord begin = kA.begin_record(1, "two words", 2);
  begin.range_kind = static_cast<std::uint8_t>(RangeKind::kScale);
  put_text(begin.scale, "latitude");
  put_text(begin.scale_label, "lat");
  begin.colour_map = static_cast<std::uint8_t>(ColourMapId::kViridis);
  const Handled b = handle(bytes_of(begin), &scene);
  // Compares the whole line, so the order of the fields is fixed by this test too. The words for
  // items, parts and pixel size are missing because those values are zero here.
  EXPECT_EQ(b.trace,
            "objBegin length=384 sequence=1 owner=1111222233334444 sender=00000007 build=1 "
            "name=two\\x20words of=a.py\\x20100 kind=4 points=2 draw=1 reading=0 size=0 "
            "colour=1,1,1 map=1 range=2 low_high=0,0 scale=latitude label=lat result=ok");
  const Handled p = handle(kA.points(1, 0, 2), &scene);
  // The length is that of the full record, 1832 bytes, although two points are used.
  // first_at=0,1,7 is point 0 of build 1 from sender 7, as Writer::sample makes it.
  EXPECT_EQ(p.trace,
            "objPoints length=1832 sequence=1 owner=1111222233334444 sender=00000007 build=1 "
            "first=0 point_count=2 first_at=0,1,7 last_at=1,1,7 points=2 result=ok");
  const Handled e = handle(kA.end(1, 2), &scene);
  // The first owned object of a new scene gets the key 4294967296, 2 to the power of 32, which is
  // also where the lookup by kFirstOwnedKey below finds it.
  EXPECT_EQ(e.trace,
            "objEnd length=64 sequence=1 owner=1111222233334444 sender=00000007 build=1 "
            "point_total=2 points=2 key=4294967296 result=ok");
  // The object's title, for the overlay, the picking label and the log.
  EXPECT_EQ(scene.find_object(kFirstOwnedKey)->title(), "'two words' of a.py 100");
}

}  // namespace

namespace {

// A mesh's and a label's records, as Writer's for polylines.
ObjectBeginRecord mesh_begin(const Writer& w, std::uint32_t build, const std::string& name,
                             std::uint32_t vertices, std::uint32_t faces) {
  // Starts from the polyline's begin and changes what a mesh needs: point_total becomes the number
  // of vertices, item_total the number of faces, and the line bit in `draw` is cleared.
  ObjectBeginRecord r = w.begin_record(build, name, vertices);
  r.kind = kKindMesh;
  r.draw = 0;
  r.item_total = faces;
  return r;
}

Bytes faces_of(const Writer& w, std::uint32_t build, std::uint32_t first, std::uint32_t count,
               std::uint32_t vertex = 0) {
  ObjectFacesRecord r{};
  r.header = w.header(kCommandObjectFaces, build);
  r.first = first;
  r.count = count;
  // As in Writer::points, the count is sent as asked and the loop stops at the array's end, so a
  // record can claim 150 faces. The faces are all the same triple, `vertex` and the two after it,
  // so a mesh needs at least vertex + 3 vertices.
  for (std::uint32_t i = 0; i < count && i < kFacesPerObjectRecord; ++i) {
    r.faces[i] = {vertex, vertex + 1, vertex + 2};
  }
  return bytes_of(r);
}

Bytes text_of(const Writer& w, std::uint32_t build, std::uint32_t first, const std::string& text,
              std::uint32_t count = 0) {
  ObjectTextRecord r{};
  r.header = w.header(kCommandObjectText, build);
  r.first = first;
  // A count of 0 means the text's own size. Another value is sent as it is, so a record can claim
  // 257 bytes while holding one.
  r.count = count != 0 ? count : static_cast<std::uint32_t>(text.size());
  // The text is copied without a terminating zero; its length is given by the count.
  std::memcpy(r.text, text.data(), std::min(text.size(), sizeof r.text));
  return bytes_of(r);
}

// Unlike Writer::end it also sets the item total, which has to agree with the begin's for a mesh
// or a label.
Bytes end_of(const Writer& w, std::uint32_t build, std::uint32_t points, std::uint32_t items) {
  ObjectEndRecord r{};
  r.header = w.header(kCommandObjectEnd, build);
  r.point_total = points;
  r.item_total = items;
  return bytes_of(r);
}

// A label has one point, its position, and counts the bytes of its text as items.
ObjectBeginRecord label_begin(const Writer& w, std::uint32_t build, const std::string& name,
                              std::uint32_t bytes) {
  ObjectBeginRecord r = w.begin_record(build, name, 1);
  r.kind = kKindLabel;
  r.item_total = bytes;
  return r;
}

// A whole mesh of `vertices` vertices and `faces` faces (vertex v, v+1, v+2).
std::vector<Bytes> mesh_of(const Writer& w, std::uint32_t build, const std::string& name,
                           std::uint32_t vertices, std::uint32_t faces) {
  // The begin, the vertices, the faces and the end, in that order. 100 vertices and 300 faces make
  // seven messages: points of 64 and 36, then faces of 149, 149 and 2.
  std::vector<Bytes> out{bytes_of(mesh_begin(w, build, name, vertices, faces))};
  for (std::uint32_t first = 0; first < vertices; first += kPointsPerRecord) {
    out.push_back(w.points(build, first, std::min<std::uint32_t>(64, vertices - first)));
  }
  for (std::uint32_t first = 0; first < faces; first += kFacesPerObjectRecord) {
    out.push_back(faces_of(w, build, first, std::min<std::uint32_t>(149, faces - first)));
  }
  out.push_back(end_of(w, build, vertices, faces));
  return out;
}

TEST(server_owned_records, MeshesAndLabelsOfTwoOwnersInterleavedEndWholeAndReplaceByName) {
  Scene scene;
  // Both owners build mesh "m" (build 1) and label "l" (build 2) at once,
  // message by message.
  std::vector<Bytes> a = mesh_of(kA, 1, "m", 100, 300);
  std::vector<Bytes> b = mesh_of(kB, 1, "m", 70, 160);
  // Adds the label's four messages behind either owner's mesh. The text's size is in bytes, and
  // "Zürich" takes 7 in UTF-8 for its six letters, so a count of letters would cut it.
  for (const Writer* w : {&kA, &kB}) {
    std::vector<Bytes>& out = w == &kA ? a : b;
    const std::string text = w == &kA ? "Zürich" : "Oslo";
    out.push_back(bytes_of(label_begin(*w, 2, "l", static_cast<std::uint32_t>(text.size()))));
    out.push_back(w->points(2, 0, 1));
    out.push_back(text_of(*w, 2, 0, text));
    out.push_back(end_of(*w, 2, 1, static_cast<std::uint32_t>(text.size())));
  }
  // kA has eleven messages and kB ten, so kA's last goes out alone.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) handle_all({a[i]}, &scene);
    if (i < b.size()) handle_all({b[i]}, &scene);
  }
  ASSERT_EQ(scene.object_count(), 4u);
  // 300 + 160 faces.
  EXPECT_EQ(scene.face_count(), 460u);
  // 100 + 70 vertices and one point for either label.
  EXPECT_EQ(scene.point_count(), 172u);
  for (const Writer* w : {&kA, &kB}) {
    const std::vector<ObjectKey> mesh = scene.find_name(w->owner, "m");
    const std::vector<ObjectKey> label = scene.find_name(w->owner, "l");
    ASSERT_EQ(mesh.size(), 1u);
    ASSERT_EQ(label.size(), 1u);
    // as_const asks for the object read-only, as the test does not change it.
    const SceneObject& m = *std::as_const(scene).find_object(mesh[0]);
    EXPECT_EQ(m.kind(), kKindMesh);
    EXPECT_EQ(m.points.size(), w == &kA ? 100u : 70u);
    EXPECT_EQ(m.faces.size(), w == &kA ? 300u : 160u);
    // Every vertex the owner's own (z is its sender's tag; y its build).
    for (const PointSample& p : m.points) EXPECT_EQ(p.y, 1.0f);
    const SceneObject& l = *std::as_const(scene).find_object(label[0]);
    EXPECT_EQ(l.kind(), kKindLabel);
    EXPECT_EQ(l.shape.text, w == &kA ? "Zürich" : "Oslo");
    // The label's position is its one point, and y is the build number, 2.
    EXPECT_EQ(l.shape.position[1], 2.0);
  }
  // A's mesh again, smaller: replaced whole under its key; B's stands.
  const ObjectKey key = scene.find_name(kA.owner, "m")[0];
  std::vector<Bytes> again = mesh_of(kA, 3, "m", 10, 5);
  // Stops before the end record, which is held back so that the old mesh can be checked while the
  // new one is complete but not yet shown.
  for (std::size_t i = 0; i + 1 < again.size(); ++i) handle_all({again[i]}, &scene);
  // Until its end, the old mesh whole.
  EXPECT_EQ(std::as_const(scene).find_object(key)->faces.size(), 300u);
  const Handled end = handle(again.back(), &scene);
  // The outcome must say that the name was taken over and not added a second time.
  EXPECT_TRUE(end.outcome.replaced) << end.trace;
  EXPECT_EQ(std::as_const(scene).find_object(key)->faces.size(), 5u);
  // kA's 5 new faces and kB's 160; the old 300 are gone from the count.
  EXPECT_EQ(scene.face_count(), 165u);
  // Removing kA's mesh by name and clearing kB takes away both meshes and kB's label.
  handle_all({kA.remove("m"), kB.clear()}, &scene);
  EXPECT_EQ(scene.face_count(), 0u);
  EXPECT_EQ(scene.object_count(), 1u);  // A's label
}

TEST(server_owned_records, AMeshOrLabelEndShortOfItsItemsDropsTheBuild) {
  Scene scene;
  handle_all(mesh_of(kA, 1, "m", 4, 2), &scene);
  // Four messages: begin, vertices, faces, end. The second from the back is therefore the faces
  // record, and without it the end meets 0 of 2 faces.
  std::vector<Bytes> short_mesh = mesh_of(kA, 2, "m", 4, 2);
  short_mesh.erase(short_mesh.end() - 2);  // its faces
  for (std::size_t i = 0; i + 1 < short_mesh.size(); ++i) handle_all({short_mesh[i]}, &scene);
  EXPECT_EQ(handle(short_mesh.back(), &scene).skip, SkipReason::kIncomplete);
  // An end that says another count of faces than the begin's.
  std::vector<Bytes> wrong = mesh_of(kA, 3, "m", 4, 2);
  // Both faces arrive this time, but the end announces one.
  wrong.back() = end_of(kA, 3, 4, 1);
  for (std::size_t i = 0; i + 1 < wrong.size(); ++i) handle_all({wrong[i]}, &scene);
  EXPECT_EQ(handle(wrong.back(), &scene).skip, SkipReason::kIncomplete);
  // The label declares five bytes and gets three, so its end is short by two.
  handle_all({bytes_of(label_begin(kA, 4, "l", 5)), kA.points(4, 0, 1), text_of(kA, 4, 0, "abc")},
             &scene);
  EXPECT_EQ(handle(end_of(kA, 4, 1, 5), &scene).skip, SkipReason::kIncomplete);
  // Each refused end must have dropped its build, and the first mesh with its two faces must still
  // be there.
  EXPECT_EQ(scene.build_count(), 0u);
  EXPECT_EQ(scene.object_count(), 1u);
  EXPECT_EQ(scene.face_count(), 2u);
}

TEST(server_owned_records, EachBadFacesOrTextRecordIsSkippedWithItsReasonLeavingTheScene) {
  // The change is made to a mesh of 4 vertices and 2 faces that would be accepted without it;
  // label_with does the same for a label of four bytes.
  auto mesh_with = [](auto change) {
    ObjectBeginRecord r = mesh_begin(kA, 5, "n", 4, 2);
    change(r);
    return bytes_of(r);
  };
  auto label_with = [](auto change) {
    ObjectBeginRecord r = label_begin(kA, 5, "n", 4);
    change(r);
    return bytes_of(r);
  };
  Bytes short_faces = faces_of(kA, 2, 1, 1);
  short_faces.pop_back();
  // The positions fit the builds prepared below: mesh build 2 expects face 1 of 2, label build 3
  // byte 2 of 4. Three faces from 1 would end at 4, past the total, and "xyz" from byte 2 at 5. A
  // face starting at vertex 2 uses 2, 3 and 4, while four vertices are numbered 0 to 3. The 150
  // faces also pass the total, but the record's own limit must be the reason given.
  const BadOwned cases[] = {
      {"faces one byte short", short_faces, SkipReason::kTooShort},
      {"faces of no build", faces_of(kA, 9, 0, 1), SkipReason::kUnknownBuild},
      {"faces of another owner's build", faces_of(kB, 2, 1, 1), SkipReason::kUnknownBuild},
      {"faces of a polyline", faces_of(kA, 1, 0, 1), SkipReason::kNoFacesForKind},
      {"faces not at the next face", faces_of(kA, 2, 2, 1), SkipReason::kOutOfOrder},
      {"150 faces", faces_of(kA, 2, 1, 150), SkipReason::kTooManyFaces},
      {"faces past the total", faces_of(kA, 2, 1, 3), SkipReason::kBeyondTotal},
      {"a face past the vertices", faces_of(kA, 2, 1, 1, 2), SkipReason::kFaceOutOfRange},
      {"text of a mesh", text_of(kA, 2, 0, "x"), SkipReason::kNoTextForKind},
      {"text of 257 bytes", text_of(kA, 3, 2, "x", 257), SkipReason::kLabelTooLong},
      {"text not at the next byte", text_of(kA, 3, 0, "x"), SkipReason::kOutOfOrder},
      {"text past the total", text_of(kA, 3, 2, "xyz"), SkipReason::kBeyondTotal},
      {"a label of two points", label_with([](ObjectBeginRecord& r) { r.point_total = 2; }),
       SkipReason::kBadObject},
      {"a label of 257 bytes", label_with([](ObjectBeginRecord& r) { r.item_total = 257; }),
       SkipReason::kBadObject},
      {"a mesh of vectors", mesh_with([](ObjectBeginRecord& r) {
         r.reading = static_cast<std::uint8_t>(ValueReading::kVector);
       }),
       SkipReason::kBadObject},
      {"a mesh in a group", mesh_with([](ObjectBeginRecord& r) {
         // Part 0 of 2 is a valid position in a group, so it is the kind that makes this begin
         // unacceptable.
         r.parts = 2;
         r.part = 0;
       }),
       SkipReason::kBadObject},
      {"a mesh past the scene's faces",
       mesh_with([](ObjectBeginRecord& r) {
         // One face more than a scene may hold is refused at the begin, before a face has been
         // sent.
         r.item_total = static_cast<std::uint32_t>(Scene::kMaxFaces + 1);
       }),
       SkipReason::kBadObject},
  };
  for (const BadOwned& bad : cases) {
    SCOPED_TRACE(bad.what);
    Scene scene;
    handle_all(mesh_of(kA, 7, "kept", 4, 2), &scene);
    // Under way: polyline build 1 (3 of 10 points), mesh build 2 (its 4
    // vertices, 1 of 2 faces), label build 3 (2 of 4 bytes).
    handle_all({kA.begin(1, "building", 10), kA.points(1, 0, 3),
                bytes_of(mesh_begin(kA, 2, "mesh", 4, 2)), kA.points(2, 0, 4),
                faces_of(kA, 2, 0, 1), bytes_of(label_begin(kA, 3, "label", 4)),
                kA.points(3, 0, 1), text_of(kA, 3, 0, "ab")},
               &scene);
    // Taken with the three builds open, so a refused record that still added to a build or closed
    // it would show as a difference.
    const std::size_t objects = scene.object_count();
    const std::size_t faces = scene.face_count();
    const std::size_t built = scene.build_points();
    const Handled h = handle(bad.bytes, &scene);
    EXPECT_EQ(skip_reason_code(h.skip), std::string(skip_reason_code(bad.reason))) << h.trace;
    EXPECT_EQ(scene.object_count(), objects);
    EXPECT_EQ(scene.face_count(), faces);
    EXPECT_EQ(scene.build_points(), built);
    // The builds under way still end whole.
    handle_all({faces_of(kA, 2, 1, 1), end_of(kA, 2, 4, 2), text_of(kA, 3, 2, "cd"),
                end_of(kA, 3, 1, 4)},
               &scene);
    // 2 faces of "kept" and 2 of the mesh just ended. The finishing messages continue at face 1
    // and byte 2, so they succeed just when the bad record has not moved either position.
    EXPECT_EQ(scene.face_count(), 4u);
  }
}

}  // namespace
