# Shared build rules: one library per folder, its test files in batches of test programs.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET GLOBAL dbus-1)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET GLOBAL libusb-1.0)
if(SCRIVANTA_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  enable_testing()
endif()

# A tree built for its tests alone (the sanitizer trees) links its libraries as shared objects:
# each of its few hundred test programs then holds only its own code instead of a static copy of
# every library it tests, which keeps such a tree a fraction of the size and its links short. The
# programs users run stay linked statically.
option(SCRIVANTA_SHARED_LIBRARIES "Build the project's libraries as shared objects (test-only trees)" OFF)
if(SCRIVANTA_SHARED_LIBRARIES)
  set(SCRIVANTA_LIBRARY_TYPE SHARED)
else()
  set(SCRIVANTA_LIBRARY_TYPE STATIC)
endif()

add_library(scrivanta_warnings INTERFACE)
target_compile_options(scrivanta_warnings INTERFACE -Wall -Wextra)
# GCC 12 reports every Asio coroutine frame as freed by a mismatched operator delete: the frame's
# own operator new and delete go through Asio's recycling allocator, which takes the memory from
# aligned_alloc and gives it back with free, but the warning pairs aligned_alloc with the frame's
# operator delete and does not see the free inside it. The report is false, and some 90 of them
# in a build hid the warnings that matter.
target_compile_options(scrivanta_warnings INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# Debug sections are compressed: the 150-odd test programs each link their libraries
# statically, and uncompressed DWARF alone would need several gigabytes per build tree.
add_compile_options(-gz)
add_link_options(-gz)

# Some 460 test programs each link the static libraries they test: mold links one in a quarter of
# the time the default linker takes, and most of a tree's last minutes are links.
find_program(SCRIVANTA_MOLD mold)
option(SCRIVANTA_USE_MOLD "Link with mold when it is installed" ON)
if(SCRIVANTA_USE_MOLD AND SCRIVANTA_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Every function and object in a section of its own, so that the programs users run can drop what
# nothing reaches (scrivanta_shipped_program below). The libraries hold far more than one program
# uses: Asio's, fmt's and our own templates instantiated in each, every family's records.
# The sanitizer and fuzz trees link no such program.
if(NOT SCRIVANTA_SANITIZE AND NOT SCRIVANTA_FUZZ)
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

# "lines" keeps only line tables: file and line in backtraces and sanitizer reports, at about a
# third less compile time than full debug information.
set(SCRIVANTA_DEBUG_INFO "full" CACHE STRING "Debug information: full or lines")
set_property(CACHE SCRIVANTA_DEBUG_INFO PROPERTY STRINGS full lines)
if(SCRIVANTA_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
endif()

# A test program is glue around the libraries it tests, which keep the build's optimisation:
# unoptimised, its own source compiles in about half the time.
set(SCRIVANTA_TEST_OPTIMIZE "-O0" CACHE STRING "Optimisation flag of the test programs' own sources")

if(SCRIVANTA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(SCRIVANTA_SANITIZE)
  string(REPLACE ";" "," _san "${SCRIVANTA_SANITIZE}")
  # Sanitizer reports need file and line, not variables: line tables keep those trees small.
  # -O1: the sanitizers' own advice, and a quarter less compile time than -O2. GCC stays at -O1
  # whatever the tree: at -O0, GCC 12 loses a member coroutine's `this` across a suspension
  # (UndefinedBehaviorSanitizer's vptr check caught it in a drafts handler), which no optimised
  # build shows. Clang can take SCRIVANTA_SANITIZE_OPTIMIZE=-O0, which CI's AddressSanitizer tree
  # does: optimising the instrumented code is most of clang's work there (-O0 compiles its
  # libraries in half the time), and the unit tests run their checks unoptimised.
  set(SCRIVANTA_SANITIZE_OPTIMIZE "-O1" CACHE STRING "Optimisation of a sanitizer tree's code (clang may take -O0)")
  set(_san_opt ${SCRIVANTA_SANITIZE_OPTIMIZE})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(_san_opt -O1)
  endif()
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all ${_san_opt} -g1)
  add_link_options(-fsanitize=${_san})
endif()

# The test programs share one precompiled header of the test framework, Asio, fmt and the standard
# library: together they are most of a test file's parse, which is a quarter to a third of its
# compile time. Each tree builds it once with its own flags; a header that does not fit a test
# (the compiler checks) is read as text instead, so the choice never changes what compiles.
option(SCRIVANTA_TEST_PCH "Precompile the test programs' common headers" ON)
if(SCRIVANTA_TESTS AND SCRIVANTA_TEST_PCH)
  add_executable(scrivanta_test_pch ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
  target_link_libraries(scrivanta_test_pch PRIVATE GTest::gmock_main Boost::headers fmt::fmt Threads::Threads
                                                   scrivanta_warnings)
  target_compile_options(scrivanta_test_pch PRIVATE ${SCRIVANTA_TEST_OPTIMIZE})
  target_precompile_headers(scrivanta_test_pch PRIVATE ${CMAKE_CURRENT_LIST_DIR}/test_pch.hpp)
endif()

# scrivanta_library(<target> [DEPS <public deps>...] [PRIVATE_DEPS <deps>...] [TEST_DEPS <deps>...])
# Sources: src/**/*.cpp; public headers: include/. Every tests/*.cpp is a test file of
# scrivanta_tests (batched into test programs). Shared test helpers come in through
# TEST_DEPS scrivanta_testing. TEST_LABELS label every test program of the library,
# UNIT_TEST_LABELS only those that are not integration tests.
function(scrivanta_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_LABELS;UNIT_TEST_LABELS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(_srcs)
    add_library(${target} ${SCRIVANTA_LIBRARY_TYPE} ${_srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} scrivanta_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(SCRIVANTA_TESTS)
    scrivanta_tests(${target} DEPS ${target} ${ARG_TEST_DEPS} LABELS ${ARG_TEST_LABELS}
                    UNIT_LABELS ${ARG_UNIT_TEST_LABELS})
  endif()
endfunction()

# Test files are compiled several to a program, as one source: most of a test file's compile time
# goes to the test framework's, Asio's and our own templates, which a batch instantiates once for all
# its files, for about half the compile time and an eighth of the links. Each test still runs in a
# process of its own, so a batch changes nothing of what a test sees. A file that cannot share its
# batch (a file-local name another test file of its folder defines too) goes into
# SCRIVANTA_TEST_BATCH_SKIP and keeps a program of its own; 1 gives every file its own program.
# In a batch GCC takes each file's own types for a header's and warns where a type of one file
# holds a type of that file's anonymous namespace; within one source that is what the file meant.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(SCRIVANTA_UNITY_WARNINGS -Wno-subobject-linkage)
endif()
set(SCRIVANTA_TEST_BATCH_SIZE 8 CACHE STRING "Test files compiled together into one test program")
# How long CTest lets one test run before it kills the test's process; the test helpers report
# what a test's child processes wrote shortly before (see child_process.hpp).
set(SCRIVANTA_TEST_TIMEOUT 300)
set(SCRIVANTA_TEST_BATCH_SKIP
  apps/plexo-ui/tests/install_layout_integration_test.cpp
  platform/tests/keymap_history_threads_test.cpp
  apps/plexo-ui/tests/notifications_test.cpp
  apps/plexo-ui/tests/preferences_bridge_test.cpp
  apps/plexo-ui/tests/update_road_integration_test.cpp
  apps/plexod/tests/catalog_service_integration_test.cpp
  apps/plexod/tests/device_actions_road_integration_test.cpp
  apps/plexod/tests/device_methods_road_integration_test.cpp
  apps/plexod/tests/endpoint_explorer_service_integration_test.cpp
  apps/plexod/tests/focus_service_integration_test.cpp
  apps/plexod/tests/focused_app_watcher_service_integration_test.cpp
  apps/plexod/tests/keycaps_service_integration_test.cpp
  apps/plexod/tests/keymap_road_integration_test.cpp
  apps/plexod/tests/known_devices_service_integration_test.cpp
  apps/plexod/tests/macros_service_integration_test.cpp
  apps/plexod/tests/offline_update_road_integration_test.cpp
  apps/plexod/tests/outdated_service_integration_test.cpp
  apps/plexod/tests/preferences_service_integration_test.cpp
  apps/plexod/tests/rollback_road_integration_test.cpp
  apps/plexod/tests/service_integration_test.cpp
  apps/plexod/tests/slots_ble_integration_test.cpp
  apps/plexod/tests/slots_road_integration_test.cpp
  apps/plexod/tests/usb_drive_road_integration_test.cpp
  apps/plexod/tests/usb_loop_service_integration_test.cpp
  apps/plexod/tests/usb_loop_test.cpp
  drafting-driver/tests/drafts_errors_test.cpp
  drafting-driver/tests/hello_test.cpp
  drafting-driver/tests/lane_test.cpp
  drafting-driver/tests/usb_source_integration_test.cpp
  focus/tests/manager_test.cpp
  input-router/tests/catalog_lookup_test.cpp
  input-router/tests/catalog_reload_test.cpp
  input-router/tests/layer_rules_test.cpp
  input-router/tests/overrides_file_test.cpp
  input-router/tests/router_integration_test.cpp
  ipc-server/families/developer/tests/endpoint_catalog_test.cpp
  ipc-server/families/devices/tests/drafting_status_test.cpp
  ipc-server/families/firmware/tests/firmware_usb_road_integration_test.cpp
  ipc-server/families/offline_update/tests/offline_update_methods_test.cpp
  ipc-server/families/parcelon_sync/tests/sections_test.cpp
  ipc-server/families/parcelon_sync/tests/state_file_test.cpp
  ipc-server/families/parcelon_sync/tests/sync_texts_test.cpp
  ipc-server/families/slots/tests/slot_profiles_file_test.cpp
  ipc-server/families/slots/tests/slot_profiles_section_test.cpp
  ipc-server/families/slots/tests/slot_profiles_store_test.cpp
  ipc-server/families/slots/tests/slot_service_test.cpp
  ipc-server/tests/shared_encoding_test.cpp
  korrin-driver/tests/explorer_requests_test.cpp
  korrin-driver/tests/firmware_test.cpp
  korrin-driver/tests/motor_test.cpp
  korrin-driver/tests/operations_test.cpp
  korrin-driver/tests/streams_test.cpp
  korrin-driver/tests/usb_source_integration_test.cpp
  korrin-firmware/korrin-host/korrin-host-core/tests/frame_tap_test.cpp
  korrin-firmware/korrin-wire/tests/json_response_test.cpp
  korrin-firmware/korrin-wire/tests/payload_decode_test.cpp
  korrin-firmware/korrin-wire/tests/value_readers_test.cpp
  parcelon-client/tests/token_answer_test.cpp
  parcelon-client/tests/token_store_test.cpp
  platform/tests/start_failure_test.cpp
  platform/tests/telemetry_sink_test.cpp
  protocol/tests/frame_socket_test.cpp
  protocol/tests/json_text_path_test.cpp
  protocol/tests/json_value_path_test.cpp
  protocol/tests/layer_rules_json_test.cpp
  replica-client/tests/codec_test.cpp
  replica-client/tests/snapshot_test.cpp
  update-orchestrator/tests/minisign_test.cpp
  update-orchestrator/tests/offline_install_test.cpp
  update-orchestrator/tests/offline_judgement_test.cpp
  update-orchestrator/tests/offline_roads_test.cpp
  update-orchestrator/tests/offline_transfer_test.cpp
  update-orchestrator/tests/teswick_client_integration_test.cpp
)

# scrivanta_tests(<prefix> DEPS <deps>... [LABELS <labels>...] [UNIT_LABELS <labels>...]
#                 [DIR <folder>] [INCLUDES <folders>...])
# Runs every <folder>/tests/*.cpp (the current folder by default); INCLUDES adds header folders
# the tests share with others. Test files whose name ends in _integration_test.cpp are labelled "integration", the rest "unit";
# a name ending in _tsan_test.cpp adds the label "tsan" (run again under ThreadSanitizer). Files
# with the same labels share programs in batches (SCRIVANTA_TEST_BATCH_SIZE); scrivanta_test_program
# names the program that holds a given file.
function(scrivanta_tests prefix)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;LABELS;UNIT_LABELS;INCLUDES" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${ARG_DIR}/tests/*.cpp)
  list(SORT _tests)
  # Each file's labels, as one string: the key of its batch.
  set(_keys)
  foreach(_file IN LISTS _tests)
    get_filename_component(_name ${_file} NAME_WE)
    set(_extra ${ARG_LABELS})
    if(_name MATCHES "_integration_test$")
      set(_label integration)
    else()
      set(_label unit)
      list(APPEND _extra ${ARG_UNIT_LABELS})
    endif()
    if(_name MATCHES "_tsan_test$" AND NOT "tsan" IN_LIST _extra)
      list(APPEND _extra tsan)
    endif()
    # gtest_discover_tests cannot carry a list of labels, so the extra ones join the first
    # ("unit-tsan"); ctest -L takes a regular expression, so -L unit and -L tsan both match it.
    string(JOIN "-" _labels ${_label} ${_extra})
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_file})
    if(_rel IN_LIST SCRIVANTA_TEST_BATCH_SKIP OR SCRIVANTA_TEST_BATCH_SIZE LESS_EQUAL 1)
      set(_key "${_labels}/${_name}")
    else()
      set(_key "${_labels}")
    endif()
    list(APPEND _keys "${_key}")
    set(_files_${_key} ${_files_${_key}} ${_file})
    set(_labels_${_key} ${_labels})
  endforeach()
  list(REMOVE_DUPLICATES _keys)
  foreach(_key IN LISTS _keys)
    set(_files ${_files_${_key}})
    set(_labels ${_labels_${_key}})
    list(LENGTH _files _count)
    set(_index 0)
    while(_index LESS _count)
      list(SUBLIST _files ${_index} ${SCRIVANTA_TEST_BATCH_SIZE} _batch)
      math(EXPR _index "${_index} + ${SCRIVANTA_TEST_BATCH_SIZE}")
      list(GET _batch 0 _first)
      get_filename_component(_name ${_first} NAME_WE)
      set(_exe ${prefix}_${_name})
      list(LENGTH _batch _batch_count)
      if(_batch_count GREATER 1)
        math(EXPR _more "${_batch_count} - 1")
        set(_exe ${_exe}_and_${_more})
      endif()
      scrivanta_test_executable(${_exe} "${_labels}" SOURCES ${_batch} DEPS ${ARG_DEPS} DIR ${ARG_DIR}
                                INCLUDES ${ARG_INCLUDES})
      foreach(_file IN LISTS _batch)
        get_filename_component(_name ${_file} NAME_WE)
        set_property(GLOBAL PROPERTY SCRIVANTA_TEST_PROGRAM_${prefix}_${_name} ${_exe})
      endforeach()
    endwhile()
  endforeach()
endfunction()

# scrivanta_test_program(<prefix> <file name without .cpp> <variable>): the test program that
# holds that file of scrivanta_tests(<prefix> ...), for settings of its own.
function(scrivanta_test_program prefix name out)
  get_property(_exe GLOBAL PROPERTY SCRIVANTA_TEST_PROGRAM_${prefix}_${name})
  set(${out} ${_exe} PARENT_SCOPE)
endfunction()

# One test program of scrivanta_tests from one or more test files.
function(scrivanta_test_executable exe labels)
  cmake_parse_arguments(ARG "" "DIR" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_executable(${exe} ${ARG_SOURCES})
  list(LENGTH ARG_SOURCES _count)
  if(_count GREATER 1)
    # One source for the batch (a tree's own unity setting reaches only the libraries).
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${_count})
    target_compile_options(${exe} PRIVATE ${SCRIVANTA_UNITY_WARNINGS})
  endif()
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock_main scrivanta_warnings)
  target_compile_options(${exe} PRIVATE ${SCRIVANTA_TEST_OPTIMIZE})
  # Linked statically, a test program takes in every library object one of its calls reaches, and
  # with it all the rest of that object's code: most of it is dropped again (the unity batches of a
  # tree built once hold eight sources to an object, and would otherwise double the tree's size).
  if(NOT SCRIVANTA_SANITIZE AND NOT SCRIVANTA_FUZZ)
    target_link_options(${exe} PRIVATE -Wl,--gc-sections)
  endif()
  if(TARGET scrivanta_test_pch)
    target_precompile_headers(${exe} REUSE_FROM scrivanta_test_pch)
  endif()
  target_include_directories(${exe} PRIVATE ${ARG_DIR}/tests ${ARG_INCLUDES})
  # Helper scripts beside the tests are found through this, not through __FILE__, which a
  # compiler cache may have made relative to the build folder.
  target_compile_definitions(${exe} PRIVATE SCRIVANTA_TEST_SOURCE_DIR="${ARG_DIR}/tests")
  # A ThreadSanitizer build exists for the concurrency tests alone, an AddressSanitizer build
  # for the unit tests: there the other test programs are built only when asked for by name.
  if((SCRIVANTA_SANITIZE MATCHES "thread" AND NOT labels MATCHES "(^|-)tsan(-|$)") OR
     (SCRIVANTA_SANITIZE MATCHES "address" AND NOT labels MATCHES "^unit"))
    set_target_properties(${exe} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY SCRIVANTA_TEST_PROGRAMS ${exe})
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${SCRIVANTA_TEST_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# scrivanta_benchmark(<name> SOURCES <files>... DEPS <deps>...)
function(scrivanta_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark scrivanta_warnings)
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench/include)
endfunction()

# scrivanta_fuzzer(<name> SOURCES <files>... DEPS <deps>...)
function(scrivanta_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  # A tree that builds its unit tests and its fuzzers together (CI's AddressSanitizer tree) keeps
  # the fuzzers in "all" beside the test programs.
  set_property(GLOBAL APPEND PROPERTY SCRIVANTA_TEST_PROGRAMS fuzz_${name})
  if(TARGET scrivanta_fuzzers)
    add_dependencies(scrivanta_fuzzers fuzz_${name})
  endif()
endfunction()

# scrivanta_build_only_tests(<dir>): in a sanitizer tree, "all" is the test programs the tree runs
# and what they need; libraries, programs and the front-end nobody there tests are left out.
function(scrivanta_build_only_tests dir)
  get_property(_kept GLOBAL PROPERTY SCRIVANTA_TEST_PROGRAMS)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(NOT _type STREQUAL "INTERFACE_LIBRARY" AND NOT _t IN_LIST _kept)
      set_target_properties(${_t} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    scrivanta_build_only_tests(${_sub})
  endforeach()
endfunction()

# scrivanta_unity_libraries(<dir>): a tree built once and thrown away, as CI builds its fuzz tree,
# compiles each static library in batches of sources. Much of a library file's compile time goes to
# the Asio, fmt and standard templates every file instantiates and compiles again; a batch does
# that once. The test programs are one file each and stay as they are; so does every tree that
# does not ask for it, where a batch would recompile seven untouched files for each edited one.
set(SCRIVANTA_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch in the libraries' unity builds")
# Files that cannot share a batch compile on their own: they define a file-local name another file
# of their library defines too (most often a log target `kTarget`), include a header that clashes
# with one a neighbour includes, or open a namespace with a file-wide using-directive that would
# reach into the next file. A file that alone takes longer than most batches (the WebSocket client
# over TLS, whose batch was the longest compile of the sanitizer tree) compiles on its own too,
# beside its batch rather than lengthening it. So does a file that a program replaces by its own
# definition at link time (the update key a test's build of the shell signs with): in a batch its
# object would come in with its neighbours' code and clash. Paths are relative to the top folder.
set(SCRIVANTA_UNITY_SKIP
  apps/plexo-ui/src/lifecycle.cpp
  apps/plexo-ui/src/preferences_bridge.cpp
  apps/plexo-ui/src/supervision.cpp
  apps/plexo-ui/src/update_public_key.cpp
  apps/plexod/src/crash_reports.cpp
  apps/plexod/src/device_tasks/focused_app_tasks.cpp
  apps/plexod/src/device_tasks/host_chain.cpp
  apps/plexod/src/device_tasks/state_tracking.cpp
  apps/plexod/src/device_tasks/supervisor.cpp
  apps/plexod/src/devices/drive_hiding.cpp
  apps/plexod/src/devices/usb_loop.cpp
  apps/plexod/src/service.cpp
  drafting-driver/src/lane/draft_mutate.cpp
  input-router/src/catalog/catalog_overrides.cpp
  input-router/src/catalog/catalog_reload.cpp
  ipc-server/families/diagnostics/src/diagnostics.cpp
  ipc-server/families/layer_rules/src/layer_auto_switch.cpp
  ipc-server/families/layer_rules/src/layer_rules_methods.cpp
  ipc-server/families/parcelon/src/password_sign_in.cpp
  ipc-server/families/parcelon_replica/src/session_task.cpp
  ipc-server/families/preferences/src/preferences_methods.cpp
  ipc-server/families/rollback/src/rollback_methods.cpp
  ipc-server/src/dispatch/dispatcher.cpp
  ipc-server/src/subscription/subscription_registry.cpp
  ipc-server/src/transport/upgrade_gate.cpp
  korrin-driver/src/usb/bonds.cpp
  korrin-driver/src/usb/firmware.cpp
  korrin-driver/src/usb/hello.cpp
  korrin-driver/src/usb/operations.cpp
  korrin-driver/src/usb/probes.cpp
  korrin-firmware/korrin-host/korrin-host-usb/src/usb_devices.cpp
  parcelon-client/src/refresh.cpp
  parcelon-client/src/requests.cpp
  platform/src/crypto/ed25519.cpp
  protocol/src/json/tree_sources.cpp
  protocol/src/keymap/key_name.cpp
  replica-client/src/register_status.cpp
  replica-client/src/ws_connect.cpp
  replica-client/src/snapshot.cpp
  testing/src/sim_keyboard.cpp
  testing/src/udisks_mock.cpp
)
function(scrivanta_unity_libraries dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(NOT _type MATCHES "^(STATIC|SHARED)_LIBRARY$")
      continue()
    endif()
    set_target_properties(${_t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SCRIVANTA_UNITY_BATCH_SIZE})
    target_compile_options(${_t} PRIVATE ${SCRIVANTA_UNITY_WARNINGS})
    get_target_property(_srcs ${_t} SOURCES)
    foreach(_src IN LISTS _srcs)
      cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE _abs)
      cmake_path(RELATIVE_PATH _abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _rel)
      if(_rel IN_LIST SCRIVANTA_UNITY_SKIP)
        set_source_files_properties(${_abs} TARGET_DIRECTORY ${_t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    scrivanta_unity_libraries(${_sub})
  endforeach()
endfunction()

# The programs users run are linked by lld where LLVM 19's is installed (scripts/setup installs it):
# it lays functions out in the order a list gives, packs the relative relocations (some 25,000 of
# them in the service, each read at every start) and folds identical code as mold does. LLVM 19's
# only: older lld packs relocations in a form this glibc refuses to load.
find_program(SCRIVANTA_LLD ld.lld PATHS /usr/lib/llvm-19/bin NO_DEFAULT_PATH)

# A program users run: the sections nothing reaches are dropped and identical functions are folded
# into one (template instantiations that differ only in type come out the same code). Both make
# the file and its mapped, relocated pages smaller, and so the resident memory and the start-up
# faults. STARTUP_ORDER names a list of the functions the program runs from its start until it
# idles (scripts/startup-order writes the service's): laid out together, they fill a few
# megabytes of pages instead of touching pages all over the text. The sanitizer and fuzz trees
# keep their code as compiled.
function(scrivanta_shipped_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "STARTUP_ORDER" "")
  if(SCRIVANTA_SANITIZE OR SCRIVANTA_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(SCRIVANTA_LLD)
    get_filename_component(_lld_dir ${SCRIVANTA_LLD} DIRECTORY)
    # gcc runs the ld.lld it finds first on its -B path
    target_link_options(${target} PRIVATE -B${_lld_dir} -fuse-ld=lld -Wl,--icf=all -Wl,-z,pack-relative-relocs)
    if(arg_STARTUP_ORDER)
      # The list is taken from two builds that inline differently: a name one lacks is no fault.
      target_link_options(${target} PRIVATE -Wl,--symbol-ordering-file=${arg_STARTUP_ORDER}
                                            -Wl,--no-warn-symbol-ordering)
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${arg_STARTUP_ORDER})
    endif()
  elseif(SCRIVANTA_USE_MOLD AND SCRIVANTA_MOLD)
    target_link_options(${target} PRIVATE -Wl,--icf=all)
  endif()
endfunction()
