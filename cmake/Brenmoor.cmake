# Shared helpers of the build.

# brenmoor_add_test(NAME <exe> LABEL <component> SOURCES ... [LIBS ...] [ENV ...] [FILTER <gtest filter>] [SERIAL]
#                   [LAUNCHER <command ...>] [SKIP_RETURN_CODE <n>] [RESOURCE_LOCK <name>])
# One GoogleTest executable; every case becomes a CTest test "<label>.<Suite>.<Case>"
# carrying the component label, so `ctest -L <label>` runs one component. SERIAL runs the
# cases alone (for stress tests that need the whole machine). LAUNCHER runs every case through
# a command (a virtual X server, for example); a case that exits with SKIP_RETURN_CODE counts as
# skipped; cases with the same RESOURCE_LOCK never run at the same time.
function(brenmoor_add_test)
  cmake_parse_arguments(T "SERIAL" "NAME;LABEL;TIMEOUT;FILTER;SKIP_RETURN_CODE;RESOURCE_LOCK" "SOURCES;LIBS;ENV;LAUNCHER" ${ARGN})
  if(NOT BRENMOOR_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # The test support (testsupport/) is every test's: the networks, worlds and data built in code.
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} brenmoor_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The shared test helpers (log capture, fatal recorder, waits) sit at the bottom layer's tests.
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/objectlib/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    BRENMOOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    BRENMOOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(filter "")
  if(T_FILTER)
    set(filter TEST_FILTER "${T_FILTER}")
  endif()
  set(serial "")
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  if(T_LAUNCHER)
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${T_LAUNCHER}")
  endif()
  if(T_SKIP_RETURN_CODE)
    list(APPEND serial SKIP_RETURN_CODE ${T_SKIP_RETURN_CODE})
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND serial RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # Servers and clients of the tests share a request/reply secret of the build's own, not the user's.
  list(PREPEND T_ENV "BRENMOOR_RPC_SECRET=${CMAKE_BINARY_DIR}/tests/rpc.secret")
  # Discovery at test time flattens the properties into one list, so an environment of several
  # entries would keep only its first: such a test runs under "cmake -E env" instead.
  set(envprop "")
  list(LENGTH T_ENV env_count)
  if(env_count EQUAL 1)
    set(envprop ENVIRONMENT "${T_ENV}")
  elseif(env_count GREATER 1)
    set(launcher ${CMAKE_COMMAND} -E env ${T_ENV})
    if(T_LAUNCHER)
      list(APPEND launcher ${T_LAUNCHER})
    endif()
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
  endif()
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_LABEL}."
    ${filter}
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} ${envprop} ${serial}
    DISCOVERY_MODE PRE_TEST)
endfunction()

# The command that runs a program on a virtual X server of its own, whose display number holds
# against servers that other test runs on the machine start meanwhile:
#   ${BRENMOOR_X_DISPLAY} "-screen 0 WxHxD" program [arguments]
set(BRENMOOR_X_DISPLAY /bin/bash ${CMAKE_SOURCE_DIR}/testsupport/x_display.sh)

