# The linker. Builds without link-time optimisation link with lld when the compiler can use it
# (scripts/setup installs it): the sanitizer build's programs, 70 to 230 MB with their debug
# information, link in about a third of GNU ld's time. Release builds keep the compiler's default
# linker: their grammar objects hold GCC's link-time-optimisation code, which lld cannot read.
include(CheckLinkerFlag)
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  check_linker_flag(CXX -fuse-ld=lld KORVEL_HAVE_LLD)
  if(KORVEL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
