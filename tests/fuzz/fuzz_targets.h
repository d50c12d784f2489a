// fuzz_targets.h: the fuzz targets as plain functions, shared by the
// libFuzzer entry points (region_fuzz.cpp, scene_fuzz.cpp), the program that
// writes the seed corpora (fuzz_seeds.cpp) and the test that runs every
// committed input through them in every build (fuzz_inputs_test.cpp).
//
// A target returns 0; a broken promise prints what broke and aborts, which
// libFuzzer reports as a crash and saves the input.
//
// Threads: one thread at a time (the region target keeps one queue per
// geometry for the life of the process).

#ifndef QVX_TESTS_FUZZ_FUZZ_TARGETS_H_
#define QVX_TESTS_FUZZ_FUZZ_TARGETS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

// The region target. Its input:
//   byte 0        capacity 64 + byte % 64
//   byte 1        block size 128 or 256 (byte % 2)
//   bytes 2 ... 17  sixteen operations (op = byte % 8, argument = byte / 8)
//   then the 72 header bytes, then 24 block-header bytes per data block in
//   index order; payloads are not taken from the input.
// What the input does not cover keeps the values of a freshly created
// queue. The target lays the image into a real queue's region, runs the
// operations (receives of every kind, sends, raw list operations), checks
// the region, repairs it as a holder of an abandoned write mutex would, and
// then holds the repair to its promise: every block on exactly one list,
// counts right, every kept message delivered whole, and a message of the
// whole capacity there and back.
inline constexpr std::size_t kRegionControlBytes = 18;
int fuzz_region(const std::uint8_t* data, std::size_t size);

// The region target's input for the region at `region` (its own geometry
// in its header, capacity 64 ... 127, block size 128 or 256) with the
// given operations.
std::vector<std::uint8_t> region_input(const void* region,
                                       const std::uint8_t (&ops)[16]);

// The scene target. Its input is a series of messages, each a 16-bit
// little-endian length and that many bytes (a length past the end takes
// what is left). Each is decoded, applied to one scene and reported (log
// and trace lines), as the serving loop does; then the scene's draw list,
// view and projected points are computed as presenting does.
int fuzz_scene(const std::uint8_t* data, std::size_t size);

// The scene target's input for the given messages.
std::vector<std::uint8_t> scene_input(
    const std::vector<std::vector<std::uint8_t>>& messages);

// The status target. Its input: byte 0 chooses the reader (bit 0 clear:
// the status section's, set: the picture section's), the rest are the
// section's bytes, all of them mapped. The readers must read nothing past
// them and hand out only what agrees with itself.
int fuzz_status(const std::uint8_t* data, std::size_t size);

// The status target's input for `bytes` of a section.
std::vector<std::uint8_t> status_input(bool picture, const void* region, std::size_t bytes);

#endif  // QVX_TESTS_FUZZ_FUZZ_TARGETS_H_
