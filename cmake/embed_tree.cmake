# Turns every file under a folder into one C++ source: a table of (path below the folder
# with a leading "/", bytes), in path order.
# cmake -DDIR=<folder> -DOUTPUT=<file.cc> -DSYMBOL=<name> -DNAMESPACE=<ns> -P embed_tree.cmake
file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
set(arrays "")
set(rows "")
set(index 0)
foreach(rel ${files})
  file(READ "${DIR}/${rel}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
  if(bytes STREQUAL "")
    set(bytes "'\\\\0'")
  endif()
  string(APPEND arrays "constexpr char k${index}[] = {\n    ${bytes}};\n")
  file(SIZE "${DIR}/${rel}" size)
  string(APPEND rows "    {\"/${rel}\", std::string_view(k${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${DIR}; do not edit.
#include <span>
#include <string_view>
#include <utility>

namespace ${NAMESPACE} {
namespace {
${arrays}
constexpr std::pair<std::string_view, std::string_view> kTable[] = {
${rows}};
}  // namespace
extern const std::span<const std::pair<std::string_view, std::string_view>> ${SYMBOL};
const std::span<const std::pair<std::string_view, std::string_view>> ${SYMBOL}(kTable);
}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
