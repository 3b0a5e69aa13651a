# Warnings for our own code only; third-party sources (the grammars) do not link this target.
add_library(korvel_warnings INTERFACE)
target_compile_options(korvel_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
if(KORVEL_WERROR)
  target_compile_options(korvel_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()

# GCC 12 at -O3 inlines `"literal" + std::string` down to char_traits::copy and then reports a
# bogus -Wrestrict overlap of "9223372036854775810 or more bytes" (a known false positive of its
# string optimisation, fixed in GCC 13). It fires wherever that expression is inlined, so a list
# of files goes stale with every change; it is silenced for GCC 12 and older only.
target_compile_options(korvel_warnings INTERFACE
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
