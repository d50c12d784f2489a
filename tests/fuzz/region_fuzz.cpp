// region_fuzz.cpp: libFuzzer's entry point for the region target.

#include "tests/fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  return fuzz_region(data, size);
}
