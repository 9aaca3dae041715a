# Turns the build configuration JSON file named by WJ_BUILD_CONFIG into a source file that
# defines wj_desktop::config::build_values(). Every value is written as hex escapes, so nothing in
# the file can change the generated code.
# In: CONFIG_JSON (path), OUT (path).

function(_wj_cpp_literal text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
  set(${out} "std::string(\"${escaped}\")" PARENT_SCOPE)
endfunction()

function(_wj_string json key out)
  string(JSON type ERROR_VARIABLE err TYPE "${json}" ${key})
  if(err OR NOT type STREQUAL "STRING")
    message(FATAL_ERROR "build configuration: \"${key}\" must be a text")
  endif()
  string(JSON value GET "${json}" ${key})
  _wj_cpp_literal("${value}" lit)
  set(${out} "${lit}" PARENT_SCOPE)
endfunction()

function(_wj_list json key out)
  string(JSON type ERROR_VARIABLE err TYPE "${json}" ${key})
  if(err OR NOT type STREQUAL "ARRAY")
    message(FATAL_ERROR "build configuration: \"${key}\" must be a list of texts")
  endif()
  string(JSON n LENGTH "${json}" ${key})
  set(items "")
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON t TYPE "${json}" ${key} ${i})
      if(NOT t STREQUAL "STRING")
        message(FATAL_ERROR "build configuration: \"${key}\" must be a list of texts")
      endif()
      string(JSON value GET "${json}" ${key} ${i})
      _wj_cpp_literal("${value}" lit)
      string(APPEND items "${lit}, ")
    endforeach()
  endif()
  set(${out} "{${items}}" PARENT_SCOPE)
endfunction()

file(READ "${CONFIG_JSON}" json)
string(JSON root_type ERROR_VARIABLE err TYPE "${json}")
if(err OR NOT root_type STREQUAL "OBJECT")
  message(FATAL_ERROR "build configuration: ${CONFIG_JSON} is not a JSON object")
endif()
_wj_string("${json}" server_url server_url)
_wj_string("${json}" update_url update_url)
_wj_list("${json}" server_spki_sha256 pins)
_wj_list("${json}" publisher_keys keys)
_wj_string("${json}" channel channel)

file(WRITE "${OUT}.tmp" "// Generated from the build configuration file; do not edit.
#include \"wj_desktop/config.hpp\"

namespace wj_desktop::config {

std::optional<BuildValues> build_values() {
  BuildValues v;
  v.server_url = ${server_url};
  v.update_url = ${update_url};
  v.server_spki_sha256 = ${pins};
  v.publisher_keys = ${keys};
  v.channel = ${channel};
  return v;
}

}  // namespace wj_desktop::config
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
