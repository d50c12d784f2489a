// overlay_text_test.cpp: the colour bars' numbers and titles.

#include "server/drawing/overlay_text.h"

#include <gtest/gtest.h>

namespace {

// Compares bar_label() and bar_title() with exact strings, so a change in rounding, exponent form
// or line order fails here.
TEST(server_overlay_text, LabelsHaveThreeSignificantDigits) {
  struct Row {
    float value;
    const char* label;
  };
  const Row rows[] = {{10.0f, "10"},          {-6.0f, "-6"},
                      {0.0f, "0"},            {-0.0840725f, "-0.0841"},
                      {1234567.0f, "1.23e+06"}, {0.5f, "0.5"}};
  for (const Row& row : rows) EXPECT_EQ(bar_label(row.value), row.label);
}

TEST(server_overlay_text, TitlesNameTheObjectAndWhatTheBarShows) {
  EXPECT_EQ(bar_title(3), (std::vector<std::string>{"id 3", "value_1"}));
  // The lowest 32-bit id, written as a difference because 2147483648 does not fit a 32-bit int.
  EXPECT_EQ(bar_title(-2147483647 - 1),
            (std::vector<std::string>{"id -2147483648", "value_1"}));
}

}  // namespace
