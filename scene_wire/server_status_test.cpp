// server_status_test.cpp: the status and picture sections over plain
// memory: generations, the readers' refusals of bytes that do not fit, the
// client slots, and copies that never mix two publications while a writer
// thread publishes all the time.

#include "scene_wire/server_status.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Memory shaped as a mapping: words, zero at first.
struct Region {
  // Rounds up to whole words, because the functions under test access the memory 32 bits at a
  // time; `bytes` keeps the size asked for, which is what readers are told is mapped. Zeroed words
  // matter too: a sequence of 0 is even and reads as never written.
  explicit Region(std::size_t size) : words((size + 3) / 4, 0u), bytes(size) {}
  void* data() { return words.data(); }
  std::vector<std::uint32_t> words;
  std::size_t bytes;
};

TEST(ServerStatus, EachStartTakesTheNextGenerationAndClearsTheRest) {
  Region region(sizeof(ServerStatus));
  EXPECT_EQ(start_status(region.data(), 41), 1u);
  ServerStatus values{};
  // publish_status stores every word from the generation on, so a 0 here would overwrite the 1
  // that the first start left, and the second start below would return 1 instead of 2.
  values.generation = 1;  // the publisher's copy carries its generation
  values.renders_received = 7;
  values.objects = 3;
  publish_status(region.data(), values);
  EXPECT_EQ(start_status(region.data(), 42), 2u);
  ServerStatus read{};
  ASSERT_EQ(read_status(region.data(), region.bytes, &read), StatusRead::kOk);
  EXPECT_EQ(read.generation, 2u);
  EXPECT_EQ(read.server_process, 42u);
  EXPECT_EQ(read.renders_received, 0u);
  EXPECT_EQ(read.objects, 0u);
  // The sequence goes 0, 2, 4, 6 over the start, the publication and the second start; the reader
  // hands back the even value it accepted.
  EXPECT_EQ(read.sequence % 2, 0u);
}

TEST(ServerStatus, AStartOverBytesOfAnotherKindBeginsAtOne) {
  Region region(sizeof(ServerStatus));
  // The fill also makes the sequence word odd, 0xA5A5A5A5. The start keeps that value while it
  // writes and ends on 0xA5A5A5A6, so the section is readable afterwards.
  std::memset(region.data(), 0xA5, region.bytes);
  EXPECT_EQ(start_status(region.data(), 1), 1u);
  // A status of another version is not taken for ours either.
  Region other(sizeof(ServerStatus));
  start_status(other.data(), 1);
  // Word 1 is the version. The generation word still holds 1, so a start that believed it would
  // return 2.
  other.words[1] = kStatusVersion + 1;
  EXPECT_EQ(start_status(other.data(), 1), 1u);
  // A writer that died in the middle (odd sequence) is taken over.
  Region torn(sizeof(ServerStatus));
  start_status(torn.data(), 1);
  // Word 3 is the sequence, 2 after one start and 3 once spoiled. The next start writes under 3
  // and closes with 4. Magic and version are intact, so the generation left there still counts.
  torn.words[3] |= 1u;
  EXPECT_EQ(start_status(torn.data(), 1), 2u);
  ServerStatus read{};
  EXPECT_EQ(read_status(torn.data(), torn.bytes, &read), StatusRead::kOk);
}

TEST(ServerStatus, ReadersRefuseWhatIsNotAWholeStatusOfTheirVersion) {
  struct Case {
    const char* what;
    std::size_t mapped;  // bytes the reader is told it may read
    int word;            // word to spoil, or -1
    std::uint32_t value;
    StatusRead expected;
  };
  const Case cases[] = {
      {"whole", sizeof(ServerStatus), -1, 0, StatusRead::kOk},
      {"mapping one byte short", sizeof(ServerStatus) - 1, -1, 0, StatusRead::kUnknown},
      {"nothing mapped", 0, -1, 0, StatusRead::kUnknown},
      {"another magic", sizeof(ServerStatus), 0, 0x12345678u, StatusRead::kUnknown},
      {"another version", sizeof(ServerStatus), 1, 2, StatusRead::kUnknown},
      {"a size below the layout", sizeof(ServerStatus), 2, 16, StatusRead::kUnknown},
      {"a larger size (appended fields)", sizeof(ServerStatus), 2, 4096, StatusRead::kOk},
      {"a write that never ends", sizeof(ServerStatus), 3, 7, StatusRead::kBusy},
  };
  // Words are spoiled directly, without a seqlock write, so the sequence stays at 2 and the copy
  // itself succeeds; the checks on the copied magic, version and size then decide. The exception
  // is word 3: an odd 7 fails all 16 tries, which gives kBusy.
  for (const Case& c : cases) {
    Region region(sizeof(ServerStatus) + 64);
    start_status(region.data(), 5);
    if (c.word >= 0) region.words[static_cast<std::size_t>(c.word)] = c.value;
    ServerStatus read{};
    EXPECT_EQ(read_status(region.data(), c.mapped, &read, 16), c.expected) << c.what;
  }
  ServerStatus read{};
  // The length given is ample, so only the null check can refuse here.
  EXPECT_EQ(read_status(nullptr, 4096, &read), StatusRead::kUnknown);
}

