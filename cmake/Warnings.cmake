# One place for the warning set; every target of ours links velastro_warnings.
add_library(velastro_warnings INTERFACE)
target_compile_options(velastro_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(VELASTRO_WERROR)
  target_compile_options(velastro_warnings INTERFACE -Werror)
endif()
