# varnix_module(NAME SOURCES... [DEPS ...]): one object library per module.
function(varnix_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)  # a module whose code has not been written yet
    file(WRITE ${CMAKE_BINARY_DIR}/empty_${name}.cpp "// empty module\n")
    set(M_SOURCES ${CMAKE_BINARY_DIR}/empty_${name}.cpp)
  endif()
  add_library(varnix_${name} OBJECT ${M_SOURCES})
  target_include_directories(varnix_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(varnix_${name} PUBLIC Threads::Threads ${M_DEPS})
endfunction()

# varnix_test(NAME DIR LIBS...): one GoogleTest executable from every .cpp in DIR.
function(varnix_test name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE VARNIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
