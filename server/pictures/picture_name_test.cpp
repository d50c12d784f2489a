// picture_name_test.cpp: plain names, numbered patterns and what is refused.

#include "server/pictures/picture_name.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Checks the parser and the naming through tables of patterns. The first test parses each text and
// compares the name made for one render number; the second expects no value and looks for
// fragments of the error. Each row runs under a trace of its text, so a failure shows which
// pattern caused it.
TEST(server_picture_name, PatternsGiveEachRenderItsName) {
  struct Row {
    const char* text;
    bool numbered;
    std::uint64_t render;
    const char* name;
  };
  const std::vector<Row> rows = {
      {"scene.png", false, 7, "scene.png"},
      {"frames/%05d.png", true, 1, "frames/00001.png"},
      {"frames/%05d.png", true, 200, "frames/00200.png"},
      // A number wider than the width is written whole.
      {"frames/%05d.png", true, 1234567, "frames/1234567.png"},
      {"%d", true, 42, "42"},
      {"f%3d.png", true, 5, "f  5.png"},
      {"%020d", true, 18446744073709551615u, "18446744073709551615"},
      {"100%%/%d%%.png", true, 3, "100%/3%.png"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string error;
    const auto name = PictureName::parse(row.text, &error);
    // Stops the test here on a refusal, since the lines below dereference the name.
    ASSERT_TRUE(name.has_value()) << error;
    EXPECT_EQ(name->numbered(), row.numbered);
    EXPECT_EQ(name->for_render(row.render), row.name);
  }
}

TEST(server_picture_name, AnythingButOneIntegerConversionIsRefused) {
  struct Row {
    const char* text;
    const char* error_part;
  };
  // The quoted part ends at the character where parsing stopped, so "%ld" is reported as '%l'; a
  // second conversion is quoted through to the end of the text.
  const std::vector<Row> rows = {
      {"frames/%s.png", "has '%s', which is not an integer conversion"},
      {"%n", "has '%n'"},
      {"%ld", "has '%l'"},
      {"%x", "has '%x'"},
      {"%-5d", "has '%-'"},
      {"%+d", "has '%+'"},
      {"%.3d", "has '%.'"},
      {"%123d", "has '%123'"},
      {"%21d", "has '%21d'"},
      {"%0d", "has '%0d'"},
      {"frame%", "has '%'"},
      {"%d-%d.png", "has a second conversion at '%d.png'"},
      {"%d%s", "has a second conversion"},
      {"100%%.png", "has no integer conversion"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string error;
    EXPECT_FALSE(PictureName::parse(row.text, &error).has_value());
    EXPECT_NE(error.find(row.error_part), std::string::npos) << error;
    // The message must also quote the whole pattern, not only the part refused.
    EXPECT_NE(error.find(row.text), std::string::npos) << error;
  }
}

}  // namespace
