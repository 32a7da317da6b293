# Turns a file into a C++ source defining `std::string_view metrics::<FUNCTION>() noexcept`
# that returns its bytes. Run as: cmake -DINPUT=... -DOUTPUT=... -DFUNCTION=... [-DCRLF=ON] -P embed.cmake
# CRLF=ON ends the text's lines with a carriage return and a line feed (Windows build).
if(CRLF)
  file(READ "${INPUT}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  set(converted "${OUTPUT}.crlf")
  file(WRITE "${converted}" "${text}")
  file(READ "${converted}" hex HEX)
else()
  file(READ "${INPUT}" hex HEX)
endif()
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the initializer into lines of 32 bytes to keep the generated file readable.
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include <cstddef>
#include <string_view>

#include \"metrics/assets.hpp\"

namespace metrics {
namespace {
const unsigned char kBytes[${size} + 1] = {
${bytes}0x00};
}  // namespace

std::string_view ${FUNCTION}() noexcept {
  return {reinterpret_cast<const char*>(kBytes), std::size_t{${size}}};
}
}  // namespace metrics
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
