# LoadHex from a disk file and from a package block. The reader itself is built
# with coverage and sanitizers so that libFuzzer can steer into it.
target_compile_options(veloxa_image PRIVATE -O2 -g -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)

foreach(name image_disk image_block)
  add_executable(fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp ${CMAKE_CURRENT_SOURCE_DIR}/image_check.cpp)
  target_compile_options(fuzz_${name} PRIVATE -O2 -g -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE veloxa_image)
endforeach()
