# cmake -DICONS=<folder> -DOUT=<file.cpp> -P embed_icons.cmake
# Writes the tray icon PNGs as byte arrays, look by look, each in size order.
set(looks idle dictating transcribing synthesizing speaking recording processing)
set(sizes 16 22 32 48)
set(arrays "")
set(table "")
foreach(look ${looks})
  foreach(size ${sizes})
    file(READ ${ICONS}/${look}-${size}.png hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
    string(APPEND arrays "const unsigned char k_${look}_${size}[] = {\n${bytes}};\n")
    string(APPEND table "    {k_${look}_${size}, sizeof k_${look}_${size}, ${size}},\n")
  endforeach()
endforeach()
file(WRITE ${OUT}.tmp "// Made by src/tray/embed_icons.cmake from src/tray/icons; do not edit.
#include \"tray/icon_data.hpp\"

namespace parlox::tray {
namespace {
${arrays}
const EmbeddedIcon kIcons[] = {
${table}};
}  // namespace

std::span<const EmbeddedIcon> embedded_tray_icons() { return kIcons; }

}  // namespace parlox::tray
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
