# The frame decoder: acknowledgements and data frames from whatever bytes a
# line delivers. The link is built with coverage and sanitizers for it.
target_compile_options(veloxa_link PRIVATE -O2 -g -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)

add_executable(fuzz_frames ${CMAKE_CURRENT_LIST_DIR}/frames.cpp)
target_compile_options(fuzz_frames PRIVATE -O2 -g -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
target_link_options(fuzz_frames PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_frames PRIVATE veloxa_link)
