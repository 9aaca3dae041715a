# The installer's procedure (check, copy, swap, start), the bundle signing tool, and the bundles.
include(${CMAKE_CURRENT_LIST_DIR}/bundle.cmake)

find_package(OpenSSL 3 REQUIRED)

add_library(wj_setup_install STATIC
  src/setup/inventory.cpp
  src/setup/bundle_check.cpp
  src/setup/tree_ops.cpp
  src/setup/install.cpp
  src/setup/launch.cpp)
target_include_directories(wj_setup_install PUBLIC include)
target_link_libraries(wj_setup_install
  PUBLIC wj_release tl::expected
  PRIVATE fmt::fmt nlohmann_json::nlohmann_json OpenSSL::Crypto)

add_executable(wj-bundle-sign src/setup/bundle_sign_main.cpp)
target_link_libraries(wj-bundle-sign PRIVATE wj_setup_install wj_release OpenSSL::Crypto)

# Tavrin.app and the installer's bundle carrying it, once both programs are targets. Set
# WJ_PUBLISHER_KEY_FILE (a key from `wj-bundle-sign --new-key`, kept outside the tree) to sign
# Tavrin.app; the build configuration must list that key's public half.
set(WJ_PUBLISHER_KEY_FILE "" CACHE FILEPATH "Ed25519 private key (PEM) that signs Tavrin.app")
function(_wj_release_bundles)
  if(WJ_FUZZ OR NOT TARGET wj-desktop OR NOT TARGET wj-setup)
    return()
  endif()
  set(key_arg)
  if(WJ_PUBLISHER_KEY_FILE)
    set(key_arg KEY ${WJ_PUBLISHER_KEY_FILE})
  endif()
  wj_app_bundle(wj_bundle_client BUNDLE ${CMAKE_BINARY_DIR}/bundles/Tavrin.app
    PROGRAM wj-desktop NAME wj-desktop ${key_arg})
  wj_app_bundle(wj_bundle_setup BUNDLE ${CMAKE_BINARY_DIR}/bundles/wj-setup.app
    PROGRAM wj-setup NAME wj-setup RESOURCES wj_bundle_client)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _wj_release_bundles)

if(NOT WJ_FUZZ)
  # Test stand-ins: a client that notes its start, and a driver of the procedure that runs from
  # inside an installer bundle as the real installer does.
  add_executable(wj_setup_stand_in tests/setup/stand_in_client.cpp)
  add_executable(wj_setup_probe tests/setup/probe_main.cpp)
  target_link_libraries(wj_setup_probe PRIVATE wj_setup_install wj_release)

  # Bundles assembled and signed by the build itself, with a key made for this build tree.
  set(_fixture ${CMAKE_CURRENT_BINARY_DIR}/setup-fixture)
  add_custom_command(OUTPUT ${_fixture}/test-key.pem
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_fixture}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${_fixture}/test-key.pem
    COMMAND $<TARGET_FILE:wj-bundle-sign> --new-key ${_fixture}/test-key.pem
    DEPENDS wj-bundle-sign
    VERBATIM)
  wj_app_bundle(wj_fixture_client_bundle BUNDLE ${_fixture}/Tavrin.app
    PROGRAM wj_setup_stand_in NAME wj-desktop KEY ${_fixture}/test-key.pem)
  wj_app_bundle(wj_fixture_setup_bundle BUNDLE ${_fixture}/wj-setup.app
    PROGRAM wj_setup_probe NAME wj-setup RESOURCES wj_fixture_client_bundle)
endif()

wj_test(wj_setup_install_tests
  SOURCES tests/setup/setup_support.cpp tests/setup/inventory_test.cpp tests/setup/tree_test.cpp
          tests/setup/bounded_read_test.cpp tests/setup/install_test.cpp tests/setup/process_test.cpp
  LIBS wj_setup_install wj_release wj_release_test_keys fmt::fmt
  LABELS unit)
if(NOT WJ_FUZZ)
  add_dependencies(wj_setup_install_tests wj_fixture_setup_bundle wj_setup_probe wj_setup_stand_in)
  target_compile_definitions(wj_setup_install_tests PRIVATE
    WJ_TEST_PROBE="$<TARGET_FILE:wj_setup_probe>"
    WJ_TEST_STAND_IN="$<TARGET_FILE:wj_setup_stand_in>"
    WJ_TEST_BUNDLE_SIGN="$<TARGET_FILE:wj-bundle-sign>"
    WJ_TEST_FIXTURE_DIR="${_fixture}")
endif()

wj_bench(bench_setup SOURCES bench/setup_bench.cpp LIBS wj_setup_install wj_release_test_keys)

# ---- The installer's window: screens, close rule, the wj-setup program ----
if(TARGET wj_kit)
  add_library(wj_setup_ui STATIC src/setup/screens.cpp src/setup/setup_state.cpp src/setup/program.cpp)
  target_link_libraries(wj_setup_ui PUBLIC wj_setup_install wj_kit PRIVATE wj_updater)

  # The fuzzing tree defines the programs but builds only the fuzzers.
  set(_setup_exclude)
  if(WJ_FUZZ)
    set(_setup_exclude EXCLUDE_FROM_ALL)
  endif()
  add_executable(wj-setup ${_setup_exclude} src/setup/setup_main.cpp)
  target_link_libraries(wj-setup PRIVATE wj_setup_ui wj_shell_config wj_shell_config_values)

  # The same program reading its build configuration from WJ_TEST_BUILD_CONFIG, for tests only.
  add_executable(wj_setup_test_program ${_setup_exclude} src/setup/setup_main.cpp)
  target_link_libraries(wj_setup_test_program PRIVATE wj_setup_ui wj_shell_config wj_shell_config_testenv)
  pkg_check_modules(WJ_SETUP_XTEST REQUIRED IMPORTED_TARGET x11 xtst)

  set(_setup_ui_test_defs WJ_TEST_SETUP_PROGRAM="$<TARGET_FILE:wj-setup>"
      WJ_TEST_SETUP_TEST_PROGRAM="$<TARGET_FILE:wj_setup_test_program>"
      WJ_SETUP_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/setup/golden")
  wj_test(wj_setup_ui_tests
    SOURCES tests/setup/setup_support.cpp tests/setup/window_support.cpp tests/setup/window_test.cpp
    LIBS wj_setup_ui wj_release_test_keys wj_ui_golden fmt::fmt
    LABELS unit)
  add_dependencies(wj_setup_ui_tests wj-setup)
  target_compile_definitions(wj_setup_ui_tests PRIVATE ${_setup_ui_test_defs})

  wj_test(wj_setup_window_tests
    SOURCES tests/setup/setup_support.cpp tests/setup/window_support.cpp tests/setup/x_pointer.cpp
            tests/setup/window_display_test.cpp
    LIBS wj_setup_ui wj_release_test_keys wj_ui_golden fmt::fmt PkgConfig::WJ_SETUP_XTEST
    LABELS window
    WRAPPER platform/ui/tests/with_display.sh)
  add_dependencies(wj_setup_window_tests wj-setup wj_setup_test_program)
  target_compile_definitions(wj_setup_window_tests PRIVATE ${_setup_ui_test_defs})
endif()
