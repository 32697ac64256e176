# Fails when a file of one package includes a header of a package above it.
# cmake "-DLAYERS=<lowest;...;highest>" -DSOURCE_DIR=<src> -P check_layers.cmake
set(index 0)
foreach(layer ${LAYERS})
  set(rank_${layer} ${index})
  math(EXPR index "${index} + 1")
endforeach()

set(violations "")
foreach(layer ${LAYERS})
  file(GLOB_RECURSE files "${SOURCE_DIR}/${layer}/*.cc" "${SOURCE_DIR}/${layer}/*.h"
       "${SOURCE_DIR}/${layer}/*.inc")
  foreach(file ${files})
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[^\"]*\"([a-z_]+)/.*$" "\\1" target "${line}")
      if(DEFINED rank_${target} AND rank_${target} GREATER rank_${layer})
        file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
        string(APPEND violations "  src/${rel}: ${line} (${layer} is below ${target})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "A package includes one above it:\n${violations}")
endif()
