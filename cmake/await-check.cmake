# Some compilers build coroutine awaits wrongly: GCC 12 destroys a temporary
# inside a co_await expression twice (a conditional of strings, a capturing
# lambda coroutine called in place, a designated-initialiser argument) and
# rejects a braced list inside one. Handlers are written that way as a matter
# of course, so such a compiler is refused here rather than at run time, with
# a double free. The probe is small and runs once per build tree (under the
# emulator when cross-compiling).
set(vantle_await_probe ${CMAKE_CURRENT_LIST_DIR}/await_probe.cpp)
set(vantle_await_faults)
set(vantle_await_output)

try_compile(VANTLE_AWAIT_LISTS_COMPILE ${CMAKE_BINARY_DIR}/await-probe-lists
  SOURCES ${vantle_await_probe}
  COMPILE_DEFINITIONS -DAWAIT_PROBE_LISTS
  CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
  OUTPUT_VARIABLE vantle_await_lists_output)
if(NOT VANTLE_AWAIT_LISTS_COMPILE)
  list(APPEND vantle_await_faults "a braced list inside co_await does not compile")
  string(APPEND vantle_await_output "${vantle_await_lists_output}")
endif()

try_run(VANTLE_AWAIT_TEMPORARIES_RUN VANTLE_AWAIT_TEMPORARIES_COMPILE
  ${CMAKE_BINARY_DIR}/await-probe-temporaries ${vantle_await_probe}
  CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
  COMPILE_OUTPUT_VARIABLE vantle_await_temporaries_output
  RUN_OUTPUT_VARIABLE vantle_await_run_output)
if(NOT VANTLE_AWAIT_TEMPORARIES_COMPILE)
  list(APPEND vantle_await_faults "a coroutine with temporaries inside co_await does not compile")
  string(APPEND vantle_await_output "${vantle_await_temporaries_output}")
elseif(NOT VANTLE_AWAIT_TEMPORARIES_RUN STREQUAL "0")
  if(VANTLE_AWAIT_TEMPORARIES_RUN STREQUAL "FAILED_TO_RUN")
    set(vantle_await_end "the probe crashed")
  else()
    set(vantle_await_end "the probe exited with ${VANTLE_AWAIT_TEMPORARIES_RUN}")
  endif()
  list(APPEND vantle_await_faults "a temporary inside co_await is destroyed twice (${vantle_await_end})")
  string(APPEND vantle_await_output "${vantle_await_run_output}")
endif()

if(vantle_await_faults)
  list(JOIN vantle_await_faults "\n  - " vantle_await_faults_text)
  message(FATAL_ERROR
    "${CMAKE_CXX_COMPILER} (${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}) builds "
    "coroutine awaits wrongly:\n  - ${vantle_await_faults_text}\n"
    "The bot's handlers await such expressions everywhere; built with this compiler they "
    "crash with a double free. GCC before 13 has these faults. Build with clang 16 "
    "(apt-get install clang-16 lld-16, or scripts/install-deps.sh), which the presets use, "
    "or with GCC 13 or later. The probe is ${vantle_await_probe}; a new build tree "
    "(or removing its results from CMakeCache.txt) runs it again.\n${vantle_await_output}")
endif()
