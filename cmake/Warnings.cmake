# Warnings for our own code only; third-party sources (the grammars) do not link this target.
add_library(korvel_warnings INTERFACE)
target_compile_options(korvel_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
if(KORVEL_WERROR)
  target_compile_options(korvel_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()
