ostravel_add_fuzz_target(paths_fuzz paths_fuzz.cpp LIBS ostravel::core)
