// scene_connection.h: a client's connection to the render server, which
// prepares scene records and sends them as commands over the server's queue.
//
// The queue endpoint is process-wide: every SceneConnection of a process
// sends through one XQueue, the one made by the most recently constructed
// connection. Constructing a connection makes a new endpoint and opens the
// queue "QVX Connection" in the client role; when that fails it starts the
// render server ("QVX.exe sc") without waiting for it, and the connection
// stays unusable (its sends return NotOpen) since the new endpoint is not
// opened again. An endpoint that a newer connection supersedes is neither
// closed nor deleted: it stays attached until the process ends, and from
// then on the earlier connections send through the newer one. teardown()
// deletes the current endpoint, which closes it; sends afterwards return
// NotOpen until another connection is constructed.
//
// Threads: the endpoint is shared by all connections of the process and an
// XQueue is used by one thread at a time, so the connections, and teardown(),
// are used by one thread at a time. A connection owns nothing but its
// counters; records belong to the caller and stay the caller's.
//
// Console: the constructor prints "Open returned <result>\n", then either
// "Cannot open queue, attempting to start server...\n" or "Queue 'QVX
// Connection' opened ok" (no line end), and flushes. A start that fails is
// reported with its reason in one line on standard error: "Cannot start the
// server: QVX.exe not found (looked in: <folders>)" or "Cannot start the
// server: QVX.exe (<path>) did not start: <the system's error>". Nothing
// else prints.
//
// The server it starts gets standard streams of its own: the null device
// as input, its output and log appended to kServerLogName in the user's
// temporary folder (platform::user_temporary_folder), never the client's,
// so a pipe on the client's output closes when the client ends.
//
// Results: operations that send return the send's XQueueResult; the point
// writers return Ok once every chunk was offered, whatever the sends gave,
// or BadArgument when the record's bytes_per_point cannot be chunked.

#ifndef QVX_SCENE_CLIENT_SCENE_CONNECTION_H_
#define QVX_SCENE_CLIENT_SCENE_CONNECTION_H_

#include <cstddef>
#include <cstdint>

#include "scene_wire/scene_records.h"
#include "xqueue/xqueue.h"

class SceneConnection {
 public:
  static constexpr char kQueueName[] = "QVX Connection";
  static constexpr char kServerCommandLine[] = "QVX.exe sc";
  static constexpr std::uint32_t kSendTimeoutMs = 100;
  // The file, in the user's temporary folder, that a started server writes
  // its output and log to.
  static constexpr char kServerLogName[] = "QVX-server.log";
  // Bytes of points per "write" message: the record's whole point area.
  static constexpr std::uint32_t kMaxPointBytesPerMessage = kPointAreaBytes;

  explicit SceneConnection(std::uint8_t client_tag);
  SceneConnection(const SceneConnection&) = delete;
  SceneConnection& operator=(const SceneConnection&) = delete;

  // Deletes the process-wide endpoint, when there is one, and clears it.
  static void teardown();

  // Give a zero-filled record its object defaults, this connection's tag and
  // the next object id (returned).
  std::int32_t prepare_polyline(SceneRecord* record);
  std::int32_t prepare_point_object(SceneRecord* record);
  // Gives a zero-filled record the camera defaults and this connection's
  // tag; draws no id.
  void prepare_camera(CameraRecord* record);

  // Sends the record's header as "new"; returns its object_id whatever the
  // send gave.
  std::int32_t send_new(SceneRecord* record);

  // Send a polyline's (kind 4, count at offset 184) or a point object's
  // (kind 7, count at offset 192) points as "write" messages of at most
  // kMaxPointBytesPerMessage bytes of points each. Afterwards the count
  // reads the total again and the record's point area holds the last
  // chunk; slots past that chunk's count keep what the chunk before left.
  XQueueResult write_points(SceneRecord* record, const PointSample* points);
  XQueueResult write_point_object(SceneRecord* record,
                                  const PointSample* points);

  XQueueResult clear_all();
  XQueueResult delete_object(std::int32_t object_id);
  XQueueResult set_camera(CameraRecord* record);
  // Sets record_kind to kKindBackground before sending.
  XQueueResult set_background(BackgroundRecord* record);
  XQueueResult render();

  std::int32_t next_object_id() const { return next_object_id_; }
  std::int32_t commands_sent() const { return commands_sent_; }
  std::uint8_t client_tag() const { return client_tag_; }

 private:
  XQueueResult send(const void* record, std::uint32_t bytes);
  // The chunking shared by both point writers: `count` is the record's
  // count field of its kind; `bytes_copied` of each caller sample go into
  // the front of its slot.
  XQueueResult write_chunks(SceneRecord* record, std::uint32_t* count,
                            const PointSample* points,
                            std::size_t bytes_copied);

  std::int32_t next_object_id_ = 1;
  std::int32_t commands_sent_ = 0;
  std::uint8_t client_tag_ = 0;
};

#endif  // QVX_SCENE_CLIENT_SCENE_CONNECTION_H_
