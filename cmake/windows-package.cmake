# What the Windows build adds once every package is declared: the installer, built with
# Debian's NSIS (makensis runs on the build machine), and the tests that start the relay.
find_program(QUILLMARK_MAKENSIS makensis REQUIRED)
set(QUILLMARK_INSTALLER ${PROJECT_BINARY_DIR}/Quillmark-${PROJECT_VERSION}-windows-amd64-setup.exe)
add_custom_command(OUTPUT ${QUILLMARK_INSTALLER}
  COMMAND ${QUILLMARK_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DEXE=$<TARGET_FILE:quillmark>
          -DOUTFILE=${QUILLMARK_INSTALLER} ${PROJECT_SOURCE_DIR}/dist/windows/quillmark.nsi
  DEPENDS quillmark ${PROJECT_SOURCE_DIR}/dist/windows/quillmark.nsi
  COMMENT "Building the Windows installer"
  VERBATIM)
add_custom_target(installer ALL DEPENDS ${QUILLMARK_INSTALLER})

if(QUILLMARK_TESTS)
  # Installs into the Wine profile and changes its registry: nothing else runs meanwhile.
  add_executable(windows_installer_tests src/windows_installer_test.cc)
  target_link_libraries(windows_installer_tests PRIVATE qm_platform qm_testing)
  target_compile_definitions(windows_installer_tests PRIVATE INSTALLER="${QUILLMARK_INSTALLER}"
    QUILLMARK_VERSION="${PROJECT_VERSION}")
  add_dependencies(windows_installer_tests installer)
  gtest_discover_tests(windows_installer_tests DISCOVERY_TIMEOUT 60 ${QUILLMARK_DISCOVERY}
    PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
endif()

if(TARGET endpoint_tests)
  # The relay executable posting to a real endpoint.
  target_compile_definitions(endpoint_tests PRIVATE QUILLMARK_EXE="$<TARGET_FILE:quillmark>")
  add_dependencies(endpoint_tests quillmark)
endif()
