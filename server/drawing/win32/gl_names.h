// gl_names.h (Windows): opengl32 exports OpenGL 1.1 only; everything newer
// is reached through wglGetProcAddress once a context is current. The
// pointers below are filled by load_gl_entry_points (gl_api.cpp), and each
// name is defined to its pointer, so the renderer reads the same on both
// systems. QVX_GL_ENTRY_POINTS lists every entry point past 1.1 the server
// uses; one added to the renderer must be added here.

#ifndef QVX_SERVER_DRAWING_WIN32_GL_NAMES_H_
#define QVX_SERVER_DRAWING_WIN32_GL_NAMES_H_

#include <windows.h>

#include <GL/gl.h>
#include <GL/glext.h>

#define QVX_GL_ENTRY_POINTS(X)                                        \
  X(PFNGLATTACHSHADERPROC, glAttachShader)                            \
  X(PFNGLBEGINQUERYPROC, glBeginQuery)                                \
  X(PFNGLBINDBUFFERPROC, glBindBuffer)                                \
  X(PFNGLBINDBUFFERBASEPROC, glBindBufferBase)                        \
  X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                      \
  X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                    \
  X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                      \
  X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                      \
  X(PFNGLBUFFERDATAPROC, glBufferData)                                \
  X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)        \
  X(PFNGLCLIENTWAITSYNCPROC, glClientWaitSync)                        \
  X(PFNGLCOMPILESHADERPROC, glCompileShader)                          \
  X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                          \
  X(PFNGLCREATESHADERPROC, glCreateShader)                            \
  X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                          \
  X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                \
  X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                          \
  X(PFNGLDELETEQUERIESPROC, glDeleteQueries)                          \
  X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)              \
  X(PFNGLDELETESHADERPROC, glDeleteShader)                            \
  X(PFNGLDELETESYNCPROC, glDeleteSync)                                \
  X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                \
  X(PFNGLDRAWARRAYSINSTANCEDPROC, glDrawArraysInstanced)              \
  X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)      \
  X(PFNGLENDQUERYPROC, glEndQuery)                                    \
  X(PFNGLFENCESYNCPROC, glFenceSync)                                  \
  X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)      \
  X(PFNGLGENBUFFERSPROC, glGenBuffers)                                \
  X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                      \
  X(PFNGLGENQUERIESPROC, glGenQueries)                                \
  X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                    \
  X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                      \
  X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                  \
  X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                            \
  X(PFNGLGETQUERYOBJECTUIVPROC, glGetQueryObjectuiv)                  \
  X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                    \
  X(PFNGLGETSHADERIVPROC, glGetShaderiv)                              \
  X(PFNGLGETUNIFORMBLOCKINDEXPROC, glGetUniformBlockIndex)            \
  X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                \
  X(PFNGLLINKPROGRAMPROC, glLinkProgram)                              \
  X(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)              \
  X(PFNGLRENDERBUFFERSTORAGEMULTISAMPLEPROC,                          \
    glRenderbufferStorageMultisample)                                 \
  X(PFNGLSHADERSOURCEPROC, glShaderSource)                            \
  X(PFNGLUNIFORM1FPROC, glUniform1f)                                  \
  X(PFNGLUNIFORM1IPROC, glUniform1i)                                  \
  X(PFNGLUNIFORM2FPROC, glUniform2f)                                  \
  X(PFNGLUNIFORM3FPROC, glUniform3f)                                  \
  X(PFNGLUNIFORM4FPROC, glUniform4f)                                  \
  X(PFNGLUNIFORMBLOCKBINDINGPROC, glUniformBlockBinding)              \
  X(PFNGLUNIFORMMATRIX4FVPROC, glUniformMatrix4fv)                    \
  X(PFNGLUSEPROGRAMPROC, glUseProgram)                                \
  X(PFNGLVERTEXATTRIBDIVISORPROC, glVertexAttribDivisor)              \
  X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)

#define QVX_GL_DECLARE(type, name) extern type qvx_##name;
QVX_GL_ENTRY_POINTS(QVX_GL_DECLARE)
#undef QVX_GL_DECLARE

#define glAttachShader qvx_glAttachShader
#define glBeginQuery qvx_glBeginQuery
#define glBindBuffer qvx_glBindBuffer
#define glBindBufferBase qvx_glBindBufferBase
#define glBindFramebuffer qvx_glBindFramebuffer
#define glBindRenderbuffer qvx_glBindRenderbuffer
#define glBindVertexArray qvx_glBindVertexArray
#define glBlitFramebuffer qvx_glBlitFramebuffer
#define glBufferData qvx_glBufferData
#define glCheckFramebufferStatus qvx_glCheckFramebufferStatus
#define glClientWaitSync qvx_glClientWaitSync
#define glCompileShader qvx_glCompileShader
#define glCreateProgram qvx_glCreateProgram
#define glCreateShader qvx_glCreateShader
#define glDeleteBuffers qvx_glDeleteBuffers
#define glDeleteFramebuffers qvx_glDeleteFramebuffers
#define glDeleteProgram qvx_glDeleteProgram
#define glDeleteQueries qvx_glDeleteQueries
#define glDeleteRenderbuffers qvx_glDeleteRenderbuffers
#define glDeleteShader qvx_glDeleteShader
#define glDeleteSync qvx_glDeleteSync
#define glDeleteVertexArrays qvx_glDeleteVertexArrays
#define glDrawArraysInstanced qvx_glDrawArraysInstanced
#define glEnableVertexAttribArray qvx_glEnableVertexAttribArray
#define glEndQuery qvx_glEndQuery
#define glFenceSync qvx_glFenceSync
#define glFramebufferRenderbuffer qvx_glFramebufferRenderbuffer
#define glGenBuffers qvx_glGenBuffers
#define glGenFramebuffers qvx_glGenFramebuffers
#define glGenQueries qvx_glGenQueries
#define glGenRenderbuffers qvx_glGenRenderbuffers
#define glGenVertexArrays qvx_glGenVertexArrays
#define glGetProgramInfoLog qvx_glGetProgramInfoLog
#define glGetProgramiv qvx_glGetProgramiv
#define glGetQueryObjectuiv qvx_glGetQueryObjectuiv
#define glGetShaderInfoLog qvx_glGetShaderInfoLog
#define glGetShaderiv qvx_glGetShaderiv
#define glGetUniformBlockIndex qvx_glGetUniformBlockIndex
#define glGetUniformLocation qvx_glGetUniformLocation
#define glLinkProgram qvx_glLinkProgram
#define glRenderbufferStorage qvx_glRenderbufferStorage
#define glRenderbufferStorageMultisample qvx_glRenderbufferStorageMultisample
#define glShaderSource qvx_glShaderSource
#define glUniform1f qvx_glUniform1f
#define glUniform1i qvx_glUniform1i
#define glUniform2f qvx_glUniform2f
#define glUniform3f qvx_glUniform3f
#define glUniform4f qvx_glUniform4f
#define glUniformBlockBinding qvx_glUniformBlockBinding
#define glUniformMatrix4fv qvx_glUniformMatrix4fv
#define glUseProgram qvx_glUseProgram
#define glVertexAttribDivisor qvx_glVertexAttribDivisor
#define glVertexAttribPointer qvx_glVertexAttribPointer

#endif  // QVX_SERVER_DRAWING_WIN32_GL_NAMES_H_
