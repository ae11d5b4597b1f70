ostravel_add_fuzz_target(chunk_index_fuzz chunk_index_fuzz.cpp LIBS ostravel::core)
