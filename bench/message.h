// message.h: the benchmark's message, and how a receiver checks it.
//
// Bytes 0-15 are a header: length, writer, the writer's own sequence number
// (0, 1, 2 ...) and a checksum of those three. The rest is a pattern of
// 64-bit words that depends on writer and sequence, so a stale, torn or
// misplaced message does not pass. In the full check the writer fills every
// message it sends and the receiver checks every byte of every message it
// receives; in the header check both touch only the 16 header bytes, so that
// the cost of the check does not hide the transports' own differences (the
// copies of a transport still move every byte). Both costs are the same for
// every transport.

#ifndef QVX_BENCH_MESSAGE_H_
#define QVX_BENCH_MESSAGE_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

inline constexpr std::uint32_t kHeaderBytes = 16;
inline constexpr std::uint32_t kMinMessage = kHeaderBytes;

// How much of each message the writer stamps and the receiver checks.
enum class Check { kFull, kHeader };

namespace message_detail {
inline constexpr std::uint64_t kStep = 0x9E3779B97F4A7C15ull;

inline std::uint64_t seed(std::uint32_t writer, std::uint32_t sequence) {
  return ((std::uint64_t{writer} << 32) | sequence) * kStep ^
         0xD1B54A32D192ED03ull;
}
inline std::uint32_t header_check(std::uint32_t length, std::uint32_t writer,
                                  std::uint32_t sequence) {
  return (length * 0x85EBCA6Bu) ^ (writer * 0xC2B2AE35u) ^
         (sequence * 0x27D4EB2Fu) ^ 0x165667B1u;
}
}  // namespace message_detail

// Writes message `sequence` of `writer`, `length` bytes (at least 16): the
// header, and with the full check the pattern after it.
inline void fill_message(unsigned char* out, std::uint32_t length,
                         std::uint32_t writer, std::uint32_t sequence,
                         Check check = Check::kFull) {
  const std::uint32_t header[4] = {
      length, writer, sequence,
      message_detail::header_check(length, writer, sequence)};
  std::memcpy(out, header, sizeof(header));
  if (check == Check::kHeader) return;
  std::uint64_t word = message_detail::seed(writer, sequence);
  std::uint32_t at = kHeaderBytes;
  for (; at + 8 <= length; at += 8) {
    std::memcpy(out + at, &word, 8);
    word += message_detail::kStep;
  }
  if (at < length) std::memcpy(out + at, &word, length - at);
}

// Checks one received message of `length` bytes: it must be `expected_length`
// long, come from a writer below writers.size(), carry that writer's next
// sequence number (which then advances) and, with the full check, the
// pattern. On failure *why says what was wrong.
inline bool check_message(const unsigned char* data, std::uint32_t length,
                          std::uint32_t expected_length,
                          std::vector<std::uint32_t>* next_sequence,
                          std::string* why, Check check = Check::kFull) {
  if (length != expected_length || length < kHeaderBytes) {
    *why = "length " + std::to_string(length) + ", expected " +
           std::to_string(expected_length);
    return false;
  }
  std::uint32_t header[4];
  std::memcpy(header, data, sizeof(header));
  if (header[0] != length ||
      header[3] != message_detail::header_check(header[0], header[1],
                                                header[2])) {
    *why = "damaged header";
    return false;
  }
  const std::uint32_t writer = header[1];
  const std::uint32_t sequence = header[2];
  if (writer >= next_sequence->size()) {
    *why = "unknown writer " + std::to_string(writer);
    return false;
  }
  if (sequence != (*next_sequence)[writer]) {
    *why = "writer " + std::to_string(writer) + ": sequence " +
           std::to_string(sequence) + ", expected " +
           std::to_string((*next_sequence)[writer]);
    return false;
  }
  if (check == Check::kHeader) {
    ++(*next_sequence)[writer];
    return true;
  }
  std::uint64_t word = message_detail::seed(writer, sequence);
  std::uint32_t at = kHeaderBytes;
  std::uint64_t differ = 0;
  for (; at + 8 <= length; at += 8) {
    std::uint64_t got;
    std::memcpy(&got, data + at, 8);
    differ |= got ^ word;
    word += message_detail::kStep;
  }
  if (at < length && std::memcmp(data + at, &word, length - at) != 0) {
    differ = 1;
  }
  if (differ != 0) {
    *why = "writer " + std::to_string(writer) + " sequence " +
           std::to_string(sequence) + ": content differs";
    return false;
  }
  ++(*next_sequence)[writer];
  return true;
}

}  // namespace bench

#endif  // QVX_BENCH_MESSAGE_H_
