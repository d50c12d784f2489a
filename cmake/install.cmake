# Installation: the static libraries with their public headers, the
# package files for find_package(qvx), and the programs.
#
# The headers include each other by folder ("xqueue/xqueue.h"), so they go
# under include/ with their folder names kept; qvx_platform's include path
# points there (INSTALL_INTERFACE) and the others inherit it.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(qvx_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qvx)

install(TARGETS qvx_platform qvx_shared_section qvx_xqueue qvx_scene_wire qvx_scene_client
  qvx_viewer
  EXPORT qvxTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION include)

install(FILES platform/platform.h DESTINATION include/platform)
install(FILES shared_section/shared_section.h DESTINATION include/shared_section)
install(FILES xqueue/xqueue.h xqueue/queue_region.h xqueue/region_check.h
  DESTINATION include/xqueue)
install(FILES scene_wire/scene_records.h scene_wire/server_status.h DESTINATION include/scene_wire)
install(FILES viewer/viewer.h DESTINATION include/viewer)
install(FILES scene_client/scene_records.h scene_client/scene_connection.h
  DESTINATION include/scene_client)

install(EXPORT qvxTargets
  NAMESPACE qvx::
  DESTINATION ${qvx_package_dir})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/qvxConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qvxConfig.cmake
  INSTALL_DESTINATION ${qvx_package_dir})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/qvxConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/qvxConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/qvxConfigVersion.cmake
  DESTINATION ${qvx_package_dir})

install(TARGETS demo xqueue_inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET qvx_server)
  install(TARGETS qvx_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Installs this build into a prefix of its own and builds a small project
# against it with find_package(qvx). Native only: the consumer is built and
# run on the build machine.
if(QVX_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  set(consumer_flags "")
  if(QVX_SANITIZE)
    # The libraries then need the sanitizer runtime at link time.
    set(consumer_flags -fsanitize=${QVX_SANITIZE})
  endif()
  add_test(NAME consumer_find_package
    COMMAND ${CMAKE_COMMAND}
      -DQVX_BUILD_DIR=${CMAKE_BINARY_DIR}
      -DCONSUMER_SOURCE_DIR=${PROJECT_SOURCE_DIR}/tests/consumer
      -DWORK_DIR=${CMAKE_BINARY_DIR}/consumer_test
      -DCONSUMER_GENERATOR=${CMAKE_GENERATOR}
      -DCONSUMER_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DCONSUMER_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DCONSUMER_FLAGS=${consumer_flags}
      -DQVX_VERSION=${PROJECT_VERSION}
      -P ${PROJECT_SOURCE_DIR}/tests/consumer/consumer_test.cmake)
  set_tests_properties(consumer_find_package PROPERTIES TIMEOUT 300)
  # docs/client.md's C++ example and CMake lines, as a reader builds them.
  if(TARGET qvx_server)
    add_test(NAME consumer_from_docs
      COMMAND ${CMAKE_COMMAND}
        -DQVX_BUILD_DIR=${CMAKE_BINARY_DIR}
        -DDOC=${PROJECT_SOURCE_DIR}/docs/client.md
        -DWORK_DIR=${CMAKE_BINARY_DIR}/consumer_from_docs
        -DCONSUMER_GENERATOR=${CMAKE_GENERATOR}
        -DCONSUMER_CXX_COMPILER=${CMAKE_CXX_COMPILER}
        -DCONSUMER_BUILD_TYPE=${CMAKE_BUILD_TYPE}
        -DCONSUMER_FLAGS=${consumer_flags}
        -P ${PROJECT_SOURCE_DIR}/tests/consumer/docs_consumer_test.cmake)
    set_tests_properties(consumer_from_docs PROPERTIES TIMEOUT 300)
  endif()
endif()
