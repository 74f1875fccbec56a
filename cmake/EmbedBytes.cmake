# cmake -DINPUT=file -DOUTPUT=source.cpp -DNAME=symbol -P EmbedBytes.cmake
# Writes a C++ source defining `ostrel::desktop::NAME`, a span over the bytes of INPUT.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
get_filename_component(input_name ${INPUT} NAME)
file(WRITE ${OUTPUT}.tmp
"// Written by the build from ${input_name}; do not edit.
#include <cstddef>
#include <span>

namespace ostrel::desktop {
namespace {
const unsigned char bytes[] = {
    ${bytes}
};
}  // namespace
extern const std::span<const unsigned char> ${NAME}(bytes, sizeof bytes);
}  // namespace ostrel::desktop
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
