// Runs every committed input of the fuzz targets through them, in every
// build: the seed corpora (seeds/, written by fuzz_seeds) and the
// regressions (regressions/: each an input that once broke a promise or
// crashed, kept so that it never comes back). A broken promise aborts with
// the input's name printed just before.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fuzz/fuzz_targets.h"

namespace {

namespace fs = std::filesystem;

// Runs each file of the target's two folders; returns how many ran.
int run_inputs(const std::string& target,
               int (*run)(const std::uint8_t*, std::size_t)) {
  int ran = 0;
  for (const char* kind : {"seeds", "regressions"}) {
    const fs::path folder = fs::path(QVX_FUZZ_INPUTS_DIR) / kind / target;
    if (!fs::is_directory(folder)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file() || entry.path().extension() == ".md") {
        continue;
      }
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> bytes(
          (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::printf("%s input %s/%s (%zu bytes)\n", target.c_str(), kind,
                  entry.path().filename().string().c_str(), bytes.size());
      std::fflush(stdout);
      EXPECT_EQ(run(bytes.data(), bytes.size()), 0);
      ++ran;
    }
  }
  return ran;
}

TEST(FuzzInputs, RegionSeedsAndRegressions) {
  EXPECT_GE(run_inputs("region", &fuzz_region), 6);
}

TEST(FuzzInputs, StatusSeedsAndRegressions) {
  EXPECT_GE(run_inputs("status", &fuzz_status), 4);
}

TEST(FuzzInputs, SceneSeedsAndRegressions) {
  EXPECT_GE(run_inputs("scene", &fuzz_scene), 10);
}

}  // namespace
