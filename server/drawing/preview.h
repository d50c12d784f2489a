// preview.h: the scene as characters for the log, read from a picture of
// object ids (renderer.h) of kPreviewColumns x kPreviewRows cells, each cell
// kPreviewCellWidth x kPreviewCellHeight pixels: a terminal's characters are
// about twice as tall as wide, so the preview shows the picture's 4:3 frame
// undistorted.
//
// A cell shows the mark of the object that covers most of its pixels, or a
// space; the marks are kPreviewMarks in id order, cycled.
//
// Threads: plain functions of their arguments.

#ifndef QVX_SERVER_DRAWING_PREVIEW_H_
#define QVX_SERVER_DRAWING_PREVIEW_H_

#include <cstddef>
#include <string>
#include <vector>

#include "server/pictures/image.h"
#include "server/scene/scene.h"

inline constexpr int kPreviewColumns = 64;
inline constexpr int kPreviewRows = 24;
inline constexpr int kPreviewCellWidth = 10;
inline constexpr int kPreviewCellHeight = 20;
inline constexpr int kPreviewPictureWidth = kPreviewColumns * kPreviewCellWidth;
inline constexpr int kPreviewPictureHeight = kPreviewRows * kPreviewCellHeight;

inline constexpr char kPreviewMarks[] = "#*o+x%@&=$";
char preview_mark(std::size_t index);

// The rows, from a picture of ids of kPreviewPictureWidth x
// kPreviewPictureHeight pixels.
std::vector<std::string> preview_rows(const Image& ids);

// The preview as log lines (no line ends): a legend of the marks (the first
// ten objects', each "not seen" when it shows nowhere in the preview), then
// the rows in a frame.
std::vector<std::string> preview_lines(const Scene& scene, const Image& ids);

#endif  // QVX_SERVER_DRAWING_PREVIEW_H_
