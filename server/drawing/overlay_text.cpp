// overlay_text.cpp: the bars' words.

#include "server/drawing/overlay_text.h"

#include <cstdio>

std::string bar_label(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", static_cast<double>(value));
  return text;
}

std::vector<std::string> bar_title(std::int32_t id) {
  // The bar is the colour map of value_1, the scalar reading (option_b 1).
  return {"id " + std::to_string(id), "value_1"};
}
