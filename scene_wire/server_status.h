// server_status.h: what the render server publishes per queue for its
// clients to read, and the render record that asks for it.
//
// Two named sections, made by the server with its queue (F is the queue's
// full name "XQueue_" + queue name; docs/server-status.md gives every byte):
//
//   status   "XQueue_Status_" + F   ServerStatus, 2176 bytes, from the start
//   picture  "XQueue_Picture_" + G + "_" + F   PictureHeader and pixels,
//                                   made at the first render that asks for
//                                   its picture (G: the generation, decimal)
//
// Both are written by the server only and read by any number of clients,
// which map them read-only. Each is a seqlock: its `sequence` word is odd
// while the server writes and advances by two with every publication, so a
// reader that finds the same even value before and after its copy has a
// copy of one publication, never a mix of two. A client that does not know
// these sections never opens them, and a client that finds none (an older
// server) reads nothing.
//
// A tagged render (TaggedRenderRecord) is the seed's "render" of 184 bytes
// with record_kind 9, a client id, a ticket and flags: an older server
// takes it for a plain render and ignores the rest; this one also files the
// ticket in the client's slot of the status, so that the client learns
// which render number its request became and can wait until that render
// is drawn.
//
// Readers trust nothing they map: every size, count and index is checked
// against the mapped length before it is used, and every retry loop is
// bounded by the caller's tries.
//
// Threads: the functions are pure over the memory they are given. The
// writing functions assume one writer at a time (the server serialises
// its threads' publications); readers may run anywhere, any number at once.

#ifndef QVX_SCENE_WIRE_SERVER_STATUS_H_
#define QVX_SCENE_WIRE_SERVER_STATUS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scene_wire/scene_records.h"

// ---------------------------------------------------------------------------
// The tagged render

inline constexpr std::int32_t kKindTaggedRender = 9;
// Flags of a tagged render.
inline constexpr std::uint32_t kRenderWantsPicture = 1u;  // fill the picture section

// The seed's "render" record (184 bytes, header only) seen as a tagged
// render: bytes not named here are zero.
struct TaggedRenderRecord {
  char command[kCommandBytes];   //   0: "render"
  std::uint8_t pad_16[8];        //  16
  std::uint64_t client;          //  24: the client's id, random, not 0
  std::uint64_t ticket;          //  32: rises by at least 1 per tagged render
  std::uint32_t flags;           //  40: kRenderWantsPicture
  std::uint8_t pad_44[116];      //  44
  std::int32_t record_kind;      // 160: kKindTaggedRender
  std::uint8_t pad_164[20];      // 164
};
static_assert(sizeof(TaggedRenderRecord) == kHeaderBytes);
static_assert(offsetof(TaggedRenderRecord, client) == 24);
static_assert(offsetof(TaggedRenderRecord, ticket) == 32);
static_assert(offsetof(TaggedRenderRecord, flags) == 40);
static_assert(offsetof(TaggedRenderRecord, record_kind) ==
              offsetof(RecordHeader, record_kind));

// ---------------------------------------------------------------------------
// The status section

inline constexpr std::uint32_t kStatusMagic = 0x53585651u;  // "QVXS"
inline constexpr std::uint32_t kStatusVersion = 1;
inline constexpr std::size_t kClientSlots = 64;

// flags
inline constexpr std::uint32_t kStatusDraws = 1u;          // a context draws renders
inline constexpr std::uint32_t kStatusCannotDraw = 2u;     // none could be made
inline constexpr std::uint32_t kStatusWritesPictures = 4u; // --image: each render written
inline constexpr std::uint32_t kStatusHasPicture = 8u;     // the picture section exists

// The last tagged render received from one client. A client without a
// slot gets an empty one, else the one used longest ago (an eviction).
struct ClientSlot {
  std::uint64_t client;   //  0: 0 for an empty slot
  std::uint64_t ticket;   //  8: the client's last ticket received
  std::uint64_t render;   // 16: the render number it became
  std::uint64_t used_at;  // 24: tickets_received when it was filed
};
static_assert(sizeof(ClientSlot) == 32);

struct ServerStatus {
  std::uint32_t magic;              //   0: kStatusMagic
  std::uint32_t version;            //   4: kStatusVersion
  std::uint32_t status_bytes;       //   8: sizeof(ServerStatus)
  std::uint32_t sequence;           //  12: seqlock word, odd while written
  std::uint32_t generation;         //  16: one more at each server start
  std::uint32_t server_process;     //  20: the server's process id
  std::uint32_t flags;              //  24: kStatus* bits
  std::uint32_t reserved_28;        //  28
  std::uint32_t picture_width;      //  32: of pictures and the picture section
  std::uint32_t picture_height;     //  36
  std::uint64_t renders_received;   //  40: render number of the last applied
  std::uint64_t render_drawn;       //  48: last render the drawing side is done with
  std::uint64_t render_written;     //  56: last render whose picture file was written
  std::uint64_t render_unwritten;   //  64: last render whose picture file failed
  std::uint64_t render_pictured;    //  72: render the picture section holds
  std::uint64_t drawn_at_ns;        //  80: steady clock at the last render_drawn
  std::uint32_t objects;            //  88: objects in the scene
  std::uint32_t reserved_92;        //  92
  std::uint64_t points;             //  96: points in the scene
  std::uint64_t tickets_received;   // 104: tagged renders received
  std::uint64_t evictions;          // 112: slots taken from another client
  std::uint64_t pictured_at_ns;     // 120: steady clock when that picture was read back
  ClientSlot clients[kClientSlots]; // 128
};
static_assert(sizeof(ServerStatus) == 2176);
static_assert(offsetof(ServerStatus, sequence) == 12);
static_assert(offsetof(ServerStatus, generation) == 16);
static_assert(offsetof(ServerStatus, flags) == 24);
static_assert(offsetof(ServerStatus, picture_width) == 32);
static_assert(offsetof(ServerStatus, renders_received) == 40);
static_assert(offsetof(ServerStatus, render_drawn) == 48);
static_assert(offsetof(ServerStatus, render_written) == 56);
static_assert(offsetof(ServerStatus, render_unwritten) == 64);
static_assert(offsetof(ServerStatus, render_pictured) == 72);
static_assert(offsetof(ServerStatus, drawn_at_ns) == 80);
static_assert(offsetof(ServerStatus, objects) == 88);
static_assert(offsetof(ServerStatus, points) == 96);
static_assert(offsetof(ServerStatus, tickets_received) == 104);
static_assert(offsetof(ServerStatus, evictions) == 112);
static_assert(offsetof(ServerStatus, pictured_at_ns) == 120);
static_assert(offsetof(ServerStatus, clients) == 128);
static_assert(sizeof(ServerStatus) % 4 == 0);

