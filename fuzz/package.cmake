# libFuzzer target for the package reader. The package sources are built again
# here with coverage and sanitizers, so the normal library stays untouched.
add_library(veloxa_package_fuzzed STATIC
  ${CMAKE_SOURCE_DIR}/package/Kavex.cpp
  ${CMAKE_SOURCE_DIR}/package/RunValues.cpp
)
target_compile_options(veloxa_package_fuzzed PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
target_link_libraries(veloxa_package_fuzzed PUBLIC ZLIB::ZLIB)

add_executable(package_fuzz ${CMAKE_CURRENT_LIST_DIR}/package_open_fuzz.cpp)
target_compile_options(package_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
target_link_options(package_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(package_fuzz PRIVATE veloxa_package_fuzzed)
