ostravel_add_fuzz_target(byteranges_fuzz byteranges_fuzz.cpp LIBS ostravel::core)
# The reader of range answers is private to the core.
target_include_directories(byteranges_fuzz PRIVATE "${PROJECT_SOURCE_DIR}/ostravel_patcher_core/src")
