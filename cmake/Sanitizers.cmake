# Address and undefined-behaviour sanitizers, applied to our code and the programs that link it.
add_library(korvel_sanitizers INTERFACE)
if(KORVEL_SANITIZE)
  target_compile_options(korvel_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(korvel_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
