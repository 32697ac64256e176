# The layer rule: a file under src/ includes only the packages (folders under src/) that
# the targets compiling it link, and a package in QUILLMARK_LAYERS links only packages
# listed before it. The rule is read from the targets themselves, so a new package or
# library is under it as soon as it is declared.
#
# At the end of configuration this writes, for every library and executable whose folder
# or sources lie under src/, its folder, its sources, the libraries it links directly and
# the ones whose headers it may include (what it links, plus their PUBLIC and INTERFACE
# dependencies, transitively: what CMake gives it usage requirements of). The layers
# target (QUILLMARK_LAYERS_CHECK) runs cmake/check_layers.cmake over that map on every
# build.

set(QUILLMARK_LAYERS_MAP ${PROJECT_BINARY_DIR}/layers_map.cmake)
set(QUILLMARK_LAYERS_CHECK ${CMAKE_COMMAND} -DMAP=${QUILLMARK_LAYERS_MAP}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/src -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)

function(_quillmark_layer_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _quillmark_layer_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A link item as a target of this project, or empty: link-only items (PRIVATE dependencies
# of a static library), generator expressions, files and imported targets give none.
function(_quillmark_layer_link item out)
  set(${out} "" PARENT_SCOPE)
  if(item MATCHES "^::@" OR item MATCHES "\\$<" OR NOT TARGET "${item}")
    return()
  endif()
  get_target_property(aliased "${item}" ALIASED_TARGET)
  if(aliased)
    set(item ${aliased})
  endif()
  get_target_property(imported "${item}" IMPORTED)
  if(NOT imported)
    set(${out} ${item} PARENT_SCOPE)
  endif()
endfunction()

function(_quillmark_write_layers_map)
  set(src ${PROJECT_SOURCE_DIR}/src)
  _quillmark_layer_targets(${PROJECT_SOURCE_DIR} all)
  set(map "# Written by cmake/layers.cmake at configuration; read by cmake/check_layers.cmake.\n")
  string(APPEND map "set(LAYER_ORDER \"${QUILLMARK_LAYERS}\")\n")
  set(listed "")
  foreach(target ${all})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "LIBRARY$|^EXECUTABLE$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(files "")
    foreach(file ${sources})
      if(file MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${dir} NORMALIZE)
      cmake_path(IS_PREFIX src "${file}" NORMALIZE in_src)
      if(in_src)
        cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${src})
        list(APPEND files ${file})
      endif()
    endforeach()
    # A target belongs to the folder of its sources, else to the one declaring it.
    if(files)
      list(GET files 0 folder)
    else()
      cmake_path(IS_PREFIX src "${dir}" NORMALIZE under)
      if(NOT under)
        continue()
      endif()
      cmake_path(RELATIVE_PATH dir BASE_DIRECTORY ${src} OUTPUT_VARIABLE folder)
      string(APPEND folder "/")
    endif()
    if(folder MATCHES "^([^./][^/]*)/")
      set(folder ${CMAKE_MATCH_1})
    else()
      set(folder "")
    endif()

    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(queue ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(queue ${target} LINK_LIBRARIES)
    endif()
    if(NOT queue)
      set(queue "")
    endif()
    set(direct "")
    foreach(item ${queue})
      _quillmark_layer_link("${item}" dep)
      list(APPEND direct ${dep})
    endforeach()
    list(REMOVE_DUPLICATES direct)
    set(reach "")
    set(queue ${direct})
    while(queue)
      list(POP_FRONT queue dep)
      if(dep IN_LIST reach)
        continue()
      endif()
      list(APPEND reach ${dep})
      get_target_property(next ${dep} INTERFACE_LINK_LIBRARIES)
      foreach(item ${next})
        _quillmark_layer_link("${item}" more)
        list(APPEND queue ${more})
      endforeach()
    endwhile()

    list(APPEND listed ${target})
    cmake_path(APPEND dir CMakeLists.txt OUTPUT_VARIABLE where)
    cmake_path(RELATIVE_PATH where BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    string(APPEND map "set(LAYER_${target}_FOLDER \"${folder}\")\n"
                      "set(LAYER_${target}_LISTFILE \"${where}\")\n"
                      "set(LAYER_${target}_SOURCES \"${files}\")\n"
                      "set(LAYER_${target}_LINKS \"${direct}\")\n"
                      "set(LAYER_${target}_REACH \"${reach}\")\n")
  endforeach()
  string(APPEND map "set(LAYER_TARGETS \"${listed}\")\n")
  file(CONFIGURE OUTPUT ${QUILLMARK_LAYERS_MAP} CONTENT "${map}" @ONLY)
endfunction()

cmake_language(DEFER CALL _quillmark_write_layers_map)

if(QUILLMARK_TESTS)
  # The check itself, on a small product of its own with a planted include for each gap.
  add_test(NAME layers_check
    COMMAND ${CMAKE_COMMAND} -DWORK=${PROJECT_BINARY_DIR}/layers_check
            "-DGENERATOR=${CMAKE_GENERATOR}" -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
            -DCXX_COMPILER=${CMAKE_CXX_COMPILER} -P ${CMAKE_CURRENT_LIST_DIR}/check_layers_test.cmake)
  set_tests_properties(layers_check PROPERTIES TIMEOUT 120)
endif()
