# One static library per subsystem folder, named after the folder, with the
# folder's tests (tests/*.cpp) in one GoogleTest executable "<folder>_tests".
# A folder split into topic subfolders (SUBDIRS) is still one library and one
# test executable: <sub>/*.cpp and <sub>/tests/*.cpp are gathered in.
#
# THREADS lists GoogleTest filter patterns of the folder's tests that run
# threads; those tests carry the CTest label "threads" (run again under
# ThreadSanitizer by .ci/run). Suites named "*Threads*" always count.
set(KORVEL_WARNINGS -Wall -Wextra -Werror)
# GCC 12 at -O2/-O3 reports -Wrestrict inside libstdc++'s own
# `"text" + std::string&&` (GCC bug 105651, fixed in 13); nothing in our
# code can hold it off.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KORVEL_WARNINGS -Wno-restrict)
endif()
# GCC's flow-based diagnostics see paths only its optimiser invents: at -O1
# and above they fire inside inlined libstdc++ containers (vector::insert,
# string copies) on code that is sound. In optimised builds they stay
# warnings, so no build type a user picks fails on them; Debug builds, the
# tests' build, keep them as errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KORVEL_WARNINGS
       $<$<NOT:$<CONFIG:Debug>>:-Wno-error=array-bounds>
       $<$<NOT:$<CONFIG:Debug>>:-Wno-error=stringop-overflow>
       $<$<NOT:$<CONFIG:Debug>>:-Wno-error=stringop-overread>
       $<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized>)
endif()

