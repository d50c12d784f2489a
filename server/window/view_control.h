// view_control.h: how the window's input moves the view (window_presenter.h):
// turning around the target, zooming, panning, framing the scene; which
// form the window's frames take while it moves and once it rests; the keys
// that switch the drawing aids.
//
// Threads: plain functions of their arguments.

#ifndef QVX_SERVER_WINDOW_VIEW_CONTROL_H_
#define QVX_SERVER_WINDOW_VIEW_CONTROL_H_

#include <chrono>

#include <glm/glm.hpp>

#include "server/drawing/frame_stats.h"
#include "server/drawing/view.h"

// Radians the view turns per pixel of drag.
inline constexpr double kTurnPerPixel = 0.01;
// What one wheel notch away from the user multiplies the distance by.
inline constexpr double kZoomPerNotch = 0.85;

// Turns the eye around the target: a drag to the right turns the scene to
// the right (about the view's up), a drag down tilts it towards the eye
// (about the view's right). Up turns with it.
View orbit(const View& view, int dx, int dy);

// Moves the eye towards the target (notches > 0) or away, near and far
// with it, so that what was between them stays there.
View zoom(const View& view, float notches);

// Moves eye and target together so that the scene follows the pointer: a
// drag of dx, dy pixels in a picture `height` pixels tall moves what lies
// at the target's depth by as much.
View pan(const View& view, int dx, int dy, int height);

// Looks at the middle of the bounds from as far as makes their enclosing
// sphere fit the picture (width / height = aspect), along the present view
// direction, with near and far around the sphere. Empty bounds (low above
// high) leave the view as it is.
View frame(const View& view, const glm::dvec3& low, const glm::dvec3& high,
           double aspect);

// Moves near and far apart as far as needed for the bounds' enclosing
// sphere to lie between them (never closer together than they were), so
// that a view the user turned still shows the whole scene. Empty bounds
// leave the view as it is.
View with_scene_between_planes(const View& view, const glm::dvec3& low,
                               const glm::dvec3& high);

// How long the view rests after its last move before the window draws a
// full frame again: long enough that a drag's pauses between pointer
// events (tens of milliseconds) do not bring on a slow full frame.
inline constexpr std::chrono::milliseconds kViewSettle{150};

// The form of a frame drawn `since_move` after the view last moved (a
// drag, the wheel, R or F): light within kViewSettle, full after it.
FrameForm frame_form(std::chrono::steady_clock::duration since_move);

// Whether the window, showing a frame of form `shown`, must draw a full
// one now: the view has rested for kViewSettle since a light frame.
bool full_frame_due(FrameForm shown,
                    std::chrono::steady_clock::duration since_move);

// The aids after a key: G switches the ground grid, D the depth cue; other
// keys leave them.
DrawAids aids_after_key(const DrawAids& aids, char key);

#endif  // QVX_SERVER_WINDOW_VIEW_CONTROL_H_
