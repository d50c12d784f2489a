// preview.cpp: cells from the picture of ids, and the legend.

#include "server/drawing/preview.h"

#include <algorithm>
#include <map>

namespace {

// The object index a pixel of the ids picture stands for, or -1.
long index_at(const Image& ids, int x, int y) {
  const Rgb c = ids.pixel(x, y);
  // Red is the low byte: r 2, g 1, b 0 gives 2 + 256 = 258, so index 257. Black gives 0 and so -1,
  // no object.
  const long n = c.r | (c.g << 8) | (c.b << 16);
  return n - 1;
}

std::vector<std::vector<long>> cell_owners(const Image& ids) {
  std::vector<std::vector<long>> owners(
      kPreviewRows, std::vector<long>(kPreviewColumns, -1));
  // A picture of another size, such as the empty one after a failed id_picture(), leaves each cell
  // without an owner instead of being read out of range.
  if (ids.width() != kPreviewPictureWidth ||
      ids.height() != kPreviewPictureHeight) {
    return owners;
  }
  for (int row = 0; row < kPreviewRows; ++row) {
    for (int column = 0; column < kPreviewColumns; ++column) {
      std::map<long, int> counts;
      for (int y = 0; y < kPreviewCellHeight; ++y) {
        for (int x = 0; x < kPreviewCellWidth; ++x) {
          const long index = index_at(ids, column * kPreviewCellWidth + x,
                                      row * kPreviewCellHeight + y);
          // Background pixels are not counted, so an object on a single one of a cell's 200 pixels
          // still marks it if no other object is there.
          if (index >= 0) ++counts[index];
        }
      }
      long best = -1;
      int most = 0;
      // The map runs in ascending index and only a larger count replaces the best, so a tie goes
      // to the lower index: 50 pixels each for 0 and 2 gives 0.
      for (const auto& [index, count] : counts) {
        if (count > most) {
          best = index;
          most = count;
        }
      }
      owners[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] =
          best;
    }
  }
  return owners;
}

}  // namespace

char preview_mark(std::size_t index) {
  // Less one for the string's terminating null: ten marks, so index 12 wraps to 2, 'o'.
  constexpr std::size_t kMarks = sizeof(kPreviewMarks) - 1;
  return kPreviewMarks[index % kMarks];
}

std::vector<std::string> preview_rows(const Image& ids) {
  std::vector<std::string> rows;
  for (const std::vector<long>& owners : cell_owners(ids)) {
    std::string row;
    for (long owner : owners) {
      row += owner < 0 ? ' ' : preview_mark(static_cast<std::size_t>(owner));
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> preview_lines(const Scene& scene, const Image& ids) {
  constexpr std::size_t kLegendObjects = sizeof(kPreviewMarks) - 1;
  // Whether each of the legend's objects shows anywhere: one that is
  // covered, out of view or outside the clip planes is named as not seen.
  std::vector<bool> seen(std::min(kLegendObjects, scene.object_count()), false);
  for (const std::vector<long>& owners : cell_owners(ids)) {
    for (long owner : owners) {
      // The marks repeat but the legend does not: an owner of index 10 or more has no entry in
      // seen and is skipped.
      if (owner >= 0 && static_cast<std::size_t>(owner) < seen.size()) {
        seen[static_cast<std::size_t>(owner)] = true;
      }
    }
  }
  std::string legend = "preview, " + std::to_string(kPreviewColumns) + " x " +
                       std::to_string(kPreviewRows) + " characters";
  std::size_t index = 0;
  // index counts objects in the order of this walk; it must be the numbering the ids picture uses,
  // or marks and "not seen" would go to the wrong ids.
  for (const auto& [id, object] : scene.objects()) {
    // Tested before seen[index] is read, which has at most ten entries. Ten objects end the loop
    // normally; an eleventh adds the closing note instead of an entry.
    if (index == kLegendObjects) {
      legend += ", ... (" + std::to_string(scene.object_count()) +
                " objects; the marks repeat)";
      break;
    }
    legend += std::string(index == 0 ? ": '" : ", '") + preview_mark(index) +
              "' id " + std::to_string(id) + (seen[index] ? "" : " not seen");
    ++index;
  }
  const std::string edge =
      "+" + std::string(static_cast<std::size_t>(kPreviewColumns), '-') + "+";
  std::vector<std::string> lines{legend, edge};
  for (const std::string& row : preview_rows(ids)) lines.push_back("|" + row + "|");
  lines.push_back(edge);
  return lines;
}
