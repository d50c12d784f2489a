// renderer.h: draws the kept scene as its camera sees it, into an RGB image
// and into a character preview for the log.
//
// The view is a perspective look-at from the camera's eye towards its
// target (docs/server.md, "Drawing"):
//   - up is +y, or +z when the view direction is within about 0.06 degrees
//     of the y axis, where +y gives no sideways direction;
//   - the vertical field of view is kVerticalFieldOfViewDegrees, chosen so
//     that the demonstration's helices (radius 10, 57.5 to 60 from the eye)
//     fill three quarters of the image's height; the horizontal one follows
//     from the image's shape;
//   - segments are clipped at the near plane, so that nothing behind the
//     eye is drawn; a near distance that is not finite or smaller than a
//     millionth of the eye-target distance is raised to that millionth;
//   - far does not clip: a far distance too short for the scene, or below
//     near, would otherwise blank the image;
//   - before any setCamera, or when the kept eye and target are not finite
//     or coincide, the camera record's defaults stand in.
// Polylines (kind 4) are drawn as connected segments kLineWidthPixels wide,
// point objects (kind 7) as dots; other kinds have no points. A depth buffer
// decides which object shows where they overlap; at equal depth the object
// drawn later, the one of the higher id, wins.
//
// Every coordinate the decoder passed through is drawn or dropped without
// harm: points that are not finite break their polyline, and segments are
// clipped to the image before they are walked, so the work per segment is
// bounded by the image's size however large the coordinates are.
//
// Threads: plain functions of their arguments; the scene is only read.

#ifndef QVX_SERVER_RENDERER_H_
#define QVX_SERVER_RENDERER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/scene.h"

inline constexpr int kImageWidth = 640;
inline constexpr int kImageHeight = 480;
inline constexpr double kVerticalFieldOfViewDegrees = 25.0;
inline constexpr double kLineWidthPixels = 2.0;
inline constexpr double kDotDiameterPixels = 5.0;

// The preview: each character stands for a cell twice as tall as it is
// wide, as a terminal's characters are, so that it shows the image's frame
// (4:3) undistorted.
inline constexpr int kPreviewColumns = 64;
inline constexpr int kPreviewRows = 24;

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb kDefaultBackground{255, 255, 255};

// An 8-bit RGB image, rows from the top, three bytes per pixel.
class Image {
 public:
  Image(int width, int height, Rgb fill);

  int width() const { return width_; }
  int height() const { return height_; }
  // 0 <= x < width(), 0 <= y < height().
  Rgb pixel(int x, int y) const;
  void set_pixel(int x, int y, Rgb colour);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> bytes_;
};

// White, or the first three bytes of the last setBackGround as red, green
// and blue.
Rgb background_colour(const Scene& scene);
// The object's colour ints, each clamped to 0 ... 255.
Rgb object_colour(const SceneObject& object);

// The scene drawn into an image of the given size (both at least 1).
Image render_image(const Scene& scene, int width = kImageWidth,
                   int height = kImageHeight);

// The character the preview uses for the object at `index` in id order:
// kPreviewMarks cycled.
inline constexpr char kPreviewMarks[] = "#*o+x%@&=$";
char preview_mark(std::size_t index);

// The scene drawn as `rows` strings of `columns` characters: ' ' where
// nothing is, an object's preview_mark where it shows.
std::vector<std::string> render_preview(const Scene& scene,
                                        int columns = kPreviewColumns,
                                        int rows = kPreviewRows);

// The preview as log lines (no line ends): a legend of the marks (the first
// ten objects', each "not seen" when it shows nowhere in the preview), then
// the rows in a frame.
std::vector<std::string> preview_lines(const Scene& scene);

#endif  // QVX_SERVER_RENDERER_H_
