# The platform layer on Windows: the same interfaces, the system's own services. The
# libraries keep their Linux names so that the packages above link them unchanged.
quillmark_package(platform
  SOURCES windows/env_windows.cc windows/fs_windows.cc windows/net_windows.cc
          windows/proc_windows.cc windows/process_windows.cc windows/signals_windows.cc
          windows/registry_windows.cc windows/wide.cc
          atomic_file.cc damaged_file.cc file_credentials.cc file_lock.cc tcp_table.cc
  DEPS qm_base_light Threads::Threads ws2_32 iphlpapi advapi32 uuid
  TEST_DEPS qm_platform_keyring qm_platform_http qm_base)

add_library(qm_platform_keyring STATIC windows/credentials_windows.cc)
target_link_libraries(qm_platform_keyring PUBLIC qm_platform PRIVATE advapi32)

add_library(qm_platform_http STATIC windows/http_client_windows.cc)
target_link_libraries(qm_platform_http PUBLIC qm_platform PRIVATE winhttp)

if(QUILLMARK_TESTS)
  add_executable(platform_test_child windows/test_child.cc)
  target_link_libraries(platform_test_child PRIVATE qm_platform shell32)
  target_compile_definitions(platform_tests PRIVATE TEST_CHILD="$<TARGET_FILE:platform_test_child>")
  add_dependencies(platform_tests platform_test_child)
endif()
