# Project-wide warning flags; TALVERMIN_WERROR turns them into errors (CI sets it).
add_library(talvermin_warnings INTERFACE)
target_compile_options(talvermin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual)
if(TALVERMIN_WERROR)
  target_compile_options(talvermin_warnings INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports false -Wrestrict overlaps inside std::string at -O3 (GCC bug 105651).
  target_compile_options(talvermin_warnings INTERFACE -Wno-restrict)
endif()