// ---------------------------------------------------------------------------
// The picture section

inline constexpr std::uint32_t kPictureMagic = 0x50585651u;  // "QVXP"
inline constexpr std::uint32_t kPictureVersion = 1;
inline constexpr std::uint32_t kPictureHeaderBytes = 64;
inline constexpr std::uint32_t kLargestPictureSide = 4096;

struct PictureHeader {
  std::uint32_t magic;          //  0: kPictureMagic
  std::uint32_t version;        //  4: kPictureVersion
  std::uint32_t sequence;       //  8: seqlock word over the rest and the pixels
  std::uint32_t width;          // 12
  std::uint32_t height;         // 16
  std::uint32_t pixel_bytes;    // 20: width * height * 3
  std::uint64_t render;         // 24: the render the pixels show
  std::uint8_t reserved_32[32]; // 32
};                              // 64: pixels, RGB, rows from the top
static_assert(sizeof(PictureHeader) == kPictureHeaderBytes);
static_assert(offsetof(PictureHeader, sequence) == 8);
static_assert(offsetof(PictureHeader, pixel_bytes) == 20);
static_assert(offsetof(PictureHeader, render) == 24);

// ---------------------------------------------------------------------------
// Names, writing and reading

// The section names for a queue (before the section wrapper normalises
// and cuts them to 519 bytes, as it does the queue's own). The picture
// section is named after the server's generation as well, so that each
// server makes its own, of its own size, whatever a client still holds.
std::string status_section_name(const std::string& queue);
std::string picture_section_name(const std::string& queue, std::uint32_t generation);

// Lays out a fresh status over `region` (at least sizeof(ServerStatus)
// bytes): generation, process, everything else zero. Returns the
// generation: one more than the one a previous server left there (any
// bytes: a status of an older layout or garbage counts as none), else 1.
std::uint32_t start_status(void* region, std::uint32_t server_process);

// Publishes `values` (all but magic, version, size and sequence) as one
// seqlock write. One writer at a time.
void publish_status(void* region, const ServerStatus& values);

enum class StatusRead : std::uint8_t {
  kOk,
  kUnknown,  // too short for this layout, or not a status of this version
  kBusy,     // every try overlapped a write
};
// Copies one publication out of `mapped` bytes at `region`, trying up to
// `tries` times.
StatusRead read_status(const void* region, std::size_t mapped,
                       ServerStatus* out, int tries = 64);

// Files a tagged render in its client's slot of `status` (the writer's own
// copy). A client id of 0 is not filed.
void file_ticket(ServerStatus* status, std::uint64_t client,
                 std::uint64_t ticket, std::uint64_t render);

// What a reader's copy says of a client's ticket.
struct TicketFound {
  std::uint64_t render = 0;  // the render it (or a later ticket) became; 0: not yet
  bool lost = false;         // not found, and slots were evicted since `evictions_before`
};
// `evictions_before` is the status's evictions read before the ticket was
// sent: a client whose slot is missing after evictions cannot tell "not
// received yet" from "received and evicted", and is told so.
TicketFound find_ticket(const ServerStatus& status, std::uint64_t client,
                        std::uint64_t ticket, std::uint64_t evictions_before);

// The bytes a picture section needs for a picture of that size.
std::size_t picture_section_bytes(std::uint32_t width, std::uint32_t height);

// Writes one picture (rgb: width * height * 3 bytes, rows from the top)
// into `mapped` bytes at `region` as one seqlock write; false when it
// does not fit. One writer at a time.
bool publish_picture(void* region, std::size_t mapped, std::uint32_t width,
                     std::uint32_t height, std::uint64_t render,
                     const std::uint8_t* rgb);

struct PictureCopy {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t render = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3
};
enum class PictureRead : std::uint8_t {
  kOk,
  kUnknown,  // not a picture section of this version, or sizes that do not fit
  kEmpty,    // no picture yet
  kBusy,     // every try overlapped a write
};
PictureRead read_picture(const void* region, std::size_t mapped,
                         PictureCopy* out, int tries = 8);

#endif  // QVX_SCENE_WIRE_SERVER_STATUS_H_
