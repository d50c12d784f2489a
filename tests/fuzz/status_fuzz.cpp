// status_fuzz.cpp: libFuzzer's entry point for the status target.

#include "tests/fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  return fuzz_status(data, size);
}
