# What the Windows build adds once every package is declared: the installer, built with
# Debian's NSIS (makensis runs on the build machine), and the tests that start the relay.
find_program(QUILLMARK_MAKENSIS makensis REQUIRED)

# The installer carries every program the build makes for the user: the entry agents
# start (installed as Quillmark.exe, the name the update helper looks for) and the
# instance's executables as far as this build has them. payload.nsh lists them for the
# install and the uninstall alike, so that the two cannot disagree.
set(QUILLMARK_PAYLOAD quillmark)
foreach(program quillmark-headless quillmark-desktop)
  if(TARGET ${program})
    list(APPEND QUILLMARK_PAYLOAD ${program})
  endif()
endforeach()
set(QUILLMARK_PAYLOAD_NAMES)
set(_install "!macro QuillmarkInstallFiles\n")
set(_remove "!macro QuillmarkRemoveFiles\n")
foreach(program IN LISTS QUILLMARK_PAYLOAD)
  if(program STREQUAL "quillmark")
    set(name Quillmark.exe)
  else()
    set(name ${program}.exe)
  endif()
  list(APPEND QUILLMARK_PAYLOAD_NAMES ${name})
  string(APPEND _install "  File \"/oname=${name}\" \"$<TARGET_FILE:${program}>\"\n")
  string(APPEND _remove "  Delete \"$INSTDIR\\${name}\"\n")
endforeach()
# The Start-menu entry opens the desktop instance; until the build has one, the entry.
if(TARGET quillmark-desktop)
  set(QUILLMARK_MENU_PROGRAM quillmark-desktop.exe)
else()
  set(QUILLMARK_MENU_PROGRAM Quillmark.exe)
endif()
set(QUILLMARK_PAYLOAD_NSH ${PROJECT_BINARY_DIR}/payload.nsh)
file(GENERATE OUTPUT ${QUILLMARK_PAYLOAD_NSH} CONTENT
  "${_install}!macroend\n${_remove}!macroend\n!define MENU_PROGRAM \"${QUILLMARK_MENU_PROGRAM}\"\n")

# An installer that says it is version, of the payload file's programs (built by the
# targets after it).
function(quillmark_installer out version payload)
  add_custom_command(OUTPUT ${out}
    COMMAND ${QUILLMARK_MAKENSIS} -V2 -DVERSION=${version} -DPAYLOAD=${payload}
            -DOUTFILE=${out} ${PROJECT_SOURCE_DIR}/dist/windows/quillmark.nsi
    DEPENDS ${ARGN} ${payload} ${PROJECT_SOURCE_DIR}/dist/windows/quillmark.nsi
    COMMENT "Building the Windows installer ${version}"
    VERBATIM)
endfunction()
set(QUILLMARK_INSTALLER ${PROJECT_BINARY_DIR}/Quillmark-${PROJECT_VERSION}-windows-amd64-setup.exe)
quillmark_installer(${QUILLMARK_INSTALLER} ${PROJECT_VERSION} ${QUILLMARK_PAYLOAD_NSH}
  ${QUILLMARK_PAYLOAD})
add_custom_target(installer ALL DEPENDS ${QUILLMARK_INSTALLER})

