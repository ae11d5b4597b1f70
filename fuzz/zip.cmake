# The ZIP reader's fuzz target (seeds: fuzz/seeds/zip/).
ostravel_add_fuzz_target(zip_fuzz zip_fuzz.cpp LIBS ostravel::zip)
if(OSTRAVEL_FUZZ_ENGINE STREQUAL "libfuzzer")
  # The reader is what is being fuzzed: give it coverage feedback and the sanitizers too.
  target_compile_options(ostravel_zip PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
