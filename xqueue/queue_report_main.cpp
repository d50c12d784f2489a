// queue_report_main.cpp: xqueue-inspect, a look at a live queue from outside.
//
//   xqueue-inspect [--watch] NAME
//
// Maps the queue's region read-only and prints its geometry, the attach
// counts, the counters, both lists, the pending messages and whether the
// invariants hold (region_check.h). Exit status: 0 sound, 1 damaged, 2 no
// such queue (or a usage error). With --watch it looks again every second
// until interrupted, and says so while the queue is gone.
//
// It takes no lock and opens no kernel object: an inspector that took the
// write mutex could be handed it abandoned, and, mapping read-only, could
// not repair what a dead writer left, while the next writer would then not
// be told to. It copies the region instead and checks the copy; a copy taken
// while a store or a release runs can show a moment between two steps, so a
// copy that shows damage is taken again a few times before damage is
// reported.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "shared_section/shared_section.h"
#include "xqueue/region_check.h"
#include "xqueue/xqueue.h"

namespace {

constexpr int kExitSound = 0;
constexpr int kExitDamaged = 1;
constexpr int kExitNoQueue = 2;

constexpr int kCopies = 10;           // looks before damage is believed
constexpr std::uint32_t kCopyPauseMs = 20;
constexpr std::size_t kMessagesShown = 20;

struct Look {
  bool found = false;
  std::string region_name;
  std::size_t mapped = 0;
  RegionCheck check;
};

Look look_at(const char* queue_name) {
  Look look;
  char full_name[XQueue::kNameCapacity];
  XQueue::make_full_name(queue_name, full_name);
  SharedSection section;
  if (!section.open(full_name, 0, true) || section.view() == nullptr) {
    return look;
  }
  look.found = true;
  look.region_name = section.name();
  look.mapped = section.mapped_length();
  std::vector<unsigned char> copy;
  for (int attempt = 0; attempt < kCopies; ++attempt) {
    if (attempt > 0) platform::sleep_ms(kCopyPauseMs);
    // The geometry as the header gives it now, bounded by the mapping; a
    // header that breaks it is reported by the check of the copy.
    std::size_t bytes = look.mapped;
    if (bytes >= sizeof(QueueHeader)) {
      const auto* h = static_cast<const QueueHeader*>(section.view());
      const QueueGeometry g{load(h->block_size), load(h->payload_size),
                            load(h->capacity), load(h->total_blocks)};
      if (g.is_valid_for(look.mapped)) {
        bytes = static_cast<std::size_t>(g.region_bytes());
      }
    }
    copy.resize(bytes);
    std::memcpy(copy.data(), section.view(), bytes);
    look.check = check_region(copy.data(), look.mapped);
    if (look.check.sound()) break;
  }
  return look;
}

void print_look(const char* queue_name, const Look& look) {
  const RegionCheck& c = look.check;
  const QueueHeader& h = c.header;
  std::printf("queue \"%s\": region \"%s\", %zu bytes mapped\n", queue_name,
              look.region_name.c_str(), look.mapped);
  std::printf("geometry: %u data blocks of %u bytes (%u of payload), %u "
              "blocks in all\n",
              h.capacity, h.block_size, h.payload_size, h.total_blocks);
  std::printf("attached: %u server, %u clients; creator thread %u\n",
              h.server_count, h.client_count, h.creator_thread);
  std::printf("counters: %u sent, %u read, longest %u bytes, next sequence "
              "%u\n",
              h.messages_sent, h.messages_read, h.longest_message,
              h.next_sequence);
  if (c.geometry_valid) {
    std::printf("free list: %u blocks reached, count %u, head %d, tail %d\n",
                c.free_blocks, h.free_count, h.free_head, h.free_tail);
    std::printf("message list: %u blocks reached, count %u, head %d, tail "
                "%d\n",
                c.message_blocks, h.message_block_count, h.message_head,
                h.message_tail);
    std::printf("on neither list: %u blocks%s\n", c.unlisted,
                c.unlisted == 0
                    ? ""
                    : " (a store or release under way, or a writer that "
                      "died in one: the next holder of the write mutex "
                      "repairs)");
    std::printf("pending: %zu messages\n", c.messages.size());
    for (std::size_t i = 0; i < c.messages.size() && i < kMessagesShown; ++i) {
      const PendingMessage& m = c.messages[i];
      std::printf("  sequence %u: %u bytes in %u blocks from block %d, sent "
                  "by thread %u\n",
                  m.sequence, m.length, m.blocks, m.first_block, m.sender);
    }
    if (c.messages.size() > kMessagesShown) {
      std::printf("  ... and %zu more\n", c.messages.size() - kMessagesShown);
    }
  }
  if (c.sound()) {
    std::printf("invariants: sound\n");
  } else {
    std::printf("invariants: DAMAGED\n");
    for (const std::string& p : c.problems) std::printf("  %s\n", p.c_str());
  }
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: xqueue-inspect [--watch] NAME\n");
  return kExitNoQueue;
}

}  // namespace

int main(int argc, char** argv) {
  bool watch = false;
  const char* name = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--watch") == 0) {
      watch = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || name != nullptr ||
               argv[i][0] == '\0') {
      return usage();
    } else {
      name = argv[i];
    }
  }
  if (name == nullptr) return usage();

  for (bool first = true;; first = false) {
    if (!first) {
      platform::sleep_ms(1000);
      std::printf("\n");
    }
    // Each look maps the region afresh and lets it go: a watching
    // inspector must not keep a queue alive after its last endpoint.
    const Look look = look_at(name);
    if (!look.found) {
      std::printf("no queue named \"%s\"\n", name);
      std::fflush(stdout);
      if (!watch) return kExitNoQueue;
      continue;
    }
    print_look(name, look);
    if (!watch) return look.check.sound() ? kExitSound : kExitDamaged;
  }
}
