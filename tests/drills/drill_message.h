// drill_message.h: the messages that the drills' writers send, and the
// ledger with which a reader judges what it receives.
//
// A writer slot (0 ... 255) is one writer at a time; each process started in
// a slot is a new incarnation, which numbers its messages from 0. Message
// (slot, incarnation, sequence) has a length of 1 ... 1992 bytes drawn from
// those three numbers and the bytes
//    0      slot                 8  incarnation
//    1      incarnation & 0xFF  12  sequence
//    2      sequence & 0xFFFF   16  checksum of bytes 20 ... end
//    4      length              20  bytes drawn from the three numbers
// cut to its length: a message shorter than 20 bytes is the beginning of
// that image, which the reader compares with the message it expects next.
//
// The ledger keeps, per slot, the incarnation being read and the next
// sequence it expects, and per incarnation how many messages their writer
// was told were sent (acknowledged). Every message is judged: the expected
// one; the first of a later incarnation (the earlier ones ended: what they
// had acknowledged must all have come); or, when it is neither, a duplicate
// (an earlier sequence of the same incarnation), a loss (a later one: the
// messages in between were acknowledged, since a writer moves on only after
// a send returned 0), out of order (an earlier incarnation), or torn.
//
// Threads: a Ledger is shared by the reader thread and the thread that
// starts and kills the writers; its operations lock.

#ifndef QVX_TESTS_DRILLS_DRILL_MESSAGE_H_
#define QVX_TESTS_DRILLS_DRILL_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace drill {

inline constexpr std::uint32_t kLongestMessage = 1992;
inline constexpr std::size_t kStampBytes = 20;

std::uint32_t message_length(std::uint32_t slot, std::uint32_t incarnation,
                             std::uint32_t sequence);
// The message's bytes (message_length of them).
std::vector<unsigned char> make_message(std::uint32_t slot,
                                        std::uint32_t incarnation,
                                        std::uint32_t sequence);

struct Tally {
  std::uint64_t delivered = 0;
  std::uint64_t lost = 0;          // acknowledged and never delivered
  std::uint64_t duplicated = 0;    // delivered again from one incarnation
  std::uint64_t out_of_order = 0;  // an earlier incarnation after a later
  std::uint64_t torn = 0;          // not a whole message of any writer
  std::vector<std::string> first_faults;  // what the first few were

  bool clean() const {
    return lost == 0 && duplicated == 0 && out_of_order == 0 && torn == 0;
  }
};

class Ledger {
 public:
  explicit Ledger(std::uint32_t slots);

  // The thread that starts writers: incarnation `incarnation` of the slot
  // is about to start (call before starting it).
  void started(std::uint32_t slot, std::uint32_t incarnation);
  // It has ended, having been told of `acknowledged` sends that returned 0.
  void ended(std::uint32_t slot, std::uint32_t incarnation,
             std::uint32_t acknowledged);

  // The reader: judges one received message.
  void receive(const unsigned char* bytes, std::uint32_t length);

  // Whether every acknowledged message of the ended incarnations has come.
  bool all_acknowledged_delivered() const;
  // Counts, as losses, what the ended incarnations acknowledged and did not
  // deliver; call once every writer has ended and the queue is drained.
  void finish();

  Tally tally() const;

 private:
  struct Slot {
    std::uint32_t reading = 0;        // the incarnation being read
    std::uint32_t next = 0;           // its next expected sequence
    std::uint32_t latest = 0;         // the newest incarnation started
    std::map<std::uint32_t, std::uint32_t> acknowledged;  // of ended ones
  };

  void fault(const std::string& what);
  // Counts the losses of incarnations reading ... before (exclusive), whose
  // delivered counts are `next` for the first and 0 for the others.
  void close_incarnations(Slot& s, std::uint32_t slot, std::uint32_t before);

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  Tally tally_;
};

}  // namespace drill

#endif  // QVX_TESTS_DRILLS_DRILL_MESSAGE_H_