# brenmoor_add_script_test(NAME <name> LABEL <component> COMMAND ...)
# A test that runs a command (a Python checker, a shell script) rather than GoogleTest.
function(brenmoor_add_script_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT;WORKING_DIRECTORY" "COMMAND;ENV" ${ARGN})
  if(NOT BRENMOOR_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
  add_test(NAME ${T_LABEL}.${T_NAME} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  list(PREPEND T_ENV "BRENMOOR_RPC_SECRET=${CMAKE_BINARY_DIR}/tests/rpc.secret")
  set_tests_properties(${T_LABEL}.${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
  # Tests under a virtual X server take turns: each draws with Mesa's software renderer on every
  # processor it gets, and their waits for a window are sized for one at a time beside the rest.
  if("${T_COMMAND}" MATCHES "x_display.sh")
    set_tests_properties(${T_LABEL}.${T_NAME} PROPERTIES RESOURCE_LOCK xvfb)
  endif()
endfunction()

# Instruction-set levels of the per-level builds: suffix and compiler flags.
set(BRENMOOR_ISA_LEVELS PLAIN SSE4 AVX AVX2 AVX512)
set(BRENMOOR_ISA_SUFFIX_PLAIN "")
set(BRENMOOR_ISA_SUFFIX_SSE4 "_SSE4")
set(BRENMOOR_ISA_SUFFIX_AVX "_AVX")
set(BRENMOOR_ISA_SUFFIX_AVX2 "_AVX2")
set(BRENMOOR_ISA_SUFFIX_AVX512 "_AVX512")
set(BRENMOOR_ISA_FLAGS_PLAIN -msse3)
set(BRENMOOR_ISA_FLAGS_SSE4 -msse4.2 -mpopcnt)
set(BRENMOOR_ISA_FLAGS_AVX -mavx)
set(BRENMOOR_ISA_FLAGS_AVX2 -mavx2 -mfma)
set(BRENMOOR_ISA_FLAGS_AVX512 -mavx512f -mavx512dq -mavx512bw -mavx512vl -mavx2 -mfma)

find_package(Threads REQUIRED)

# brenmoor_add_fuzzer(NAME <name> LABEL <component> SOURCES ... [LIBS ...] [SECONDS n] [CORPUS dir])
# A libFuzzer target (clang only, -DBRENMOOR_FUZZ=ON). CTest runs it for SECONDS (default 5)
# under the label "fuzz"; run it by hand for longer: build-fuzz/fuzz/<name> -max_total_time=600.
function(brenmoor_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;LABEL;SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT BRENMOOR_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 5)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} brenmoor_test_support)
  target_include_directories(${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/objectlib/tests)
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz/${F_NAME}.corpus)
  set(seed_dirs "")
  if(F_CORPUS)
    set(seed_dirs ${F_CORPUS})
  endif()
  add_test(NAME fuzz.${F_NAME}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
      sh -c "mkdir -p '${corpus}' && exec \"$0\" -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -print_final_stats=1 '${corpus}' ${seed_dirs}" $<TARGET_FILE:${F_NAME}>)
  set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS "fuzz;${F_LABEL}" TIMEOUT 300)
endfunction()

# brenmoor_host_dialogs(<target> IDS <id>... [FOLDER <folder>])
# The engine takes its dialogs from the program that hosts it: the program carries the Designer
# templates <folder>/dialogs/<id>.ui (with the control window's icons <folder>/icons/107.xpm and
# 108.xpm when it carries 103) in its Qt resources, where the engine finds them as
# ":/brenmoor/dialogs/<id>.ui"; a control of a template is named "id<control id>". The folder is
# the repository's resources/ (the launcher's templates) unless a program brings templates of its
# own. A static library carries them for every program it is linked into. Without Qt the program
# carries none, and the engine's front end runs without dialogs.
#
# With WITHOUT_QT the program does not link Qt: it carries the templates as one block of Qt's
# binary resource format, shown as the data symbol BrenmoorHostDialogTemplates, which the engine's
# windows register with Qt when they are loaded (engine/frontend/HostDialogs.cpp). The launcher
# does so, so that a headless run loads no part of Qt.
function(brenmoor_host_dialogs target)
  cmake_parse_arguments(H "WITHOUT_QT" "FOLDER" "IDS" ${ARGN})
  find_package(Qt6 COMPONENTS Core QUIET)
  if(NOT Qt6Core_FOUND)
    return()
  endif()
  if(NOT H_FOLDER)
    set(H_FOLDER ${CMAKE_SOURCE_DIR}/resources)
  endif()
  set(files "")
  foreach(id ${H_IDS})
    list(APPEND files ${H_FOLDER}/dialogs/${id}.ui)
    if(id STREQUAL "103")
      list(APPEND files ${H_FOLDER}/icons/107.xpm ${H_FOLDER}/icons/108.xpm)
    endif()
  endforeach()
  if(H_WITHOUT_QT)
    set(qrc ${CMAKE_CURRENT_BINARY_DIR}/${target}_host_dialogs.qrc)
    set(entries "")
    foreach(f ${files})
      file(RELATIVE_PATH alias ${H_FOLDER} ${f})
      string(APPEND entries "    <file alias=\"${alias}\">${f}</file>\n")
    endforeach()
    file(GENERATE OUTPUT ${qrc} CONTENT
"<!DOCTYPE RCC><RCC version=\"1.0\">\n  <qresource prefix=\"/brenmoor\">\n${entries}  </qresource>\n</RCC>\n")
    set(rcc_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_host_dialogs.rcc)
    add_custom_command(OUTPUT ${rcc_file}
      COMMAND Qt6::rcc --binary --output ${rcc_file} ${qrc}
      DEPENDS ${qrc} ${files} Qt6::rcc
      COMMENT "Packing the dialog templates of ${target}")
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/HostDialogTemplates.cpp ${rcc_file})
    set_source_files_properties(${CMAKE_SOURCE_DIR}/cmake/HostDialogTemplates.cpp TARGET_DIRECTORY ${target} PROPERTIES
      COMPILE_DEFINITIONS "BRENMOOR_HOST_DIALOGS_FILE=\"${rcc_file}\"" OBJECT_DEPENDS ${rcc_file})
    target_link_options(${target} PRIVATE -Wl,--export-dynamic-symbol=BrenmoorHostDialogTemplates)
    return()
  endif()
  target_link_libraries(${target} PRIVATE Qt6::Core)
  qt_add_resources(${target} ${target}_host_dialogs PREFIX /brenmoor BASE ${H_FOLDER} FILES ${files})
endfunction()
