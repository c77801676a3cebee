# Helpers that give every module the same shape: one static library per folder, tests beside it.

# Designated initialisers may leave trailing members at their defaults.
set(GBT_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
if(GBT_WERROR)
  list(APPEND GBT_WARNINGS -Werror)
endif()

if(SANITIZE)
  # GCC 12 reports false maybe-uninitialized warnings in library headers under the sanitizers.
  list(APPEND GBT_WARNINGS -Wno-maybe-uninitialized)
  # The vptr check is left out: it probes memory through a new pipe, so in a process out of descriptors
  # (which a server test brings about on purpose) it reports valid objects as bad ones.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()

if(GBT_TSAN)
  # The concurrency tests' tree (make test-tsan); the project's code and its tests are instrumented,
  # the Debian libraries are not (their known false reports are listed in test/tsan.supp).
  # Boost.Asio's handlers use a standalone fence, which ThreadSanitizer does not model; GCC warns of it.
  list(APPEND GBT_WARNINGS -Wno-tsan)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # glibc thread and lock entry points this ThreadSanitizer does not intercept, routed to ones it does.
  add_library(gbt_tsan_intercepts OBJECT ${PROJECT_SOURCE_DIR}/test/tsan/intercepts.cc)
endif()

if(GBT_FUZZ)
  # The libFuzzer tree (clang): every library carries the fuzzer's coverage instrumentation and the same
  # sanitizers; only the fuzz targets link the fuzzer's main (test/fuzz).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()

# gbt_library(NAME SOURCES ... DEPS ...): a static library of project code, include root = repo root.
function(gbt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${GBT_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# gbt_executable(NAME SOURCES ... DEPS ...): a program of project code.
function(gbt_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${GBT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(GBT_TSAN)
    target_link_libraries(${name} PRIVATE gbt_tsan_intercepts)
  endif()
endfunction()

# gbt_test(NAME SOURCES ... DEPS ... [LABELS label]): a GoogleTest program registered with CTest. One label:
# gtest_discover_tests passes the properties on as a flat list, so a second label would not survive.
function(gbt_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  gbt_executable(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  if(ARG_LABELS)
    gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
