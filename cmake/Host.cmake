# Native build of the portable pieces: tools that read the component's files
# and their unit tests. Nothing here includes a Windows header.
find_package(GTest)

add_compile_options(-Wall -Wextra -Werror)
add_library(qv_trace_codec STATIC ${PROJECT_SOURCE_DIR}/src/trace/codec.cpp)
target_include_directories(qv_trace_codec PUBLIC ${PROJECT_SOURCE_DIR}/src)
add_subdirectory(${PROJECT_SOURCE_DIR}/tools/qvtrace ${CMAKE_BINARY_DIR}/tools/qvtrace)
# The cipher of the legacy service's protected password.
add_library(qv_envelope_cipher STATIC ${PROJECT_SOURCE_DIR}/src/fingerprint/envelope_cipher.cpp)
target_include_directories(qv_envelope_cipher PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qv_envelope_cipher PUBLIC qv_trace_codec)

# Cost of reading damage, run by ./qv bench (a measurement, not a test).
add_executable(qvtrace_bench ${PROJECT_SOURCE_DIR}/tools/qvtrace/bench_reader.cpp)
target_link_libraries(qvtrace_bench PRIVATE qvtrace_reader)

if(GTest_FOUND)
  add_executable(qvtrace_host_tests
    ${PROJECT_SOURCE_DIR}/tests/trace/codec_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/qvtrace/reader_test.cpp)
  target_link_libraries(qvtrace_host_tests PRIVATE qvtrace_reader GTest::gtest GTest::gtest_main)
  add_test(NAME qvtrace_host_tests COMMAND qvtrace_host_tests)
  add_executable(envelope_cipher_host_tests ${PROJECT_SOURCE_DIR}/tests/fingerprint/envelope_cipher_test.cpp)
  target_include_directories(envelope_cipher_host_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(envelope_cipher_host_tests PRIVATE qv_envelope_cipher GTest::gtest GTest::gtest_main)
  add_test(NAME envelope_cipher_host_tests COMMAND envelope_cipher_host_tests)
  # The documentation's tables and the change log's version.
  add_executable(docs_host_tests ${PROJECT_SOURCE_DIR}/tests/docs/docs_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/docs/markdown_tables.cpp)
  target_include_directories(docs_host_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(docs_host_tests PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(docs_host_tests PRIVATE GTest::gtest GTest::gtest_main)
  add_test(NAME docs_host_tests COMMAND docs_host_tests)
endif()

# The summary ./qv soak prints (testing/soak-summary), against logs the test makes up.
add_test(NAME soak_summary COMMAND bash ${PROJECT_SOURCE_DIR}/tests/reliability/soak_summary_test.sh
  ${PROJECT_SOURCE_DIR}/testing/soak-summary)

# The clang tree's linker launcher (cmake/clang-mingw-link): what it drops and keeps, and a
# real link against the MinGW GCC's libstdc++.a with and without it.
add_test(NAME clang_mingw_link COMMAND bash ${PROJECT_SOURCE_DIR}/tests/build/clang_mingw_link_test.sh
  ${PROJECT_SOURCE_DIR}/cmake/clang-mingw-link)

# ./qv fuzz configures a tree of its own with clang and QV_FUZZ=ON.
option(QV_FUZZ "build the libFuzzer targets of the trace reader and the envelope cipher (clang)" OFF)
if(QV_FUZZ)
  add_executable(qvtrace_fuzz ${PROJECT_SOURCE_DIR}/tools/qvtrace/fuzz_reader.cpp
    ${PROJECT_SOURCE_DIR}/tools/qvtrace/reader.cpp ${PROJECT_SOURCE_DIR}/tools/qvtrace/cli.cpp
    ${PROJECT_SOURCE_DIR}/src/trace/codec.cpp)
  target_include_directories(qvtrace_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tools/qvtrace)
  target_compile_options(qvtrace_fuzz PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(qvtrace_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  add_executable(envelope_cipher_fuzz ${PROJECT_SOURCE_DIR}/tests/fingerprint/envelope_cipher_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/src/fingerprint/envelope_cipher.cpp)
  target_include_directories(envelope_cipher_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(envelope_cipher_fuzz PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(envelope_cipher_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  add_executable(qvtrace_fuzz_seed ${PROJECT_SOURCE_DIR}/tools/qvtrace/fuzz_seed.cpp)
  target_link_libraries(qvtrace_fuzz_seed PRIVATE qv_trace_codec)
endif()
