# The layer check on the product in miniature of testdata/layers: its clean tree passes,
# and each include or link planted into it fails the layers target with one line naming
# the file, the include and the target that does not link it.
#   cmake -DWORK=<scratch dir> -DGENERATOR=<generator> [-DMAKE_PROGRAM=…] [-DCXX_COMPILER=…]
#         -P check_layers_test.cmake
cmake_minimum_required(VERSION 3.25)
set(tree ${WORK}/tree)
file(REMOVE_RECURSE ${WORK})
file(COPY ${CMAKE_CURRENT_LIST_DIR}/testdata/layers/ DESTINATION ${tree})
set(failures "")

function(configure build)
  set(args -S ${tree} -B ${WORK}/${build} -G ${GENERATOR}
           -DQUILLMARK_CMAKE=${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  if(MAKE_PROGRAM)
    list(APPEND args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
  endif()
  if(CXX_COMPILER)
    list(APPEND args -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${args} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring the fixture (${ARGN}) failed:\n${out}")
  endif()
endfunction()

# Builds the layers target of <build>; `expected` empty: it must pass; else it must fail
# with exactly one violation, that one.
function(expect build case expected)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/${build} --target layers
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX MATCHALL "\n    [^\n]+" found "${out}")
  list(LENGTH found count)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" pattern "${expected}")
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      string(APPEND failures "${case}: the check failed:\n${out}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "${case}: the check passed, expected: ${expected}\n")
  elseif(NOT count EQUAL 1 OR NOT found MATCHES "^\n    ${pattern}$")
    string(APPEND failures "${case}: expected only: ${expected}\nreported:${found}\n")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

configure(tests)
expect(tests "clean tree" "")

# file | line planted at its end | the violation expected
set(plants
  "server/service.cc|#include \"relay/forward.h\"|src/server/service.cc: #include \"relay/forward.h\": qm_server links nothing of relay/ (it may include base, platform, server)"
  "base/clock.h|#include <app/app.h>|src/base/clock.h: #include <app/app.h>: qm_base links nothing of app/ (it may include base)"
  "testing/test_env.h|#include <shell/ui_server.h>|src/testing/test_env.h: #include <shell/ui_server.h>: qm_testing links nothing of shell/ (it may include base, platform, testing)"
  # Only app tests include it, but a fixture header answers to its own package.
  "testing/fake_clock.h|#include \"app/shell.h\"|src/testing/fake_clock.h: #include \"app/shell.h\": qm_testing links nothing of app/ (it may include base, platform, testing)"
  # The app links the service privately: its headers are not the shell's to include.
  "shell/ui_server.cc|#include \"server/service.h\"|src/shell/ui_server.cc: #include \"server/service.h\": qm_shell links nothing of server/ (it may include app, base, platform, relay, shell)"
  # What the app's tests link is not the app's.
  "app/app.h|#include \"testing/test_env.h\"|src/app/app.h: #include \"testing/test_env.h\": qm_app links nothing of testing/ (it may include app, base, platform, relay, server)"
  # A header included only by the app's tests answers to them; the tests do not link the shell.
  "app/test_app.h|#include \"shell/ui_server.h\"|src/app/test_app.h: #include \"shell/ui_server.h\": app_tests links nothing of shell/ (it may include app, base, platform, relay, server, testing)")
foreach(plant ${plants})
  string(REPLACE "|" ";" plant "${plant}")
  list(GET plant 0 file)
  list(GET plant 1 line)
  list(GET plant 2 expected)
  file(READ ${tree}/src/${file} original)
  file(APPEND ${tree}/src/${file} "${line}\n")
  expect(tests "${line} in ${file}" "${expected}")
  file(WRITE ${tree}/src/${file} "${original}")
endforeach()

# Without the test targets the test files are compiled by nothing and not checked.
configure(no_tests -DFIXTURE_TESTS=OFF)
expect(no_tests "clean tree without tests" "")

# Declaring the dependency does not make an include of a higher package right.
configure(upward -DUPWARD_LINK=ON)
expect(upward "qm_base linking qm_app"
       "CMakeLists.txt: qm_base links qm_app, but app/ comes after base/ in QUILLMARK_LAYERS")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
