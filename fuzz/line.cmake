# libFuzzer target for the line server's request reader. Its sources are
# built again here with coverage and sanitizers.
if(TARGET veloxa_line_server)
  find_package(nlohmann_json 3 REQUIRED)
  add_library(veloxa_line_for_fuzz STATIC ${CMAKE_SOURCE_DIR}/line/Request.cpp)
  target_compile_options(veloxa_line_for_fuzz PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_libraries(veloxa_line_for_fuzz PUBLIC veloxa_platform nlohmann_json::nlohmann_json)
  veloxa_source_folders(veloxa_line_for_fuzz PUBLIC line)

  add_executable(fuzz_line_request ${CMAKE_CURRENT_LIST_DIR}/line_request.cpp)
  target_compile_options(fuzz_line_request PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(fuzz_line_request PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_line_request PRIVATE veloxa_line_for_fuzz)
endif()
