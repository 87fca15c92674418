# Precompiled headers: the standard and Boost headers that most kernel
# files include (and GoogleTest for the C++ tests) are parsed once per target
# instead of once per file, which takes about a third off a cold build of the
# kernels. They hold only outside headers, so each file still includes what it
# uses and builds the same with them off. The extension's entries get their
# own: the binding layer's object header (Python.h, with the macro it needs
# set before it) first, then the same outside headers and the binding
# layer's header that every entry includes (most of an entry's compile is
# parsing these).
#
# On by default, except where a compiler launcher (ccache) is set: a compile
# that reads a precompiled header is cached only with the sloppiness below,
# and the header's own bytes then differ between build trees, so a cache
# shared by several trees would hit less than without them.
if(DEFINED CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_CXX_COMPILER_LAUNCHER STREQUAL "")
  set(_korvanta_pch_default OFF)
else()
  set(_korvanta_pch_default ON)
endif()
option(KORVANTA_PRECOMPILED_HEADERS "Precompile the outside headers of the kernels and the C++ tests" ${_korvanta_pch_default})

if(KORVANTA_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  # ccache caches a compile that reads a precompiled header only when told
  # to overlook the header's defines and time stamps.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

set(KORVANTA_OUTSIDE_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstring> <filesystem>
  <functional> <limits> <map> <memory> <mutex> <optional> <span> <string>
  <string_view> <thread> <utility> <variant> <vector>
  <boost/unordered/unordered_flat_map.hpp>)

# korvanta_use_precompiled_headers(<target> [extra headers...])
function(korvanta_use_precompiled_headers target)
  if(KORVANTA_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${KORVANTA_OUTSIDE_HEADERS} ${ARGN})
  endif()
endfunction()

# korvanta_use_binding_precompiled_headers(<target>): for the extension's entries.
function(korvanta_use_binding_precompiled_headers target)
  if(KORVANTA_PRECOMPILED_HEADERS)
    # py/object.hpp first: it sets PY_SSIZE_T_CLEAN, then includes Python.h.
    target_precompile_headers(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/py/object.hpp
                              ${KORVANTA_OUTSIDE_HEADERS} ${CMAKE_SOURCE_DIR}/src/py/binding.hpp)
  endif()
endfunction()
