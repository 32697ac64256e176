# The Windows build (cmake/windows-toolchain.cmake): the packages that need no library
# beyond the system's and the header-only ones. libcurl, OpenSSL, SQLite and the Boost
# libraries have no mingw build here, so the service is left out; the platform layer uses
# WinHTTP, BCrypt, Winsock and the Credential Manager instead, and RE2 and simdjson come
# from small stand-ins in src/platform/windows/compat/.
set(QUILLMARK_WINDOWS_INCLUDE ${QUILLMARK_WINDOWS_DEPS}/include)
if(NOT EXISTS ${QUILLMARK_WINDOWS_INCLUDE}/nlohmann/json.hpp)
  message(FATAL_ERROR "QUILLMARK_WINDOWS_DEPS must name the folder scripts/build --windows prepares")
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${QUILLMARK_WINDOWS_INCLUDE})
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${QUILLMARK_WINDOWS_INCLUDE})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
# RE2's interface over std::regex, for the simple patterns of the packages built here.
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_include_directories(PkgConfig::RE2 INTERFACE ${PROJECT_SOURCE_DIR}/src/platform/windows/compat)
# simdjson's DOM interface over nlohmann's parser, for capture's readers.
add_library(simdjson::simdjson INTERFACE IMPORTED)
target_include_directories(simdjson::simdjson INTERFACE ${PROJECT_SOURCE_DIR}/src/platform/windows/compat)
target_link_libraries(simdjson::simdjson INTERFACE nlohmann_json::nlohmann_json)
add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
target_include_directories(tomlplusplus::tomlplusplus SYSTEM INTERFACE ${QUILLMARK_WINDOWS_INCLUDE})

# Windows 10 and later; wide-character API throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

# The tests run under Wine in the build folder's own prefix (scripts/wine-session).
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run ${PROJECT_BINARY_DIR}/wineprefix)

set(QUILLMARK_WINDOWS_LAYERS base platform protocol relay endpoint capture outbox delivery codex agents updater
  app shell)
# Tests are found when the suite runs, inside the Wine session, not at build time.
set(QUILLMARK_DISCOVERY DISCOVERY_MODE PRE_TEST)
# Tests that drive POSIX tools or file modes; the Windows layer has its own in
# src/platform/windows/.
set(_src ${PROJECT_SOURCE_DIR}/src)
set(QUILLMARK_POSIX_ONLY_TESTS
  ${_src}/platform/atomic_file_test.cc ${_src}/platform/file_lock_test.cc
  ${_src}/platform/fs_test.cc ${_src}/platform/process_test.cc
  # Another user through fork and setuid (src/testing/other_user.h).
  ${_src}/platform/net_test.cc
  ${_src}/protocol/runtime_file_test.cc
  ${_src}/relay/codex_origin_test.cc ${_src}/relay/codex_paths_test.cc
  ${_src}/relay/endpoint_file_test.cc ${_src}/relay/spool_test.cc
  ${_src}/endpoint/server_test.cc ${_src}/outbox/outbox_crash_test.cc ${_src}/codex/discovery_test.cc
  # Codex stand-ins written as shell scripts.
  ${_src}/codex/consent_test.cc ${_src}/codex/hook_origin_test.cc ${_src}/codex/inspect_test.cc
  ${_src}/agents/registry_test.cc ${_src}/agents/codex/real_codex_test.cc
  # Homes found through HOME, POSIX command forms and agents stood in for by shell scripts.
  ${_src}/agents/additional_test.cc ${_src}/agents/deepseek/integration_test.cc
  # The product website over TLS (cpp-httplib and OpenSSL); installers stood in for by
  # shell scripts.
  ${_src}/updater/release_test.cc ${_src}/updater/handoff_test.cc
  # A service in a forked process.
  ${_src}/delivery/client_test.cc
  # Symbolic links and FIFOs made with POSIX calls; homes found through HOME.
  ${_src}/capture/transcript_posix_test.cc
  # The autostart entry and user unit of Linux (the Run key's test is app/windows/); the
  # tray's D-Bus item.
  ${_src}/app/autostart_test.cc ${_src}/shell/tray_test.cc
  # The product website over TLS, as for the updater's own tests.
  ${_src}/app/update_test.cc
  # Links planted at the trace file's name with symlink().
  ${_src}/app/hook_trace_test.cc
  # Codex homes as found on Linux (as in codex/discovery_test.cc); a relay stood in for by
  # a shell script; settings, capability and autostart files with POSIX modes and the
  # Linux autostart forms.
  ${_src}/app/app_codex_test.cc ${_src}/app/doctor_test.cc ${_src}/app/operations_test.cc
  ${_src}/app/settings_test.cc
  # The single-instance socket is AF_UNIX, which Wine 8 lacks.
  ${_src}/app/instance_guard_test.cc)
