// drill_message.cpp: the drills' message images and the reader's ledger.

#include "tests/drills/drill_message.h"

#include <algorithm>
#include <cstring>

namespace drill {
namespace {

constexpr std::size_t kFaultsKept = 10;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t key(std::uint32_t slot, std::uint32_t incarnation,
                  std::uint32_t sequence) {
  return mix((std::uint64_t{slot} << 56) ^ (std::uint64_t{incarnation} << 32) ^
             sequence);
}

std::uint32_t checksum(const unsigned char* bytes, std::size_t length) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < length; ++i) {
    h = (h ^ bytes[i]) * 16777619u;
  }
  return h;
}

void put32(unsigned char* at, std::uint32_t value) {
  std::memcpy(at, &value, 4);  // both builds are little-endian
}
std::uint32_t get32(const unsigned char* at) {
  std::uint32_t value = 0;
  std::memcpy(&value, at, 4);
  return value;
}

}  // namespace

std::uint32_t message_length(std::uint32_t slot, std::uint32_t incarnation,
                             std::uint32_t sequence) {
  const std::uint64_t k = key(slot, incarnation, sequence);
  // One message in eight is short (1 ... 40 bytes), so that the one-block
  // and the stamp-cut cases come often; the rest spread over every length.
  if ((k & 7) == 0) return 1 + static_cast<std::uint32_t>((k >> 8) % 40);
  return 1 + static_cast<std::uint32_t>((k >> 8) % kLongestMessage);
}

std::vector<unsigned char> make_message(std::uint32_t slot,
                                        std::uint32_t incarnation,
                                        std::uint32_t sequence) {
  const std::uint32_t length = message_length(slot, incarnation, sequence);
  std::vector<unsigned char> image(std::max<std::size_t>(length, kStampBytes));
  std::uint64_t state = key(slot, incarnation, sequence) | 1;
  for (std::size_t i = kStampBytes; i < image.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    image[i] = static_cast<unsigned char>(state >> 24);
  }
  image[0] = static_cast<unsigned char>(slot);
  image[1] = static_cast<unsigned char>(incarnation);
  image[2] = static_cast<unsigned char>(sequence);
  image[3] = static_cast<unsigned char>(sequence >> 8);
  put32(&image[4], length);
  put32(&image[8], incarnation);
  put32(&image[12], sequence);
  put32(&image[16], checksum(image.data() + kStampBytes,
                             image.size() - kStampBytes));
  image.resize(length);
  return image;
}

Ledger::Ledger(std::uint32_t slots) : slots_(slots) {}

void Ledger::started(std::uint32_t slot, std::uint32_t incarnation) {
  std::lock_guard<std::mutex> lock(mutex_);
  slots_.at(slot).latest = incarnation;
}

void Ledger::ended(std::uint32_t slot, std::uint32_t incarnation,
                   std::uint32_t acknowledged) {
  std::lock_guard<std::mutex> lock(mutex_);
  slots_.at(slot).acknowledged[incarnation] = acknowledged;
}

void Ledger::fault(const std::string& what) {
  if (tally_.first_faults.size() < kFaultsKept) {
    tally_.first_faults.push_back(what);
  }
}

void Ledger::close_incarnations(Slot& s, std::uint32_t slot,
                                std::uint32_t before) {
  for (std::uint32_t inc = s.reading; inc < before; ++inc) {
    const std::uint32_t delivered = inc == s.reading ? s.next : 0;
    const auto found = s.acknowledged.find(inc);
    const std::uint32_t acknowledged =
        found == s.acknowledged.end() ? 0 : found->second;
    if (acknowledged > delivered) {
      tally_.lost += acknowledged - delivered;
      fault("writer " + std::to_string(slot) + "/" + std::to_string(inc) +
            ": " + std::to_string(acknowledged) + " acknowledged, " +
            std::to_string(delivered) + " delivered");
    }
  }
}

void Ledger::receive(const unsigned char* bytes, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (length == 0 || bytes[0] >= slots_.size()) {
    ++tally_.torn;
    fault("a message of " + std::to_string(length) +
          " bytes from no writer");
    return;
  }
  const std::uint32_t slot = bytes[0];
  Slot& s = slots_[slot];
  auto is = [&](std::uint32_t inc, std::uint32_t seq) {
    const std::vector<unsigned char> expected = make_message(slot, inc, seq);
    return expected.size() == length &&
           std::memcmp(expected.data(), bytes, length) == 0;
  };
  if (is(s.reading, s.next)) {
    ++s.next;
    ++tally_.delivered;
    return;
  }
  for (std::uint32_t inc = s.reading + 1; inc <= s.latest; ++inc) {
    if (is(inc, 0)) {
      close_incarnations(s, slot, inc);
      s.reading = inc;
      s.next = 1;
      ++tally_.delivered;
      return;
    }
  }
  // Not what was due: a whole message of this writer, or torn.
  const std::string who = "writer " + std::to_string(slot) + "/";
  if (length >= kStampBytes) {
    const std::uint32_t inc = get32(bytes + 8);
    const std::uint32_t seq = get32(bytes + 12);
    if (get32(bytes + 4) == length && is(inc, seq)) {
      ++tally_.delivered;
      const std::string what = who + std::to_string(inc) + " message " +
                               std::to_string(seq) + " while " +
                               std::to_string(s.reading) + " message " +
                               std::to_string(s.next) + " was due";
      if (inc == s.reading && seq < s.next) {
        ++tally_.duplicated;
        fault("duplicate: " + what);
      } else if (inc == s.reading) {
        tally_.lost += seq - s.next;
        fault("gap: " + what);
        s.next = seq + 1;
      } else if (inc < s.reading) {
        ++tally_.out_of_order;
        fault("out of order: " + what);
      } else {
        close_incarnations(s, slot, inc);
        tally_.lost += seq;
        fault("gap: " + what);
        s.reading = inc;
        s.next = seq + 1;
      }
      return;
    }
  }
  ++tally_.torn;
  fault("torn: " + std::to_string(length) + " bytes naming " + who +
        std::to_string(s.reading) + " while message " +
        std::to_string(s.next) + " was due");
}

bool Ledger::all_acknowledged_delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Slot& s : slots_) {
    for (const auto& [inc, acknowledged] : s.acknowledged) {
      if (inc < s.reading) continue;
      const std::uint32_t delivered = inc == s.reading ? s.next : 0;
      if (acknowledged > delivered) return false;
    }
  }
  return true;
}

void Ledger::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
    Slot& s = slots_[slot];
    close_incarnations(s, slot, s.latest + 1);
    s.reading = s.latest + 1;
    s.next = 0;
  }
}

Tally Ledger::tally() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tally_;
}

}  // namespace drill
