# Writes a C++ source that holds the icon drawings, the icon set's licence and our window icon
# as static byte arrays. Run as: cmake -DOUT=... -DICON_DIR=... -DICON_NAMES_FILE=icon_names.cmake
#   -DLICENSE=... -DWINDOW_ICON=... -P embed_assets.cmake
cmake_minimum_required(VERSION 3.25)
include(${ICON_NAMES_FILE})

function(_wj_bytes var file strip_comment)
  file(READ "${file}" _hex HEX)
  if(strip_comment)
    # The icon set puts a one-line licence comment before the root element; the licence is
    # embedded whole beside the drawings, so each document starts at <svg.
    string(FIND "${_hex}" "3c737667" _at)  # "<svg"
    if(_at GREATER 0)
      string(SUBSTRING "${_hex}" ${_at} -1 _hex)
    endif()
  endif()
  string(LENGTH "${_hex}" _n)
  math(EXPR _n "${_n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _body "${_hex}")
  string(REGEX REPLACE "(([^,]*,){24})" "\\1\n    " _body "${_body}")
  set(${var} "${_body}" PARENT_SCOPE)
  set(${var}_size ${_n} PARENT_SCOPE)
endfunction()

set(_src "// Generated at build time from the icon set and our artwork. Do not edit.\n")
string(APPEND _src "#include \"wj_desktop/embedded.hpp\"\n\nnamespace wj_desktop::embedded {\nnamespace {\n")
set(_i 0)
set(_list "")
foreach(name IN LISTS WJ_ICON_NAMES)
  _wj_bytes(_b "${ICON_DIR}/${name}.svg" ON)
  string(APPEND _src "const char icon_${_i}[] = {\n    ${_b}};\n")
  string(APPEND _list "    std::string_view(icon_${_i}, ${_b_size}),\n")
  math(EXPR _i "${_i} + 1")
endforeach()
_wj_bytes(_lic "${LICENSE}" OFF)
string(APPEND _src "const char license[] = {\n    ${_lic}};\n")
_wj_bytes(_win "${WINDOW_ICON}" OFF)
string(APPEND _src "const char window_icon[] = {\n    ${_win}};\n")
string(APPEND _src "}  // namespace\n\n")
string(APPEND _src "const std::array<std::string_view, ${_i}> icon_documents = {\n${_list}};\n")
string(APPEND _src "const std::string_view icon_license(license, ${_lic_size});\n")
string(APPEND _src "const std::string_view window_icon_svg(window_icon, ${_win_size});\n")
string(APPEND _src "\n}  // namespace wj_desktop::embedded\n")

# Rewrite only on change, so dependants do not rebuild for nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _src)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_src}")
