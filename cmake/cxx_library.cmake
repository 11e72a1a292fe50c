# What the code needs from the C++ standard library, checked once at
# configure time with the build's own compiler and flags. Each probe in
# cmake/probes/ is compiled and linked as it is; a library that keeps a
# feature behind -fexperimental-library (libc++ 17-19 does so for
# <stop_token> and std::jthread) gets that flag on every C++ compile and link
# of the build, and nothing else changes in the code. A library that lacks a
# feature even so stops the configure with its name.
#
# Sets KELVARIN_CXX_LIBRARY_FLAGS (empty or -fexperimental-library).

set(_kelvarin_probes
  filesystem "std::filesystem"
  chrono_calendar "the chrono calendar (std::chrono::year_month_day, sys_days)"
  stop_token "<stop_token> (std::stop_source, std::stop_token, std::stop_callback)"
  stop_wait "std::condition_variable_any waits that take a std::stop_token"
  jthread "std::jthread")

# The probes run again only when the compiler or its flags change.
set(_kelvarin_signature "${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_VERSION};${CMAKE_CXX_FLAGS};${CMAKE_EXE_LINKER_FLAGS};${CMAKE_OSX_DEPLOYMENT_TARGET}")
if(NOT "${_kelvarin_signature}" STREQUAL "${KELVARIN_CXX_LIBRARY_CHECKED}")
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-fexperimental-library KELVARIN_HAVE_EXPERIMENTAL_LIBRARY_FLAG)
  set(_tries "")
  if(KELVARIN_HAVE_EXPERIMENTAL_LIBRARY_FLAG)
    set(_tries "-fexperimental-library")
  endif()
  set(_flags "")
  list(LENGTH _kelvarin_probes _n)
  math(EXPR _last "${_n} - 1")
  foreach(_i RANGE 0 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    list(GET _kelvarin_probes ${_i} _probe)
    list(GET _kelvarin_probes ${_j} _what)
    set(_ok FALSE)
    set(_out "")
    foreach(_try "${_flags}" ${_tries})
      try_compile(_ok
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/probes/${_probe}.cpp
        CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
        COMPILE_DEFINITIONS ${_try}
        LINK_OPTIONS ${_try}
        LINK_LIBRARIES Threads::Threads
        NO_CACHE
        OUTPUT_VARIABLE _try_out)
      if(_ok)
        set(_flags "${_try}")
        break()
      endif()
      if(NOT _out)
        set(_out "${_try_out}")  # the first attempt's errors say the most
      endif()
    endforeach()
    if(NOT _ok)
      string(REPLACE ";" "," _out "${_out}")  # not a list separator here
      string(REGEX MATCHALL "[^\n]*error:[^\n]*" _errors "${_out}")
      list(SUBLIST _errors 0 3 _errors)
      list(JOIN _errors "\n  " _errors)
      message(FATAL_ERROR
        "The C++ library of ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} "
        "(flags: '${CMAKE_CXX_FLAGS}') lacks ${_what}, which the code needs "
        "(probe cmake/probes/${_probe}.cpp, tried with: '${_flags}' ${_tries}):\n  ${_errors}\n"
        "The README's macOS build notes name the lowest compilers and libraries that have it.")
    endif()
    if(_flags)
      message(STATUS "C++ library: ${_what}: yes, with ${_flags}")
    else()
      message(STATUS "C++ library: ${_what}: yes")
    endif()
  endforeach()
  set(KELVARIN_CXX_LIBRARY_FLAGS "${_flags}" CACHE INTERNAL "")
  set(KELVARIN_CXX_LIBRARY_CHECKED "${_kelvarin_signature}" CACHE INTERNAL "")
endif()

if(KELVARIN_CXX_LIBRARY_FLAGS)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${KELVARIN_CXX_LIBRARY_FLAGS}>)
  add_link_options(${KELVARIN_CXX_LIBRARY_FLAGS})
endif()
