// overlay.cpp: the overlay's lines.

#include "server/window/overlay.h"

namespace {

// `text` right-aligned in a column `width` characters wide.
std::string right_aligned(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

std::string kind_name(std::int32_t kind) {
  if (kind == kKindPolyline) return "polyline";
  if (kind == kKindPointObject) return "points";
  if (kind == kKindMesh) return "mesh";
  if (kind == kKindLabel) return "label";
  return "kind " + std::to_string(kind);
}

std::optional<ObjectKey> object_of_digit(const Scene& scene, char key) {
  if (key < '1' || key > '9') return std::nullopt;
  std::size_t row = static_cast<std::size_t>(key - '1');
  for (const auto& [id, object] : scene.objects()) {
    if (row-- == 0) return id;
  }
  return std::nullopt;
}

std::vector<OverlayLine> overlay_lines(const OverlayFacts& facts,
                                       std::size_t max_object_rows) {
  using Look = OverlayLine::Look;
  std::vector<OverlayLine> lines = {
      {"Keys", Look::kHeading, {}},
      {"left drag  turn     wheel  zoom     right drag  pan", Look::kPlain, {}},
      {"R  client's camera  F  frame all    S  save a PNG", Look::kPlain, {}},
      {"H  this overlay     1-9 or click a row  hide/show", Look::kPlain, {}},
      {"point at a point: what it is; click: to the log", Look::kPlain, {}},
      {"G  ground grid      D  depth cue        Esc  quit", Look::kPlain, {}},
  };
  if (facts.scene == nullptr) {
    lines.push_back({"Objects: none yet, waiting for a render", Look::kHeading, {}});
  } else {
    const Scene& scene = *facts.scene;
    std::size_t hidden = 0;
    for (const auto& [id, object] : scene.objects()) {
      if (facts.hidden != nullptr && facts.hidden->count(id) != 0) ++hidden;
    }
    lines.push_back({"Objects: " + std::to_string(scene.object_count()) + ", " +
                         std::to_string(hidden) + " hidden",
                     Look::kHeading,
                     {}});
    std::size_t row = 0;
    for (const auto& [id, object] : scene.objects()) {
      if (row == max_object_rows) {
        lines.push_back({"... and " +
                             std::to_string(scene.object_count() - row) + " more",
                         Look::kPlain,
                         {}});
        break;
      }
      const bool is_hidden = facts.hidden != nullptr && facts.hidden->count(id) != 0;
      const std::string key = row < 9 ? std::to_string(row + 1) : " ";
      // The seed's records' objects by id; an owned one by its name and
      // its program, after the rest (names may be long).
      const std::string what = object.owned ? "" : "  id " + right_aligned(std::to_string(id), 4);
      std::string text = key + what + "  " + right_aligned(kind_name(object.kind()), 8) + "  " +
                         right_aligned(std::to_string(object.points.size()), 7) + " points  " +
                         (is_hidden ? "hidden" : "shown");
      if (object.owned) text += "  " + object.title();
      lines.push_back({text, is_hidden ? Look::kHidden : Look::kPlain, id});
      ++row;
    }
  }
  if (!facts.frame.empty()) {
    lines.push_back({"Last frame: " + facts.frame, Look::kHeading, {}});
  }
  if (!facts.saved.empty()) {
    lines.push_back({"saved " + facts.saved, Look::kHeading, {}});
  }
  return lines;
}
