# The ZIP reader's fuzz target (seeds: fuzz/seeds/zip/).
ostravel_add_fuzz_target(zip_fuzz zip_fuzz.cpp LIBS ostravel::zip)
