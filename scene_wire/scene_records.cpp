// scene_records.cpp: the default contents of object and camera records.

#include "scene_wire/scene_records.h"

namespace {

void set3(double (&field)[3], double a, double b, double c) {
  field[0] = a;
  field[1] = b;
  field[2] = c;
}

}  // namespace

void fill_object_defaults(SceneRecord* record, std::int32_t kind,
                          std::int32_t id, std::uint8_t tag) {
  RecordHeader& h = record->header;
  h.object_id = id;
  h.record_kind = kind;
  h.mark = 1;
  h.client_tag = tag;
  set3(h.vec_a, 0.0, 0.0, 0.0);
  set3(h.vec_b, 1.0, 1.0, 1.0);
  h.colour[0] = 100;
  h.colour[1] = 100;
  h.colour[2] = 100;
  set3(h.vec_c, 1.0, 1.0, 1.0);
  h.scalar_a = 5.0;
  h.scalar_b = 1.0;
  set3(h.vec_d, 0.0, 0.0, 0.0);
  h.byte_a = 0;
  h.word_a = 0;
  h.word_b = 0;
  h.word_c = 0;
  h.floats_per_point = kFloatsPerPoint;
  h.bytes_per_point = kPointBytes;
}

void fill_camera_defaults(CameraRecord* record, std::uint8_t tag) {
  RecordHeader& h = record->header;
  h.record_kind = kKindCamera;
  h.mark = 1;
  h.client_tag = tag;
  h.word_a = 0;
  h.word_b = 0;
  h.word_c = 0;
  h.floats_per_point = 0;
  h.bytes_per_point = 0;
  set3(record->eye, 10.0, 10.0, 1000.0);
  set3(record->target, 10.0, 10.0, 0.0);
  record->near_distance = 900.0;
  record->far_distance = 1100.0;
  set3(record->vec_e, 0.0, 0.0, 0.0);
}
