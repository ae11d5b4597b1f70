ostravel_add_fuzz_target(manifest_fuzz manifest_fuzz.cpp LIBS ostravel::core)
# The comparison reader is private to the core.
target_include_directories(manifest_fuzz PRIVATE "${PROJECT_SOURCE_DIR}/ostravel_patcher_core/src")