# KORVEL_UNITY compiles a library's sources a batch at a time (one parse of
# the shared headers per batch): .ci/run's throwaway trees use it, where
# every source is compiled once and never again. Each source still compiles
# on its own in the other trees and in the naming check, so a missing
# include that a batch would hide is still seen.
option(KORVEL_UNITY "Compile the libraries' sources in batches" OFF)
# Sources that define a file-local helper under a name another source of the
# same library also uses are listed (UNITY_SKIP, relative to the folder) and
# compiled alone.
function(korvel_unity target)
  if(KORVEL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    foreach(src ${ARGN})
      set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${src} PROPERTIES
                                  SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
  endif()
endfunction()

# KORVEL_UNITY_TESTS compiles each test program a batch of test files at a
# time: a test file then costs about a third of its cost alone (one parse of
# GoogleTest and the shared headers, one copy of each inline function per
# batch). .ci/run's sanitizer trees use it; a developer's tree compiles each
# test file alone (an edit recompiles one file, not its batch). Library
# sources are not affected (KORVEL_UNITY), so a library header that misses
# an include still fails in the tests' tree; a test file may lean on an
# include that another file of its batch makes.
# A batch is fixed by a file's place in the folder's whole sorted list of
# test files, so a program built from some of the files (ThreadSanitizer)
# batches them as the whole program does. The files of a batch share one
# translation unit: their file-local names (`namespace {`, `static`),
# file-scope using-directives and macros must not clash. A file that clashes
# with others is listed in UNITY_SKIP (as <sub>/tests/<file>, relative to
# the folder) and compiled alone. KORVEL_UNITY_TESTS_APART lists batches
# ("<program>:batch<N>") whose files are compiled alone: scripts/test.sh
# fills it when a batch does not compile, so a clash costs CPU, not the run.
option(KORVEL_UNITY_TESTS "Compile the test programs' sources in batches" OFF)
set(KORVEL_UNITY_TESTS_APART "" CACHE STRING "Test batches compiled file by file (<program>:batch<N>)")
function(korvel_unity_tests target all_sources)
  if(NOT KORVEL_UNITY_TESTS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(skipped)
  foreach(src ${ARGN})
    list(APPEND skipped ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endforeach()
  set(index 0)
  foreach(src ${all_sources})
    if(NOT src IN_LIST skipped)
      math(EXPR group "${index} / 8")
      if(NOT "${target}:batch${group}" IN_LIST KORVEL_UNITY_TESTS_APART)
        set_source_files_properties(${src} PROPERTIES UNITY_GROUP "batch${group}")
      endif()
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
endfunction()

function(korvel_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;SUBDIRS;THREADS;UNITY_SKIP" ${ARGN})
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
    korvel_unity(${name} ${ARG_UNITY_SKIP})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(KORVEL_TESTS)
    file(GLOB test_sources CONFIGURE_DEPENDS ${test_globs})
    if(test_sources)
      # Under ThreadSanitizer only the threaded tests run (.ci/run), so the
      # program is built from the files that hold them; .ci/run checks that
      # it lists the same threaded tests as the full program
      # (scripts/threaded_tests.py).
      set(program_sources ${test_sources})
      if(KORVEL_TSAN)
        set(thread_patterns "TEST(_F|_P)?\\([^)]*Threads")
        foreach(pattern ${ARG_THREADS})
          string(REPLACE "." ";" parts ${pattern})
          list(GET parts 0 suite)
          list(GET parts 1 test)
          if(test STREQUAL "*")
            list(APPEND thread_patterns "TEST(_F|_P)?\\(${suite},")
          else()
            list(APPEND thread_patterns "TEST(_F|_P)?\\(${suite}, *${test}\\)")
          endif()
        endforeach()
        list(JOIN thread_patterns "|" thread_regex)
        set(threaded_sources)
        foreach(src ${test_sources})
          file(STRINGS ${src} hits REGEX "${thread_regex}")
          if(hits)
            list(APPEND threaded_sources ${src})
          endif()
        endforeach()
        if(threaded_sources)
          set(program_sources ${threaded_sources})
        endif()
      endif()
      add_executable(${name}_tests ${program_sources})
      korvel_unity_tests(${name}_tests "${test_sources}" ${ARG_UNITY_SKIP})
      target_compile_options(${name}_tests PRIVATE ${KORVEL_WARNINGS})
      target_link_libraries(${name}_tests PRIVATE ${name} testing ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      # Each program runs as a few shards of its tests rather than one
      # process per test: starting a large sanitizer-built program costs more
      # than most tests take. About one shard per four test files, at most 16.
      # The threaded subset is one test of its own with the label "threads".
      set(threaded "*Threads*" ${ARG_THREADS})
      list(JOIN threaded ":" threaded)
      list(LENGTH test_sources file_count)
      math(EXPR shards "(${file_count} + 3) / 4")
      if(shards GREATER 16)
        set(shards 16)
      endif()
      math(EXPR last_shard "${shards} - 1")
      foreach(shard RANGE 0 ${last_shard})
        add_test(NAME ${name}_tests.shard${shard}
                 COMMAND ${name}_tests "--gtest_filter=-${threaded}"
                 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        set_tests_properties(${name}_tests.shard${shard} PROPERTIES
          ENVIRONMENT "KORVEL_TEST_SOURCE=${CMAKE_CURRENT_SOURCE_DIR};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
      endforeach()
      # Only a program that holds threaded tests gets the threaded test, so
      # that a build of just those programs (ThreadSanitizer) runs them all.
      # The threaded subset is sharded as well (one shard per four files that
      # hold threaded tests): in a folder whose tests all start servers, one
      # process would be the longest test of the whole run.
      set(threaded_files 0)
      if(ARG_THREADS)
        set(threaded_files 1)
      endif()
      foreach(src ${test_sources})
        file(STRINGS ${src} hits REGEX "TEST(_F|_P)?\\([A-Za-z0-9_]*Threads")
        if(hits)
          math(EXPR threaded_files "${threaded_files} + 1")
        endif()
      endforeach()
      if(threaded_files GREATER 0)
        math(EXPR thread_shards "(${threaded_files} + 3) / 4")
        if(thread_shards GREATER 16)
          set(thread_shards 16)
        endif()
        math(EXPR last_thread_shard "${thread_shards} - 1")
        foreach(shard RANGE 0 ${last_thread_shard})
          add_test(NAME ${name}_tests.threads${shard}
                   COMMAND ${name}_tests "--gtest_filter=${threaded}"
                   WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
          set_tests_properties(${name}_tests.threads${shard} PROPERTIES
            ENVIRONMENT "KORVEL_TEST_SOURCE=${CMAKE_CURRENT_SOURCE_DIR};GTEST_TOTAL_SHARDS=${thread_shards};GTEST_SHARD_INDEX=${shard}"
            LABELS threads)
        endforeach()
      endif()
    endif()
  endif()
endfunction()

# Compiles into the test program `test_target`, as the macro `macro`, the
# path of the program `program` relative to the test program's own folder;
# testing/helper_program.h makes it whole at run time. No absolute path
# reaches a test source, so a compiler cache keeps it valid in a clone of
# the tree at another folder.
function(korvel_helper_program test_target macro program)
  target_compile_definitions(${test_target} PRIVATE
    ${macro}="$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,$<TARGET_FILE_DIR:${test_target}>>")
endfunction()
