# docs_consumer_test.cmake: the C++ example of docs/client.md, built as a
# reader would build it: draw.cpp and its CMakeLists.txt taken from the page
# into a clean folder, configured with the page's CMAKE_PREFIX_PATH against
# a fresh install of this build, and run. draw must find P/bin/QVX.exe
# through the package's prefix alone (neither its folder, the current
# folder nor PATH holds one), and the server it starts must draw its
# render. Run with cmake -P and:
#   QVX_BUILD_DIR, DOC (docs/client.md), WORK_DIR (emptied first, removed
#   on success), CONSUMER_GENERATOR, CONSUMER_CXX_COMPILER,
#   CONSUMER_BUILD_TYPE, CONSUMER_FLAGS (as consumer_test.cmake has them)

foreach(var QVX_BUILD_DIR DOC WORK_DIR CONSUMER_GENERATOR CONSUMER_CXX_COMPILER)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "docs_consumer_test: ${var} is not set")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
set(project ${WORK_DIR}/draw)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${project})

function(run step)
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "docs_consumer_test: ${step} failed (${result}):\n${output}")
  endif()
endfunction()

# The fenced block of `language` that contains `marker`, as it stands.
function(block_of language marker out)
  file(READ ${DOC} text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(inside OFF)
  set(found "")
  set(current "")
  foreach(line IN LISTS lines)
    if(inside)
      if(line STREQUAL "```")
        if(current MATCHES "${marker}")
          set(found "${current}")
          break()
        endif()
        set(inside OFF)
      else()
        string(APPEND current "${line}\n")
      endif()
    elseif(line STREQUAL "```${language}")
      set(inside ON)
      set(current "")
    endif()
  endforeach()
  if(found STREQUAL "")
    message(FATAL_ERROR "docs_consumer_test: no ```${language} block with '${marker}' in ${DOC}")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

block_of(cpp "// draw.cpp" draw_cpp)
block_of(cmake "add_executable\\(draw" draw_cmake)
foreach(needed "cmake_minimum_required" "project\\(" "find_package\\(qvx")
  if(NOT draw_cmake MATCHES "${needed}")
    message(FATAL_ERROR "docs_consumer_test: the page's CMake lines lack ${needed}")
  endif()
endforeach()
file(WRITE ${project}/draw.cpp "${draw_cpp}")
file(WRITE ${project}/CMakeLists.txt "${draw_cmake}")

run("install" ${CMAKE_COMMAND} --install ${QVX_BUILD_DIR} --prefix ${prefix})
if(NOT EXISTS ${prefix}/bin/QVX.exe)
  message(FATAL_ERROR "docs_consumer_test: the install has no bin/QVX.exe")
endif()
run("configure" ${CMAKE_COMMAND} -S ${project} -B ${project}/build
  -G ${CONSUMER_GENERATOR}
  -DCMAKE_CXX_COMPILER=${CONSUMER_CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=${CONSUMER_BUILD_TYPE}
  "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}"
  -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
run("build" ${CMAKE_COMMAND} --build ${project}/build)

string(RANDOM LENGTH 8 tag)
set(queue "QVX docs draw ${tag}")
set(trace ${WORK_DIR}/trace.txt)
set(pid_file ${WORK_DIR}/server.pid)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PATH=/usr/bin:/bin QVX_SERVER_HEADLESS=1
          QVX_SERVER_EXIT_AFTER_RENDERS=1 QVX_SERVER_TRACE=${trace}
          QVX_SERVER_PIDFILE=${pid_file}
          ${project}/build/draw ${queue}
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE drawn
  OUTPUT_VARIABLE draw_output
  ERROR_VARIABLE draw_output
  TIMEOUT 60)

# The server takes the render and ends (at most 30 s); one left running
# after a failure is ended through its pid file.
set(rendered OFF)
foreach(attempt RANGE 300)
  if(EXISTS ${trace})
    file(STRINGS ${trace} renders REGEX "^render")
    if(renders)
      set(rendered ON)
    endif()
  endif()
  if(rendered OR NOT drawn EQUAL 0)
    break()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.1)
endforeach()
if(NOT rendered AND EXISTS ${pid_file})
  file(STRINGS ${pid_file} pid LIMIT_COUNT 1)
  execute_process(COMMAND kill -9 ${pid})
endif()
if(NOT drawn EQUAL 0)
  message(FATAL_ERROR "docs_consumer_test: draw failed (${drawn}):\n${draw_output}")
endif()
if(NOT rendered)
  message(FATAL_ERROR "docs_consumer_test: the server traced no render in ${trace}")
endif()
message(STATUS "docs_consumer_test: draw.cpp from ${DOC} built and drawn through ${prefix}/bin/QVX.exe")
file(REMOVE_RECURSE ${WORK_DIR})
