# The ZIP reader's fuzz target (seeds: fuzz/seeds/zip/).
if(OSTRAVEL_FUZZ_ENGINE STREQUAL "libfuzzer")
  # The reader is what is being fuzzed, so it needs coverage feedback and the
  # sanitizers too. It is built a second time for this, so that the programs that
  # link the core in this build stay uninstrumented.
  get_target_property(zip_sources ostravel_zip SOURCES)
  get_target_property(zip_includes ostravel_zip INCLUDE_DIRECTORIES)
  get_target_property(zip_libraries ostravel_zip LINK_LIBRARIES)
  add_library(ostravel_zip_fuzzing STATIC ${zip_sources})
  target_include_directories(ostravel_zip_fuzzing PUBLIC ${zip_includes})
  target_link_libraries(ostravel_zip_fuzzing PUBLIC ${zip_libraries})
  target_compile_options(ostravel_zip_fuzzing PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  ostravel_set_warnings(ostravel_zip_fuzzing)
  ostravel_add_fuzz_target(zip_fuzz zip_fuzz.cpp LIBS ostravel_zip_fuzzing)
else()
  ostravel_add_fuzz_target(zip_fuzz zip_fuzz.cpp LIBS ostravel::zip)
endif()