TEST(ServerStatus, ClientSlotsFollowEachClientAndEvictTheOneUsedLongestAgo) {
  ServerStatus status{};
  file_ticket(&status, 0, 1, 1);  // no client: not filed
  EXPECT_EQ(status.tickets_received, 0u);
  file_ticket(&status, 100, 1, 5);
  file_ticket(&status, 200, 1, 6);
  file_ticket(&status, 100, 2, 9);
  EXPECT_EQ(find_ticket(status, 100, 2, 0).render, 9u);
  EXPECT_EQ(find_ticket(status, 100, 1, 0).render, 9u);  // a later ticket: drawn no earlier
  EXPECT_EQ(find_ticket(status, 200, 1, 0).render, 6u);
  // The slot of client 200 holds ticket 1, below the 2 asked for, so it does not match and the
  // render stays 0.
  EXPECT_EQ(find_ticket(status, 200, 2, 0).render, 0u);  // not received yet
  EXPECT_FALSE(find_ticket(status, 200, 2, 0).lost);
  EXPECT_EQ(find_ticket(status, 300, 1, 0).render, 0u);

  // 62 more clients fill every slot; client 200 is then the one used
  // longest ago, and the next newcomer takes its slot.
  for (std::uint64_t c = 1; c <= 62; ++c) file_ticket(&status, 1000 + c, 1, 10 + c);
  // Clients 100 and 200 and the 62 newcomers make 64, exactly kClientSlots; an eviction is counted
  // only when no slot is empty.
  EXPECT_EQ(status.evictions, 0u);
  file_ticket(&status, 100, 3, 80);  // 100 is used again: 200 stays the oldest
  // Client 200 was filed as ticket 2 of the whole count, client 100 now as 66 and the newcomers as
  // 4 to 65, so 200 has the smallest used_at.
  file_ticket(&status, 5000, 1, 81);
  EXPECT_EQ(status.evictions, 1u);
  EXPECT_EQ(find_ticket(status, 5000, 1, 0).render, 81u);
  EXPECT_EQ(find_ticket(status, 100, 3, 0).render, 80u);
  const TicketFound gone = find_ticket(status, 200, 2, 0);
  EXPECT_EQ(gone.render, 0u);
  EXPECT_TRUE(gone.lost);  // evicted since the client looked: it is told so
  // With 1 as the count read beforehand, nothing was evicted since, so the missing slot is not
  // reported as lost.
  EXPECT_FALSE(find_ticket(status, 200, 2, 1).lost);
}

