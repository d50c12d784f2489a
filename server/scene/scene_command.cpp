// scene_command.cpp: the names of the skip reasons.

#include "server/scene/scene_command.h"

const char* skip_reason_code(SkipReason reason) {
  switch (reason) {
    case SkipReason::kNone: return "none";
    case SkipReason::kOversized: return "oversized";
    case SkipReason::kUnterminatedCommand: return "unterminated-command";
    case SkipReason::kUnknownCommand: return "unknown-command";
    case SkipReason::kTooShort: return "too-short";
    case SkipReason::kTooManyPoints: return "too-many-points";
    case SkipReason::kUnknownObject: return "unknown-object";
    case SkipReason::kNoPointsForKind: return "no-points-for-kind";
    case SkipReason::kSceneFull: return "scene-full";
    case SkipReason::kTooManyFaces: return "too-many-faces";
    case SkipReason::kNoFacesForKind: return "no-faces-for-kind";
    case SkipReason::kFaceOutOfRange: return "face-out-of-range";
    case SkipReason::kLabelTooLong: return "label-too-long";
  }
  return "?";
}

const char* skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::kNone: return "applied";
    case SkipReason::kOversized: return "longer than any command's record";
    case SkipReason::kUnterminatedCommand:
      return "command text not terminated within its 16 bytes";
    case SkipReason::kUnknownCommand: return "unknown command";
    case SkipReason::kTooShort: return "shorter than the command's record";
    case SkipReason::kTooManyPoints: return "more than 64 points in one write";
    case SkipReason::kUnknownObject: return "no object with that id";
    case SkipReason::kNoPointsForKind: return "the object's kind has no points";
    case SkipReason::kSceneFull: return "the scene is at its size limit";
    case SkipReason::kTooManyFaces: return "more than 150 faces in one record";
    case SkipReason::kNoFacesForKind: return "the object is not a mesh";
    case SkipReason::kFaceOutOfRange:
      return "a face names a vertex the mesh does not have";
    case SkipReason::kLabelTooLong: return "a label's text is longer than 256 bytes";
  }
  return "?";
}
