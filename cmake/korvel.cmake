# One static library per subsystem folder, named after the folder, with the
# folder's tests (tests/*.cpp) in one GoogleTest executable "<folder>_tests".
# A folder split into topic subfolders (SUBDIRS) is still one library and one
# test executable: <sub>/*.cpp and <sub>/tests/*.cpp are gathered in.
set(KORVEL_WARNINGS -Wall -Wextra -Werror)

function(korvel_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;SUBDIRS" ${ARGN})
  set(source_dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND source_dirs ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
  endforeach()
  set(source_globs)
  set(test_globs)
  foreach(dir ${source_dirs})
    list(APPEND source_globs ${dir}/*.cpp)
    list(APPEND test_globs ${dir}/tests/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${source_globs})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KORVEL_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(KORVEL_TESTS)
    file(GLOB test_sources CONFIGURE_DEPENDS ${test_globs})
    if(test_sources)
      add_executable(${name}_tests ${test_sources})
      target_compile_options(${name}_tests PRIVATE ${KORVEL_WARNINGS})
      target_link_libraries(${name}_tests PRIVATE ${name} testing ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${name}_tests
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "KORVEL_TEST_SOURCE=${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endif()
endfunction()
