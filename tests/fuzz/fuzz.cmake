# libFuzzer targets, one per tests/fuzz/<name>_fuzz.cpp; scripts/fuzz builds
# and runs them over a copy of tests/fuzz/corpus.
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_fuzz.cpp)
foreach(src ${fuzz_sources})
  get_filename_component(stem ${src} NAME_WE)
  add_executable(${stem} ${src})
  target_include_directories(${stem} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${stem} PRIVATE pour shell)
  target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
endforeach()
