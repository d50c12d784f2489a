// demo.cpp: draws the demonstration scene in the running render server:
// three helical polylines and a camera looking down on them.
//
// Results are not looked at: with no server the connection has already said
// so on the console and started one, and the scene is simply drawn again on
// the next run. The records are static, so zero-filled, and nothing is
// released: the process ends straight after.

#include "demo/demo_scene.h"
#include "scene_client/scene_connection.h"

namespace {

SceneRecord polylines[kDemoPolylineCount];
PointSample input_array[kDemoSamplesPerPolyline];
PointSample input_vect_array[kDemoSamplesPerPolyline];
PointSample input_accel_array[kDemoSamplesPerPolyline];
CameraRecord camera;

}  // namespace

int main() {
  SceneConnection connection(0);
  connection.clear_all();

  PointSample* const inputs[kDemoPolylineCount] = {input_array, input_vect_array,
                                                   input_accel_array};
  for (int which = 1; which <= kDemoPolylineCount; ++which) {
    SceneRecord* record = &polylines[which - 1];
    PointSample* samples = inputs[which - 1];
    connection.prepare_polyline(record);
    const PolylineSettings& settings = polyline_settings(which);
    record->scalar_c = settings.scalar_c;
    record->option_b = settings.option_b;
    record->option_a = settings.option_a;
    for (int c = 0; c < 3; ++c) record->header.colour[c] = settings.colour[c];
    connection.send_new(record);

    record->point_count = 0;
    for (std::size_t i = 0; i < kDemoSamplesPerPolyline; ++i) {
      samples[i] = polyline_sample(which, i);
      ++record->point_count;
    }
    connection.write_points(record, samples);
  }

  connection.prepare_camera(&camera);
  camera.target[0] = 0.0;
  camera.target[1] = 0.0;
  camera.target[2] = 0.0;
  camera.eye[0] = 0.0;
  camera.eye[1] = 0.0;
  camera.eye[2] = 60.0;
  camera.near_distance = 55.0;
  camera.far_distance = 64.0;
  connection.set_camera(&camera);

  connection.render();
  return 0;
}
