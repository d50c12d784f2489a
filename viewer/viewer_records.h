// viewer_records.h: what the files of qvx::Viewer share in making records
// and sentences (viewer.cpp, shapes.cpp). Not installed; not for callers.
//
// Threads: plain functions.

#ifndef QVX_VIEWER_VIEWER_RECORDS_H_
#define QVX_VIEWER_VIEWER_RECORDS_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "scene_wire/owned_records.h"
#include "scene_wire/scene_records.h"
#include "viewer/viewer.h"

namespace qvx {

// A mesh's faces or a label's text, as a build sends them.
union Viewer::ItemRecord {
  ObjectFacesRecord faces;
  ObjectTextRecord text;
};

// How far one call got, for the sentence of a failure.
struct Viewer::Sender {
  std::uint64_t delivered = 0;   // messages of this call
  XQueueResult failure = XQueueResult::Ok;
};

// What a style asks the server to draw, or the sentence that says why it
// cannot: `what` names the object ("polyline", "point set", "mesh").
struct Drawing {
  std::uint8_t bits = 0;
  std::uint8_t reading = 0;
  std::uint8_t colour_map = 0;
  std::uint8_t range_kind = 0;
  std::string problem;
};
// The checks every drawing call makes of its style and per-point arrays
// (viewer.cpp); `line_allowed` false for a point set.
Drawing checked_drawing(const Style& style, const Geometry& g, bool line_allowed,
                        const char* what);

// "(code 8)": the end of every failure's sentence.
std::string code_text(XQueueResult code);
// Why a colour cannot be sent (its parts outside 0 to 1), or "".
std::string colour_problem(const Rgb& c);
// A colour part from 0 to 1 as the records' percent.
std::int32_t percent(float part);
// The failure of a call on a viewer that is closed or was never connected.
Error not_open(bool closed, const char* what);

// Any record's header: the seed's RecordHeader or an OwnedHeader.
template <typename Header, std::size_t N>
void set_command(Header& header, const char (&text)[N]) {
  static_assert(N <= kCommandBytes, "command text does not fit");
  std::memcpy(header.command, text, N);
}

}  // namespace qvx

#endif  // QVX_VIEWER_VIEWER_RECORDS_H_
