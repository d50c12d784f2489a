# consumer_test.cmake: installs a qvx build into a fresh prefix, then builds
# and runs the consumer project against it. Run with cmake -P and:
#   QVX_BUILD_DIR        the build to install
#   CONSUMER_SOURCE_DIR  this folder
#   WORK_DIR             scratch folder, emptied first and removed on success
#   CONSUMER_GENERATOR, CONSUMER_CXX_COMPILER, CONSUMER_BUILD_TYPE,
#   CONSUMER_FLAGS       how the build was made, so the consumer links with it
#   QVX_VERSION          the version the build carries

foreach(var QVX_BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR CONSUMER_GENERATOR
            CONSUMER_CXX_COMPILER QVX_VERSION)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "consumer_test: ${var} is not set")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run step)
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "consumer_test: ${step} failed (${result}):\n${output}")
  endif()
endfunction()

# Configures the consumer asking for `version`; the result goes to `out`.
function(configure_consumer build_dir version out)
  execute_process(
    COMMAND ${CMAKE_COMMAND}
      -S ${CONSUMER_SOURCE_DIR} -B ${build_dir}
      -G ${CONSUMER_GENERATOR}
      -DCMAKE_CXX_COMPILER=${CONSUMER_CXX_COMPILER}
      -DCMAKE_BUILD_TYPE=${CONSUMER_BUILD_TYPE}
      "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}"
      # Only the fresh prefix: no system copy, no package registry.
      -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
      -DQVX_WANTED_VERSION=${version}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  set(${out} ${result} PARENT_SCOPE)
  set(${out}_output "${output}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install ${QVX_BUILD_DIR} --prefix ${prefix})

foreach(header platform/platform.h shared_section/shared_section.h
               xqueue/xqueue.h xqueue/queue_region.h
               scene_wire/scene_records.h scene_client/scene_records.h
               scene_client/scene_connection.h)
  if(NOT EXISTS ${prefix}/include/${header})
    message(FATAL_ERROR "consumer_test: include/${header} was not installed")
  endif()
endforeach()

configure_consumer(${WORK_DIR}/build ${QVX_VERSION} configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "consumer_test: configure failed:\n${configured_output}")
endif()
# It must be the prefix's package that was found, not another copy.
file(STRINGS ${WORK_DIR}/build/CMakeCache.txt found_dir REGEX "^qvx_DIR:")
string(REGEX REPLACE "^[^=]*=" "" found_dir "${found_dir}")
string(FIND "${found_dir}" "${prefix}/" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "consumer_test: found the package elsewhere: ${found_dir}")
endif()
run("build" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run("consumer" ${WORK_DIR}/build/qvx_consumer)

# SameMajorVersion: the next major version must not be taken for this one.
string(REGEX MATCH "^[0-9]+" major "${QVX_VERSION}")
math(EXPR next_major "${major} + 1")
configure_consumer(${WORK_DIR}/build_next ${next_major}.0 configured)
if(configured EQUAL 0)
  message(FATAL_ERROR "consumer_test: version ${next_major}.0 was accepted")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