TEST(ServerStatus, ACopyNeverMixesTwoPublications) {
  Region region(sizeof(ServerStatus));
  // Must precede the writer thread: publish_status leaves magic, version and size alone, and
  // without them every read would be kUnknown.
  start_status(region.data(), 1);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    ServerStatus values{};
    // Relaxed is enough for the flag, since it guards no other data and join() does the
    // synchronising.
    for (std::uint64_t k = 1; !stop.load(std::memory_order_relaxed); ++k) {
      values.renders_received = k;
      values.render_drawn = k;
      values.points = k;
      values.objects = static_cast<std::uint32_t>(k);
      // One number goes into fields from the front to the last slot, so a copy that straddles two
      // publications shows two different values.
      for (ClientSlot& slot : values.clients) slot.render = k;
      publish_status(region.data(), values);
      if (k % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::uint64_t copies = 0;
  std::uint64_t last = 0;
  bool mixed = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < until && !mixed) {
    ServerStatus read{};
    if (read_status(region.data(), region.bytes, &read, 8) != StatusRead::kOk) continue;
    ++copies;
    const std::uint64_t k = read.renders_received;
    // The words are copied in index order, so the first and last slots catch a change late in the
    // copy. Before the first publication all values are 0, which also counts as consistent. A
    // single reader must not see k go backwards either.
    mixed = read.render_drawn != k || read.points != k ||
            read.objects != static_cast<std::uint32_t>(k) || read.clients[0].render != k ||
            read.clients[kClientSlots - 1].render != k || k < last;
    last = k;
  }
  // The thread uses locals of this test and must be joined before they go; destroying a joinable
  // std::thread would end the process.
  stop = true;
  writer.join();
  EXPECT_FALSE(mixed) << "a copy held values of two publications";
  // Without a successful copy the check for mixing would pass having compared nothing.
  EXPECT_GT(copies, 0u);
  EXPECT_GT(last, 1u);
}

TEST(PictureSection, ReadersRefuseSizesThatDoNotFitTheMapping) {
  const std::uint32_t w = 8, h = 4;
  // 8 * 4 * 3 is 96 pixel bytes, plus the 64 of the header: 160.
  const std::size_t bytes = picture_section_bytes(w, h);
  std::vector<std::uint8_t> rgb(w * h * 3, 0x7F);
  struct Case {
    const char* what;
    std::size_t mapped;
    int word;  // header word to spoil after the write, or -1
    std::uint32_t value;
    PictureRead expected;
  };
  const Case cases[] = {
      {"whole", bytes, -1, 0, PictureRead::kOk},
      {"mapping one byte short", bytes - 1, -1, 0, PictureRead::kUnknown},
      {"header only", kPictureHeaderBytes, -1, 0, PictureRead::kUnknown},
      {"less than a header", kPictureHeaderBytes - 1, -1, 0, PictureRead::kUnknown},
      {"another magic", bytes, 0, 1, PictureRead::kUnknown},
      {"width 0", bytes, 3, 0, PictureRead::kUnknown},
      {"a width past the largest", bytes, 3, kLargestPictureSide + 1, PictureRead::kUnknown},
      {"pixel bytes that disagree", bytes, 5, w * h * 3 - 1, PictureRead::kUnknown},
      {"pixel bytes past the mapping", bytes, 5, 0xFFFFFFF0u, PictureRead::kUnknown},
      {"a height that wraps the product", bytes, 4, 0x55555556u, PictureRead::kUnknown},
      {"a write that never ends", bytes, 2, 9, PictureRead::kBusy},
  };
  for (const Case& c : cases) {
    // The memory is longer than the mapping the functions are told of, so refusals come from
    // `mapped` and the header words, not from where the memory ends.
    Region region(bytes + 16);
    ASSERT_TRUE(publish_picture(region.data(), bytes, w, h, 12, rgb.data()));
    if (c.word >= 0) region.words[static_cast<std::size_t>(c.word)] = c.value;
    PictureCopy copy;
    EXPECT_EQ(read_picture(region.data(), c.mapped, &copy, 4), c.expected) << c.what;
    if (c.expected == PictureRead::kOk) {
      EXPECT_EQ(copy.width, w);
      EXPECT_EQ(copy.height, h);
      EXPECT_EQ(copy.render, 12u);
      EXPECT_EQ(copy.rgb, rgb);
    }
  }
  // The zero magic fails the header check as well, but read_picture looks at the sequence of 0
  // first and so answers kEmpty, not kUnknown.
  Region empty(bytes);
  PictureCopy copy;
  EXPECT_EQ(read_picture(empty.data(), bytes, &copy), PictureRead::kEmpty);
  // The writer refuses what does not fit, too.
  EXPECT_FALSE(publish_picture(empty.data(), bytes - 1, w, h, 1, rgb.data()));
  // A picture of width 0 would need only the 64 header bytes and fit, so the refusal comes from
  // the check on the sides.
  EXPECT_FALSE(publish_picture(empty.data(), bytes, 0, h, 1, rgb.data()));
}

TEST(PictureSection, ACopyNeverMixesTwoPictures) {
  const std::uint32_t w = 64, h = 48;
  const std::size_t bytes = picture_section_bytes(w, h);
  Region region(bytes);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<std::uint8_t> rgb(w * h * 3);
    for (std::uint64_t k = 1; !stop.load(std::memory_order_relaxed); ++k) {
      // Each picture is one byte value throughout, the low byte of its render number, so the
      // header alone tells what every pixel must be.
      std::memset(rgb.data(), static_cast<int>(k & 0xFF), rgb.size());
      publish_picture(region.data(), bytes, w, h, k, rgb.data());
      // Every other picture follows at once; after the rest a reader (slow
      // under a sanitizer) gets a gap to copy one whole.
      if (k % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  bool mixed = false;
  std::uint64_t copies = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < until && !mixed) {
    PictureCopy copy;
    if (read_picture(region.data(), bytes, &copy, 8) != PictureRead::kOk) continue;
    ++copies;
    // Taken from the copied header, so this also catches a header of one picture over the pixels
    // of another.
    const std::uint8_t k = static_cast<std::uint8_t>(copy.render & 0xFF);
    for (std::uint8_t b : copy.rgb) mixed = mixed || b != k;
  }
  stop = true;
  writer.join();
  EXPECT_FALSE(mixed) << "a picture held pixels of two writes";
  EXPECT_GT(copies, 0u);
}

TEST(ServerStatus, SectionNamesFollowTheQueuesFullName) {
  // The queue's own full name already starts with XQueue_, which is why the prefix appears twice.
  EXPECT_EQ(status_section_name("QVX Connection"), "XQueue_Status_XQueue_QVX Connection");
  EXPECT_EQ(picture_section_name("QVX Connection", 12), "XQueue_Picture_12_XQueue_QVX Connection");
}

}  // namespace
