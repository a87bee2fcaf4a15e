# libFuzzer target for the package reader and the run mode a program takes
# from its package. Their sources are built again here with coverage and
# sanitizers, so the normal libraries stay untouched.
add_library(veloxa_container_for_fuzz STATIC
  ${CMAKE_SOURCE_DIR}/container/Kavex.cpp
  ${CMAKE_SOURCE_DIR}/container/RunValues.cpp
  ${CMAKE_SOURCE_DIR}/station/StartupRules.cpp
)
target_compile_options(veloxa_container_for_fuzz PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
target_link_libraries(veloxa_container_for_fuzz PUBLIC veloxa_platform ZLIB::ZLIB)
veloxa_source_folders(veloxa_container_for_fuzz PUBLIC container station)

add_executable(fuzz_package ${CMAKE_CURRENT_LIST_DIR}/package_open_fuzz.cpp)
target_compile_options(fuzz_package PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
target_link_options(fuzz_package PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_package PRIVATE veloxa_container_for_fuzz)
