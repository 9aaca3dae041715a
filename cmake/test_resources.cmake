# What the heavy tests take of the machine. `ctest -j N` (scripts/test.sh runs it with N = nproc)
# starts a test only while the PROCESSORS of the tests running add up to at most N, and runs a
# RUN_SERIAL test alone: a parallel run then does not oversubscribe a machine that is already busy
# with a build. wj_test() applies its test's entry (properties reach only the tests of the folder
# that made them, hence the table).

# Whole programs in a window on a private display, with their own sound server, keyring and service.
foreach(_t wj_entry_start_tests wj_driver_program_tests wj_entry_check_tests wj_demo_shots_tests
        wj_setup_window_tests)
  set(WJ_TEST_RESOURCES_${_t} PROCESSORS 2)
endforeach()
# The update round: a whole program of some 200 MB served over TLS, hashed, swapped in and started.
set(WJ_TEST_RESOURCES_wj_entry_update_tests PROCESSORS 3)
# Screens in a real window against the service, with a voice room's real audio sessions.
foreach(_t wj_room_window_tests wj_settings_window_tests wj_account_window_tests)
  set(WJ_TEST_RESOURCES_${_t} PROCESSORS 2)
endforeach()
# Voice sessions in real time: two or three WebRTC peers and the media hub in one process.
foreach(_t wj_media_session_audio_test wj_core_media_session_tests wj_core_media_e2e_tests
        wj_media_negotiation_test test_service_media_relay)
  set(WJ_TEST_RESOURCES_${_t} PROCESSORS 3)
endforeach()
# Real-time audio through two device streams, where other tests' load would only add dropouts; and
# the voice sessions that keep every core busy on purpose.
set(WJ_TEST_RESOURCES_wj_media_roundtrip_audio_test RUN_SERIAL TRUE)
set(WJ_TEST_RESOURCES_wj_core_media_load_tests RUN_SERIAL TRUE)
unset(_t)

function(wj_test_resources name)
  if(DEFINED WJ_TEST_RESOURCES_${name})
    set_tests_properties(${name} PROPERTIES ${WJ_TEST_RESOURCES_${name}})
  endif()
endfunction()
