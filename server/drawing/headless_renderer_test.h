// headless_renderer_test.h: the fixture of the drawing tests that draw
// pictures: one headless OpenGL context and one Renderer for a whole test
// suite, made before its first test and released after its last.
//
// A suite derives from HeadlessRendererTest; its tests fail at SetUp, with
// the reason, where no OpenGL can be had. Tests run on the thread that made
// the context (gtest's main thread).

#ifndef QVX_SERVER_DRAWING_HEADLESS_RENDERER_TEST_H_
#define QVX_SERVER_DRAWING_HEADLESS_RENDERER_TEST_H_

#include <string>

#include <gtest/gtest.h>

#include "server/drawing/gl_context.h"
#include "server/drawing/renderer.h"

class HeadlessRendererTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    context_ = create_headless_context(&error_).release();
    if (context_ == nullptr) return;
    renderer_ = new Renderer;
    if (!renderer_->init(&error_)) {
      delete renderer_;
      renderer_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete renderer_;
    renderer_ = nullptr;
    delete context_;
    context_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(renderer_, nullptr) << "no OpenGL to draw with: " << error_;
  }

  static inline GlContext* context_ = nullptr;
  static inline Renderer* renderer_ = nullptr;
  static inline std::string error_;
};

#endif  // QVX_SERVER_DRAWING_HEADLESS_RENDERER_TEST_H_
