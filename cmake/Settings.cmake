# Shared build settings for every target.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "build type" FORCE)
endif()

# Line tables and function names are enough for backtraces; full debug info costs a fifth of the build.
# Set before anything below reads them: a plain variable made from the cache's first value would
# otherwise hide these on the first configure only, and the second would rebuild everything.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -g1" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_RELEASE "-O2 -g1" CACHE STRING "" FORCE)

# The WebRTC library was built with its debug checks on: its class layouts change with NDEBUG.
# Strip it from every configuration's flags and refuse any other way it could come in.
foreach(cfg "" _DEBUG _RELEASE _RELWITHDEBINFO _MINSIZEREL)
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )[-/]DNDEBUG( |$)" " " CMAKE_${lang}_FLAGS${cfg} "${CMAKE_${lang}_FLAGS${cfg}}")
  endforeach()
endforeach()

function(wj_refuse_ndebug)
  foreach(var CMAKE_CXX_FLAGS CMAKE_C_FLAGS CMAKE_CXX_FLAGS_${_wj_cfg_upper} CMAKE_C_FLAGS_${_wj_cfg_upper})
    if("${${var}}" MATCHES "NDEBUG")
      message(FATAL_ERROR "${var} defines NDEBUG; the WebRTC library needs it undefined")
    endif()
  endforeach()
  get_directory_property(_defs COMPILE_DEFINITIONS)
  if("${_defs}" MATCHES "NDEBUG")
    message(FATAL_ERROR "a compile definition sets NDEBUG; the WebRTC library needs it undefined")
  endif()
  if("$ENV{CXXFLAGS}$ENV{CPPFLAGS}" MATCHES "NDEBUG")
    message(FATAL_ERROR "CXXFLAGS/CPPFLAGS define NDEBUG; the WebRTC library needs it undefined")
  endif()
endfunction()
string(TOUPPER "${CMAKE_BUILD_TYPE}" _wj_cfg_upper)
wj_refuse_ndebug()

add_compile_options(-Wall -Wextra -fno-omit-frame-pointer)
# The programs link the WebRTC library statically, and its debug strings made each test program
# ~150 MB; compressed they take a third of that, link no slower and read the same in gdb.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,--compress-debug-sections=zlib" WJ_LINK_COMPRESS_DEBUG)
if(WJ_LINK_COMPRESS_DEBUG)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

# A compiler cache makes rebuilds of a fresh clone on the same machine cheap.
find_program(WJ_CCACHE ccache)
if(WJ_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # Precompiled headers are cacheable only with these relaxations.
  set(CMAKE_C_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${WJ_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${WJ_CCACHE})
endif()

# The Boost.Asio/Beast, JSON and fmt headers dominate the build of the core, the test service and the
# shell: targets with several sources under these folders use them precompiled. Each precompiled
# header takes a few hundred MB, so targets share one per kind (libraries build -fPIC, programs
# -fPIE) and set of compile options; GCC refuses a header built with other code generation options
# or without a macro the headers test, such as the _REENTRANT that PulseAudio's and SDL's flags bring
# to some targets (so every user defines it; -pthread defines it too). The compiler's -Winvalid-pch
# warning, which CMake turns on, says when a target cannot use its shared header.
function(_wj_pch_base name kind opts)
  set(deps fmt::fmt Boost::headers nlohmann_json::nlohmann_json tl::expected Threads::Threads
    OpenSSL::SSL OpenSSL::Crypto)
  if(kind STREQUAL "EXECUTABLE")
    add_executable(${name} ${CMAKE_SOURCE_DIR}/cmake/pch/base_main.cpp)
  else()
    add_library(${name} STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/base.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${deps})
  target_compile_definitions(${name} PRIVATE _REENTRANT)
  # Exactly the options of the targets that share it: a header built at another optimisation level
  # has crashed the compiler.
  set_property(TARGET ${name} PROPERTY COMPILE_OPTIONS "${opts}")
  target_precompile_headers(${name} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/heavy.hpp>")
endfunction()

function(wj_precompile_heavy_headers)
  if(WJ_FUZZ OR WJ_SANITIZE)
    return()
  endif()
  find_package(OpenSSL REQUIRED)
  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      # The UI kit, the installer and the log include none of them.
      if(t MATCHES "kit|setup|bundle|shell_log")
        continue()
      endif()
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      get_target_property(opts ${t} COMPILE_OPTIONS)
      if("${opts}" MATCHES "sanitize")
        continue()
      endif()
      get_target_property(srcs ${t} SOURCES)
      list(FILTER srcs INCLUDE REGEX "\\.cpp$")
      list(LENGTH srcs n)
      if(n GREATER 1)
        if(type STREQUAL "EXECUTABLE")
          set(kind EXECUTABLE)
        else()
          set(kind STATIC_LIBRARY)
        endif()
        if(NOT opts)
          set(opts "")
        endif()
        # Only code generation options tell the headers apart; the same ones in another order or
        # repeated make no other header.
        set(gen ${opts})
        list(FILTER gen INCLUDE REGEX "^-[fmOg]")
        list(REMOVE_DUPLICATES gen)
        list(SORT gen)
        string(MD5 key "${kind}|${gen}")
        string(SUBSTRING "${key}" 0 8 key)
        set(base wj_pch_${key})
        if(NOT TARGET ${base})
          _wj_pch_base(${base} ${kind} "${opts}")
        endif()
        target_precompile_headers(${t} REUSE_FROM ${base})
        target_compile_definitions(${t} PRIVATE _REENTRANT)
      endif()
    endforeach()
  endforeach()
endfunction()
set(WJ_TEST_OPT_FLAGS -O1 -g1)

option(WJ_FUZZ "build the libFuzzer targets (clang only) instead of the normal tree" OFF)
option(WJ_SANITIZE "build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(WJ_FUZZ OR WJ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
include(GoogleTest)

include(${CMAKE_CURRENT_LIST_DIR}/test_resources.cmake)

# Test helper: wj_test(NAME SOURCES ... LIBS ... LABELS ... [WRAPPER script] [TIMEOUT s])
# Labels tell the suites apart: unit, service, audio, keyring, window, slow. What a heavy test takes
# of the machine is declared in test_resources.cmake.
function(wj_test name)
  cmake_parse_arguments(T "" "WRAPPER;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  # The fuzzing tree defines every target (other folders may refer to them) but builds only the fuzzers.
  if(WJ_FUZZ)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  else()
    add_executable(${name} ${T_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test programs need no full optimisation nor full debug info (line tables keep backtraces readable);
  # this cuts about a third of their compile time.
  target_compile_options(${name} PRIVATE ${WJ_TEST_OPT_FLAGS})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_WRAPPER)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/${T_WRAPPER} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  wj_test_resources(${name})
endfunction()

# Benchmark program: wj_bench(NAME SOURCES ... LIBS ...). scripts/bench.sh runs every bench_* program.
function(wj_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(WJ_FUZZ)
    add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  else()
    add_executable(${name} ${B_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# libFuzzer target: wj_fuzz(NAME SOURCES ... LIBS ... SEEDS dir-relative-to-source-root).
# Built only in the WJ_FUZZ tree, as part of the wj_fuzzers target.
if(WJ_FUZZ AND NOT TARGET wj_fuzzers)
  add_custom_target(wj_fuzzers)
endif()
function(wj_fuzz name)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT WJ_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.seeds "${F_SEEDS}")
  add_dependencies(wj_fuzzers ${name})
endfunction()
