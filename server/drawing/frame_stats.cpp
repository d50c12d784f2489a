// frame_stats.cpp: the frame's figures as text.

#include "server/drawing/frame_stats.h"

#include <cmath>
#include <cstdio>

const char* form_name(FrameForm form) {
  return form == FrameForm::kLight ? "light" : "full";
}

std::string frame_line(const FrameStats& stats) {
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f", stats.milliseconds);
  return "frame " + std::to_string(stats.frame) + ": " + ms + " ms, " +
         std::to_string(stats.points) + " points, " + form_name(stats.form);
}

std::string frame_title(const FrameStats& stats) {
  return std::to_string(std::lround(stats.milliseconds)) + " ms " +
         form_name(stats.form);
}
