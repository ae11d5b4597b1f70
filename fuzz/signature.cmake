ostravel_add_fuzz_target(signature_fuzz signature_fuzz.cpp LIBS ostravel::core)
