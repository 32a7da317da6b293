# Warnings and sanitizers as interface targets that every project target links.
add_library(palvo_warnings INTERFACE)
# clang has no -Wshadow=local; the fuzz preset builds with clang.
target_compile_options(palvo_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> $<$<CXX_COMPILER_ID:Clang>:-Wshadow-uncaptured-local>
  -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual -Wimplicit-fallthrough)
# g++ 12 reports std::string copies of short literals as out of bounds at -O2 (a known
# false positive of that release).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(palvo_warnings INTERFACE -Wno-array-bounds -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread)
endif()
# A source merged into a unity batch is a header to GCC, which then reports every
# coroutine frame that holds a type of the source's anonymous namespace.
target_compile_options(palvo_warnings INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>)
if(PALVO_WERROR)
  target_compile_options(palvo_warnings INTERFACE -Werror)
endif()

add_library(palvo_sanitizers INTERFACE)
if(PALVO_SANITIZE)
  # A vptr report is printed and the program goes on: out of file descriptors, the
  # runtime cannot check a dynamic type it has not met yet (it needs a pipe for that)
  # and reports a false error, which must not end a server that is shedding load.
  target_compile_options(palvo_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize-recover=vptr -fno-omit-frame-pointer)
  target_link_options(palvo_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
