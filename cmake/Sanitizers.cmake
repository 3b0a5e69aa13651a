# Address and undefined-behaviour sanitizers, applied to our code and the programs that link it.
add_library(korvel_sanitizers INTERFACE)
if(KORVEL_SANITIZE)
  target_compile_options(korvel_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(korvel_sanitizers INTERFACE -fsanitize=address,undefined)
  # Fixed-address programs: a position-independent one applies about 1.7 million relocations (the
  # sanitizers' records of every global and every check) each time it starts, most of a short
  # command's run time, and the tests start these programs thousands of times.
  target_link_options(korvel_sanitizers INTERFACE -no-pie)
endif()
