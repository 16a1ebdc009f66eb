# Helpers shared by the subsystem libraries, their tests and the benchmarks.
# Sources are collected per folder, so adding a class means adding its files only.

# velkor_add_library(<name> [SUBDIRS <folder>...] [DEPS <lib>...])
# Builds the static library velkor_<name> from src/<name>/*.cpp and the
# *.cpp of the listed subfolders.
function(velkor_add_library name)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(subdir ${ARG_SUBDIRS})
    file(GLOB subdir_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${subdir}/*.cpp)
    list(APPEND sources ${subdir_sources})
  endforeach()
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
  if(NOT sources)
    # A subsystem whose first classes have not arrived yet: an interface
    # library keeps the link graph in place until they do.
    add_library(velkor_${name} INTERFACE)
    target_include_directories(velkor_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(velkor_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(velkor_${name} STATIC ${sources})
  target_include_directories(velkor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velkor_${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY VELKOR_LIBRARIES velkor_${name})
endfunction()

# velkor_add_test_suite(<subsystem> [DEPS <lib>...])
# One GoogleTest executable per subsystem from tests/<subsystem>/*.cpp; it runs
# in a scratch working directory under the build tree. Every
# tests/<subsystem>/programs/<prog>.cpp becomes a helper executable that the
# tests start themselves; they find it in VELKOR_TEST_PROGRAM_DIR.
function(velkor_add_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE velkor_test_support ${ARG_DEPS}
                        GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    VELKOR_TEST_PROGRAM_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    VELKOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  file(GLOB programs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/programs/*.cpp)
  foreach(program ${programs})
    get_filename_component(program_name ${program} NAME_WE)
    add_executable(${program_name} ${program})
    target_link_libraries(${program_name} PRIVATE ${ARG_DEPS})
    add_dependencies(test_${name} ${program_name})
  endforeach()
  set(workdir ${CMAKE_BINARY_DIR}/testrun/${name})
  file(MAKE_DIRECTORY ${workdir})
  add_test(NAME ${name} COMMAND test_${name} WORKING_DIRECTORY ${workdir})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "VELKOR_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;VELKOR_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
