ostravel_add_fuzz_target(manifest_fuzz manifest_fuzz.cpp LIBS ostravel::core)
