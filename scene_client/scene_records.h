// scene_records.h: the command records now live with the wire format in
// scene_wire/; this header stays so that programs written against the
// client's folder keep building unchanged.

#ifndef QVX_SCENE_CLIENT_SCENE_RECORDS_H_
#define QVX_SCENE_CLIENT_SCENE_RECORDS_H_

#include "scene_wire/scene_records.h"

#endif  // QVX_SCENE_CLIENT_SCENE_RECORDS_H_
