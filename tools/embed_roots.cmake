# Writes OUTPUT, a C source that defines the built-in root certificates:
#   const char kelvory_built_in_roots[];  const unsigned long kelvory_built_in_roots_size;
# from the PEM files in ROOTS (a ;-separated list), concatenated in order.
# Run at build time: cmake -DOUTPUT=... -DROOTS=... -P embed_roots.cmake
set(pem "")
foreach(file IN LISTS ROOTS)
  file(READ "${file}" text)
  string(APPEND pem "${text}\n")
endforeach()
string(LENGTH "${pem}" size)
if(size EQUAL 0)
  message(FATAL_ERROR "no root certificates found")
endif()
file(WRITE "${OUTPUT}.tmp" "${pem}")
file(READ "${OUTPUT}.tmp" hex HEX)
file(REMOVE "${OUTPUT}.tmp")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "/* Generated from Debian's ca-certificates at build time. */\n"
  "const char kelvory_built_in_roots[] = {\n${bytes}0};\n"
  "const unsigned long kelvory_built_in_roots_size = ${size};\n")
