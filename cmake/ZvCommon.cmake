# Shared compiler settings for every target of the suite.
set(ZV_WARNINGS -Wall -Wextra -Wformat=2 -Wno-unused-parameter $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
if(ZV_WERROR)
  list(APPEND ZV_WARNINGS -Werror)
endif()

if(ZV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # GCC's flow analysis reports false "may be used uninitialized" inside the standard library
  # (std::function within std::regex) once the sanitizers instrument it.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  add_link_options(-fsanitize=address,undefined)
endif()

# Apply the suite's warning set to a target: zv_target_warnings(<target>)
function(zv_target_warnings tgt)
  target_compile_options(${tgt} PRIVATE ${ZV_WARNINGS})
endfunction()

# Register a GoogleTest executable: zv_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...])
function(zv_add_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  zv_target_warnings(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # A list inside PROPERTIES must keep its semicolons escaped, or only the first label sticks.
  string(REPLACE ";" "\\;" labels "${A_LABELS}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}")
endfunction()

# Register a libFuzzer target (only with ZV_FUZZ and clang):
# zv_add_fuzzer(<name> SOURCES ... LIBS ... [SECONDS n])
# A CTest case runs it for a bounded time over its seed corpus (fuzz/corpus/<name>),
# and replays every kept crash input (fuzz/crashes/<name>).
function(zv_add_fuzzer name)
  cmake_parse_arguments(A "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ZV_FUZZ)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 30)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            ${PROJECT_SOURCE_DIR}/scripts/run-fuzzer.sh $<TARGET_FILE:${name}> ${A_SECONDS} ${corpus} ${work}
            ${PROJECT_SOURCE_DIR}/fuzz/crashes/${name})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
