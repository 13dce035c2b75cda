# Turns the network's weight file into a C++ source holding the bytes, after checking its
# SHA-256. Run as a build step:
#   cmake -DINPUT=<weights> -DOUTPUT=<cpp> -DEXPECTED_SHA256=<hex> -P embed_weights.cmake
foreach(var INPUT OUTPUT EXPECTED_SHA256)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_weights.cmake: ${var} is not set")
  endif()
endforeach()

file(SHA256 "${INPUT}" actual)
if(NOT actual STREQUAL EXPECTED_SHA256)
  message(FATAL_ERROR "${INPUT}: sha256 ${actual}, expected ${EXPECTED_SHA256}")
endif()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by embed_weights.cmake; do not edit.
// The published RNNoise model's weights (BSD-3-Clause).
#include \"embedded_weights.hpp\"

namespace lumo::vad::detail {

alignas(64) const unsigned char kEmbeddedWeights[${size}] = {
  ${bytes}
};

}  // namespace lumo::vad::detail
")
# Only touch the output when it changes, so a re-run does not force a recompile.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
