# Embeds a folder of front-end files as a table of Brotli streams (window 22) in a C++ source.
#   cmake -DASSET_DIR=... -DOUT_DIR=... -DOUT_CPP=... -DFUNCTION=... -DBROTLI=... -P EmbedAssets.cmake
# Each file becomes one .br file under OUT_DIR, pulled into the object with .incbin; the source
# names each stream's SHA-256, so it changes (and is rebuilt) whenever a stream does.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ASSET_DIR} ${ASSET_DIR}/*)
list(SORT files)
file(MAKE_DIRECTORY ${OUT_DIR})
set(asm "")
set(decls "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  set(br ${OUT_DIR}/${index}.br)
  execute_process(COMMAND ${BROTLI} --quality=11 --lgwin=22 --force --output=${br} ${ASSET_DIR}/${rel}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${rel}")
  endif()
  file(SHA256 ${br} digest)
  set(sym vek_asset_${FUNCTION}_${index})
  string(APPEND asm "    \".balign 16\\n${sym}_begin:\\n.incbin \\\"${br}\\\"\\n${sym}_end:\\n\"  // ${digest}\n")
  string(APPEND decls "extern \"C\" const unsigned char ${sym}_begin[];\nextern \"C\" const unsigned char ${sym}_end[];\n")
  string(APPEND entries "      {\"/${rel}\", ${sym}_begin, ${sym}_end},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT_CPP}.tmp "// Generated from ${ASSET_DIR} by cmake/EmbedAssets.cmake; do not edit.
#include <span>

#include \"shell/assets.hpp\"

__asm__(
    \".pushsection .rodata\\n\"
${asm}    \".popsection\\n\");

${decls}
namespace vek {

std::span<const EmbeddedAsset> ${FUNCTION}() {
  // Sorted by key.
  static const EmbeddedAsset table[] = {
${entries}  };
  return table;
}

}  // namespace vek
")
file(COPY_FILE ${OUT_CPP}.tmp ${OUT_CPP} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT_CPP}.tmp)
