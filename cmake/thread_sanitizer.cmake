# -DTARVANE_TSAN=ON: the whole build under ThreadSanitizer (build-tsan/, scripts/tsan). It cannot
# be combined with the AddressSanitizer build.
option(TARVANE_TSAN "Build with ThreadSanitizer" OFF)
if(TARVANE_TSAN)
  if(TARVANE_SANITIZE)
    message(FATAL_ERROR "TARVANE_TSAN and TARVANE_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
