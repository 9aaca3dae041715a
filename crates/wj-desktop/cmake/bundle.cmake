# Application bundles from built programs:
#   wj_app_bundle(<target> BUNDLE <dir/Name.app> PROGRAM <executable target> NAME <file name in Contents/MacOS>
#                 [RESOURCES <bundle target>...] [KEY <Ed25519 private key, PEM>])
# The bundle is rebuilt from scratch; RESOURCES bundles are copied into Contents/Resources as they are
# (modes and links kept); nothing in the bundle is left writable by group or others, whatever the
# build's file-creation mask; with KEY the bundle gets its signed inventory from wj-bundle-sign.
function(wj_app_bundle target)
  cmake_parse_arguments(B "" "BUNDLE;PROGRAM;NAME;KEY" "RESOURCES" ${ARGN})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp)
  set(cmds
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${B_BUNDLE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${B_BUNDLE}/Contents/MacOS
    COMMAND cp -p $<TARGET_FILE:${B_PROGRAM}> ${B_BUNDLE}/Contents/MacOS/${B_NAME})
  set(deps ${B_PROGRAM})
  foreach(res IN LISTS B_RESOURCES)
    get_target_property(res_dir ${res} WJ_BUNDLE_DIR)
    get_target_property(res_stamp ${res} WJ_BUNDLE_STAMP)
    list(APPEND cmds
      COMMAND ${CMAKE_COMMAND} -E make_directory ${B_BUNDLE}/Contents/Resources
      COMMAND cp -a ${res_dir} ${B_BUNDLE}/Contents/Resources/)
    list(APPEND deps ${res} ${res_stamp})
  endforeach()
  list(APPEND cmds COMMAND chmod -R go-w ${B_BUNDLE})
  if(B_KEY)
    list(APPEND cmds COMMAND $<TARGET_FILE:wj-bundle-sign> --key ${B_KEY} ${B_BUNDLE})
    list(APPEND deps wj-bundle-sign ${B_KEY})
  endif()
  add_custom_command(OUTPUT ${stamp} ${cmds}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${deps}
    COMMENT "Assembling ${B_BUNDLE}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${stamp})
  set_target_properties(${target} PROPERTIES WJ_BUNDLE_DIR ${B_BUNDLE} WJ_BUNDLE_STAMP ${stamp})
endfunction()
