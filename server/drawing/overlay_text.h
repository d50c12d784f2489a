// overlay_text.h: the words drawn over the scene: the colour bars' titles
// and numbers. The text itself is drawn in the server's font (text_font.h,
// gl_text.h).
//
// Threads: plain functions of their arguments.

#ifndef QVX_SERVER_DRAWING_OVERLAY_TEXT_H_
#define QVX_SERVER_DRAWING_OVERLAY_TEXT_H_

#include <cstdint>
#include <string>
#include <vector>

// A value as a bar's label: three significant digits ("10", "-0.0838",
// "1.23e+06").
std::string bar_label(float value);

// A bar's title, one line each: the object's id and what the bar shows
// ("id 3", "value_1").
std::vector<std::string> bar_title(std::int32_t id);

#endif  // QVX_SERVER_DRAWING_OVERLAY_TEXT_H_
