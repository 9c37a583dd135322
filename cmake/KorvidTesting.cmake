# korvid_add_test(NAME name SOURCES ... LIBS ... [DAEMON])
# One ctest entry per test binary. DAEMON marks suites that start a real
# daemon: they share the kernel's uevent broadcast and the IPC socket name, so
# they take a common resource lock and never run at the same time.
function(korvid_add_test)
  if(NOT KORVID_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "DAEMON" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_DAEMON)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK korvid_daemon
      ENVIRONMENT "KORVID_BINARY_DIR=${CMAKE_BINARY_DIR};KORVID_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()

# korvid_add_benchmark(NAME name SOURCES ... LIBS ...)
function(korvid_add_benchmark)
  if(NOT KORVID_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# korvid_add_fuzzer(NAME name SOURCES ... LIBS ... CORPUS dir [DICT file])
# Only in the fuzzing build (KORVID_FUZZ): a libFuzzer executable, and a test
# that runs it once over every input of its seed corpus without mutating, so
# the corpus stays a regression suite. scripts/fuzz.sh finds the targets in
# fuzzers.tsv in the build directory.
function(korvid_add_fuzzer)
  if(NOT KORVID_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS}")
  set(dict "")
  if(F_DICT)
    set(dict "${CMAKE_CURRENT_SOURCE_DIR}/${F_DICT}")
  endif()
  add_test(NAME ${F_NAME}_corpus COMMAND ${F_NAME} -runs=0 ${corpus})
  set_tests_properties(${F_NAME}_corpus PROPERTIES TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY KORVID_FUZZERS
    "${F_NAME}\t$<TARGET_FILE:${F_NAME}>\t${corpus}\t${dict}")
endfunction()

function(korvid_write_fuzzer_list)
  get_property(fuzzers GLOBAL PROPERTY KORVID_FUZZERS)
  list(JOIN fuzzers "\n" lines)
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzzers.tsv" CONTENT "${lines}\n")
endfunction()
