# ostravel_set_warnings(target): the project's warning set, errors when OSTRAVEL_WERROR is on.
# Applied only to the project's own targets, never to third-party code.
function(ostravel_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough)
  if(OSTRAVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
