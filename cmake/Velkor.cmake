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

# velkor_export_nothing(<target>...)
# Links the programs so that they export no symbol of their own. Built as
# C++20, a program holds its own instantiations of std::string's members and
# of gRPC's and protobuf's header code, and a program's exported copies take
# the place of the shared libraries' own: the gRPC and abseil libraries then
# run the program's code for their own strings, which under ThreadSanitizer is
# instrumented code handing memory between gRPC's threads through locks the
# checker cannot see, reported as races of the program. Exporting nothing,
# the libraries run their own code; the program's calls still run its own
# (instrumented) copies, so its races stay reported
# (tests/apps/ThreadCheckerSuppressionsTest.cpp). Symbols that a library
# must share with the program (copy-relocated data) stay exported.
function(velkor_export_nothing)
  foreach(target ${ARGN})
    target_link_options(${target} PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/ExportNothing.map)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/ExportNothing.map)
  endforeach()
endfunction()