if(QUILLMARK_TESTS)
  # Installs into the Wine profile and changes its registry: nothing else runs meanwhile.
  add_executable(windows_installer_tests src/windows_installer_test.cc)
  string(REPLACE ";" "," _names "${QUILLMARK_PAYLOAD_NAMES}")
  target_link_libraries(windows_installer_tests PRIVATE qm_platform qm_testing ole32 uuid shell32)
  target_compile_definitions(windows_installer_tests PRIVATE INSTALLER="${QUILLMARK_INSTALLER}"
    QUILLMARK_VERSION="${PROJECT_VERSION}" INSTALLED_PROGRAMS="${_names}"
    MENU_PROGRAM="${QUILLMARK_MENU_PROGRAM}")
  add_dependencies(windows_installer_tests installer)
  gtest_discover_tests(windows_installer_tests DISCOVERY_TIMEOUT 60 ${QUILLMARK_DISCOVERY}
    PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
endif()

if(TARGET endpoint_tests)
  # The relay executable posting to a real endpoint.
  target_compile_definitions(endpoint_tests PRIVATE QUILLMARK_EXE="$<TARGET_FILE:quillmark>")
  add_dependencies(endpoint_tests quillmark)
endif()

# The relay against a minimal C client (bench/run-windows); the other benchmarks need
# packages the Windows build leaves out.
option(QUILLMARK_WINDOWS_BENCH "Build the Windows relay benchmark" ON)
if(QUILLMARK_WINDOWS_BENCH)
  add_executable(min_client bench/windows/min_client.c)
  target_compile_options(min_client PRIVATE -O2)
  target_link_libraries(min_client PRIVATE ws2_32)
  set_target_properties(min_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  add_executable(relay_bench bench/windows/relay_bench.cc)
  target_include_directories(relay_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(relay_bench PRIVATE qm_endpoint qm_relay)
  target_compile_definitions(relay_bench PRIVATE QUILLMARK_EXE="$<TARGET_FILE:quillmark>"
    MIN_CLIENT_EXE="$<TARGET_FILE:min_client>")
  set_target_properties(relay_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  add_dependencies(relay_bench quillmark min_client)
endif()

# Start at login through the Run key, ahead of the rest of the app package (which needs
# capture).
add_library(qm_app_autostart STATIC src/app/autostart_windows.cc)
target_include_directories(qm_app_autostart PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qm_app_autostart PUBLIC qm_platform)
if(QUILLMARK_TESTS)
  add_executable(app_autostart_tests src/app/windows/autostart_test.cc)
  target_link_libraries(app_autostart_tests PRIVATE qm_app_autostart qm_testing)
  # The Run key is the Wine profile's own; the installer's test changes it too.
  gtest_discover_tests(app_autostart_tests DISCOVERY_TIMEOUT 60 ${QUILLMARK_DISCOVERY}
    PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
endif()

# Self-update end to end: the installer of a newer version on a local HTTPS site (a
# fixture on the build machine), the instance's check, download and hand-off, the helper,
# the silent install and the new start. A stand-in takes the instance program's place
# where the build has none.
if(QUILLMARK_TESTS)
  find_program(QUILLMARK_PYTHON3 python3 REQUIRED)
  set(_new_version 99.0.0.0)
  set(_site ${PROJECT_BINARY_DIR}/update-site)
  add_executable(update_stand_in src/updater/windows/stand_in.cc)
  target_link_libraries(update_stand_in PRIVATE qm_updater)
  # The newer version's programs: the entry, and the stand-in in the instance program's
  # place, so that the update starts no instance that would outlive the test.
  set(_stand_in_payload ${PROJECT_BINARY_DIR}/update-test/payload.nsh)
  file(GENERATE OUTPUT ${_stand_in_payload} CONTENT
"!macro QuillmarkInstallFiles
  File \"/oname=Quillmark.exe\" \"$<TARGET_FILE:quillmark>\"
  File \"/oname=quillmark-headless.exe\" \"$<TARGET_FILE:update_stand_in>\"
!macroend
!macro QuillmarkRemoveFiles
  Delete \"$INSTDIR\\Quillmark.exe\"
  Delete \"$INSTDIR\\quillmark-headless.exe\"
!macroend
!define MENU_PROGRAM \"Quillmark.exe\"
")
  set(_newer ${PROJECT_BINARY_DIR}/update-test/Quillmark-${_new_version}-windows-amd64-setup.exe)
  # Once the build has the instance, the installed one updates itself through its page,
  # to an installer of the build's own programs.
  if(TARGET quillmark-headless)
    quillmark_installer(${_newer} ${_new_version} ${QUILLMARK_PAYLOAD_NSH} ${QUILLMARK_PAYLOAD})
  else()
    quillmark_installer(${_newer} ${_new_version} ${_stand_in_payload} quillmark update_stand_in)
  endif()
  add_custom_target(update_test_installer ALL DEPENDS ${_newer})
  add_executable(windows_update_tests src/windows_update_test.cc)
  target_link_libraries(windows_update_tests PRIVATE qm_updater qm_testing nlohmann_json::nlohmann_json
    crypt32)
  target_compile_definitions(windows_update_tests PRIVATE INSTALLER="${QUILLMARK_INSTALLER}"
    QUILLMARK_VERSION="${PROJECT_VERSION}" NEW_VERSION="${_new_version}" UPDATE_SITE="${_site}"
    STAND_IN="$<TARGET_FILE:update_stand_in>")
  add_dependencies(windows_update_tests installer update_test_installer update_stand_in)
  if(TARGET quillmark-headless)
    target_compile_definitions(windows_update_tests PRIVATE INSTANCE_BUILT)
  endif()
  set(_script ${PROJECT_SOURCE_DIR}/src/updater/windows/release_site.py)
  add_test(NAME windows_update_site_start
    COMMAND ${QUILLMARK_PYTHON3} ${_script} start ${_site} ${_newer} ${_new_version})
  add_test(NAME windows_update_site_stop COMMAND ${QUILLMARK_PYTHON3} ${_script} stop ${_site})
  set_tests_properties(windows_update_site_start PROPERTIES FIXTURES_SETUP windows_update_site)
  set_tests_properties(windows_update_site_stop PROPERTIES FIXTURES_CLEANUP windows_update_site)
  # Installs into the Wine profile, as the installer's test does: nothing else runs meanwhile.
  gtest_discover_tests(windows_update_tests DISCOVERY_TIMEOUT 60 ${QUILLMARK_DISCOVERY}
    PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE FIXTURES_REQUIRED windows_update_site)
endif()
