// log_preview.cpp: the ids picture at the preview's size, made into lines.

#include "server/drawing/log_preview.h"

#include "server/drawing/preview.h"
#include "server/server_log.h"

void LogPreview::present(const Frame& frame, const View& view,
                         Renderer* renderer) {
  std::string error;
  const Image ids = renderer->id_picture(view, kPreviewPictureWidth,
                                         kPreviewPictureHeight, &error);
  if (ids.width() == 0) {
    server_log("cannot draw the preview: " + error);
    return;
  }
  server_log_lines(preview_lines(*frame.scene, ids));
}
