# ostrel_module(NAME DEPS ...): one layer or module as a static library, built from every .cpp
# below its folder. Headers are included as "module/file.hpp" from src/. DEPS names only layers
# beneath this one (scripts/check_layers.py holds the order). The layers are added lowest first,
# so a layer named in DEPS that is not there yet lies above this one, or on its level, or was
# left out of OSTREL_MODULES: either way the configuration stops instead of linking a loop.
function(ostrel_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^ostrel_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "ostrel_${name} links ${dep}, which is not built beneath it")
    endif()
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(ostrel_${name} STATIC ${sources})
    target_include_directories(ostrel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(ostrel_${name} PUBLIC ${ARG_DEPS})
  else()
    # Not written yet, or headers only.
    add_library(ostrel_${name} INTERFACE)
    target_include_directories(ostrel_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(ostrel_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# ostrel_module_tests(NAME [SERIAL] DEPS ...): one GoogleTest program for a module, built from
# every *_test.cpp below its tests/ folder; each test is a CTest case. SERIAL runs each of its
# cases alone, for tests whose peers run on real time and must not compete for the machine.
function(ostrel_module_tests name)
  cmake_parse_arguments(ARG "SERIAL" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  if(ARG_SERIAL)
    set(serial SERIAL)
  endif()
  ostrel_test(${name}_tests ${serial} SOURCES ${sources} DEPS ostrel_${name} ${ARG_DEPS})
endfunction()

# ostrel_test(NAME SOURCES ... DEPS ...): one GoogleTest program, each test a CTest case.
function(ostrel_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(serial_property)
  if(ARG_SERIAL)
    set(serial_property RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "OSTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${serial_property})
endfunction()

# ostrel_benchmark(NAME SOURCES ... DEPS ...): one Google Benchmark program under bench/.
function(ostrel_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR}/tests)
endfunction()

# ostrel_embed_assets(TARGET FOLDER [FILES request_path=file ...] [DEPENDS ...]): embeds every file
# below FOLDER into TARGET as it stands, and each of FILES under its request path, as the table
# `ostrel::desktop::embedded_assets()` (tools/embed_assets). A target embeds one table.
function(ostrel_embed_assets target folder)
  cmake_parse_arguments(ARG "" "" "FILES;DEPENDS" ${ARGN})
  get_filename_component(folder ${folder} ABSOLUTE)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_assets.cpp)
  add_custom_command(OUTPUT ${output}
                     COMMAND ostrel-embed-assets ${folder} ${output} ${ARG_FILES}
                     DEPENDS ostrel-embed-assets ${files} ${ARG_DEPENDS}
                     COMMENT "Embedding ${folder} into ${target}"
                     VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_link_libraries(${target} PRIVATE ostrel_desktop)
endfunction()

# The npm packages of package-lock.json, installed into node_modules by scripts/npm-install
# whenever the lock changes: the pages' font comes from there, and the page tests run from there.
set(OSTREL_NODE_MODULES ${CMAKE_SOURCE_DIR}/node_modules)
set(OSTREL_NPM_STAMP ${OSTREL_NODE_MODULES}/.ostrel-lock)
add_custom_command(OUTPUT ${OSTREL_NPM_STAMP}
                   COMMAND ${CMAKE_SOURCE_DIR}/scripts/npm-install
                   DEPENDS ${CMAKE_SOURCE_DIR}/package-lock.json ${CMAKE_SOURCE_DIR}/package.json
                   COMMENT "Installing the npm packages of package-lock.json"
                   VERBATIM)
add_custom_target(ostrel_npm_packages ALL DEPENDS ${OSTREL_NPM_STAMP})

# ostrel_embed_pages(TARGET): the application's pages (dist/) with the font from its package.
function(ostrel_embed_pages target)
  set(font /assets/nunito-sans-latin-wght-normal-BWQ3gi2K.woff2)
  ostrel_embed_assets(${target} ${CMAKE_SOURCE_DIR}/dist
      FILES ${font}=${OSTREL_NODE_MODULES}/@fontsource-variable/nunito-sans/files/nunito-sans-latin-wght-normal.woff2
      DEPENDS ${OSTREL_NPM_STAMP})
  add_dependencies(${target} ostrel_npm_packages)
endfunction()

# ostrel_desktop_test(NAME [NO_WATCHER] [WORKING_DIRECTORY dir] [ENVIRONMENT var=value ...]
#                     COMMAND ...): one CTest case run in a desktop of its own (a private session
# bus, Xvfb with openbox and, unless NO_WATCHER, the fake tray watcher; see
# tests/support/desktop_session.py). Logs and screenshots stay in <build>/desktop-artifacts/NAME.
function(ostrel_desktop_test name)
  cmake_parse_arguments(ARG "NO_WATCHER" "WORKING_DIRECTORY" "ENVIRONMENT;COMMAND" ${ARGN})
  set(session_args --artifacts ${CMAKE_BINARY_DIR}/desktop-artifacts/${name})
  if(ARG_NO_WATCHER)
    list(APPEND session_args --no-watcher)
  endif()
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_test(NAME ${name}
           COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/support/desktop_session.py ${session_args}
                   -- ${ARG_COMMAND}
           WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
  # GTK and the libraries below it keep memory for the life of the process.
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/desktop_leaks.supp:print_suppressions=0;PYTHONDONTWRITEBYTECODE=1;${ARG_ENVIRONMENT}")
endfunction()
