// overlay.h: what the window's overlay says (H shows and hides it): the
// keys, the scene's objects (id, kind, points, shown or hidden), the last
// frame's figures, and where S saved the view. The window presenter draws
// these lines over the picture (window_presenter.h); a click on an
// object's row, or the digit of its row (1 to 9), hides or shows it.
//
// Threads: plain functions of their arguments.

#ifndef QVX_SERVER_WINDOW_OVERLAY_H_
#define QVX_SERVER_WINDOW_OVERLAY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/scene/scene.h"

struct OverlayLine {
  enum class Look : std::uint8_t { kHeading, kPlain, kHidden };
  std::string text;
  Look look = Look::kPlain;
  // An object's row: a click on it hides or shows that object.
  std::optional<ObjectKey> object;
};

struct OverlayFacts {
  const Scene* scene = nullptr;  // null before the first render
  const std::set<ObjectKey>* hidden = nullptr;
  std::string frame;  // the last frame's figures, "" before the first
  std::string saved;  // where S saved the view lately, "" when not
};

// The overlay's lines, top to bottom; at most `max_object_rows` objects
// are listed, then a line says how many more there are.
std::vector<OverlayLine> overlay_lines(const OverlayFacts& facts,
                                       std::size_t max_object_rows);

// "polyline" (kind 4), "points" (kind 7), else "kind N".
std::string kind_name(std::int32_t kind);

// The object of the row that digit key '1' ... '9' stands for (the first
// to ninth in id order); nothing for another key or a row not there.
std::optional<ObjectKey> object_of_digit(const Scene& scene, char key);

#endif  // QVX_SERVER_WINDOW_OVERLAY_H_
