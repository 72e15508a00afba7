# The checks that make "each layer only looks down" a fact of the build: a layer that includes a
# header of a layer above it (by name, or reaching up with "../"; a component outside the engine's
# layers too), whose header names a type of a layer above (even by a forward declaration), calls a
# function of one, declares a function pointer outside the library's table or
# leaves an entry of its upward records unfilled stops `ninja`, not a later test. The engine's
# build (engine/CMakeLists.txt), the top-level list (the other components) and the probes that
# show each failure (engine/tests/layering) use the same functions.
set(BRENMOOR_CHECK_LAYERS ${CMAKE_CURRENT_LIST_DIR}/../scripts/check_layers.py)
set(BRENMOOR_PYTHON /usr/bin/python3)

# brenmoor_layer_include_check(<check target> <folder> <source root>)
# The check target of <folder>'s include lines (repository-relative under <source root>, its tests
# too): one that reaches a layer above, also through "../", or that names no header of the tree
# fails the build with the line; for the engine's layers, the object library and the platform
# layer (check_layers.py's TYPE_CHECKED_FOLDERS) so does a header line that names a type only a
# layer above defines, unless the checker names it as one by design (HIGHER_TYPES_BY_DESIGN).
function(brenmoor_layer_include_check check folder root)
  set(files "")
  foreach(suffix h hpp cpp cc cu cuh)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${root}/${folder}/*.${suffix})
    list(APPEND files ${found})
  endforeach()
  string(MAKE_C_IDENTIFIER ${folder} name)
  set(stamp ${CMAKE_BINARY_DIR}/layer-checks/${name}.includes)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${BRENMOOR_PYTHON} ${BRENMOOR_CHECK_LAYERS} --folder ${folder} --stamp ${stamp} ${root}
    DEPENDS ${files} ${BRENMOOR_CHECK_LAYERS}
    COMMENT "Checking the includes of ${folder}"
    VERBATIM)
  add_custom_target(${check} DEPENDS ${stamp})
endfunction()

# brenmoor_check_layer_includes(<target> <folder> <source root>)
# Before a source of <target> compiles, every include line of <folder> is checked against the
# table of layers (brenmoor_layer_include_check; the check target is <target>_includes).
function(brenmoor_check_layer_includes target folder root)
  brenmoor_layer_include_check(${target}_includes ${folder} ${root})
  add_dependencies(${target} ${target}_includes)
endfunction()

# brenmoor_check_component_includes(<folder> <source root> <directory>)
# The same for a component outside the engine's layers (the platform layer, the object library,
# the libraries beside the engine, the programs): every target that compiles a source in
# <directory> or a folder below it waits for the check of <folder>'s include lines, so that an
# include reaching up out of the platform layer or the object library stops `ninja` as one out of
# an engine layer does.
function(brenmoor_check_component_includes folder root directory)
  string(MAKE_C_IDENTIFIER ${folder} name)
  brenmoor_layer_include_check(brenmoor_${name}_includes ${folder} ${root})
  set(pending ${directory})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        add_dependencies(${t} brenmoor_${name}_includes)
      endif()
    endforeach()
    get_property(below DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${below})
  endwhile()
endfunction()

# brenmoor_check_layer_calls(<check target> <listing> <object library>...)
# <listing> is the text of the layers' objects, one line per layer, lowest first:
# "<layer> <level> <object file>..." (generator expressions allowed). The check target runs when
# an object of the libraries changes and fails on a global symbol that a layer uses and only a
# layer of its level or above defines (a hand-declared upward call); make the libraries that link
# the objects depend on it.
function(brenmoor_check_layer_calls name listing)
  set(file ${CMAKE_BINARY_DIR}/layer-checks/${name}.txt)
  set(stamp ${CMAKE_BINARY_DIR}/layer-checks/${name}.calls)
  file(GENERATE OUTPUT ${file} CONTENT "${listing}")
  set(objects "")
  foreach(t ${ARGN})
    list(APPEND objects $<TARGET_OBJECTS:${t}>)
  endforeach()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${BRENMOOR_PYTHON} ${BRENMOOR_CHECK_LAYERS} --objects ${file} --stamp ${stamp}
    DEPENDS ${objects} ${ARGN} ${BRENMOOR_CHECK_LAYERS} ${file}
    COMMENT "Checking the calls between the layers (${name})"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${stamp})
endfunction()

# brenmoor_check_hook_table(<check target> <table> <source root> <folder>...)
# The check target fails on a function pointer of the whole process (a pointer, or a member of a
# record of them) that a header under the folders declares and the library's table, the source
# <table>, leaves out: such a pointer would be filled or replaced where no check of the loaded
# table sees it. Make the libraries that hold the table depend on it.
function(brenmoor_check_hook_table name table root)
  set(files ${root}/${table})
  foreach(folder ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${root}/${folder}/*.h ${root}/${folder}/*.hpp)
    list(APPEND files ${found})
  endforeach()
  set(stamp ${CMAKE_BINARY_DIR}/layer-checks/${name}.table)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${BRENMOOR_PYTHON} ${BRENMOOR_CHECK_LAYERS} --hooks ${table} ${ARGN} --root ${root} --stamp ${stamp}
    DEPENDS ${files} ${BRENMOOR_CHECK_LAYERS}
    COMMENT "Checking that the library's table lists every function pointer (${name})"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${stamp})
endfunction()

# brenmoor_check_engine_hooks(<library target> <loaded file> <checker> [HEADLESS])
# Once <library target> is linked, <checker> (brenmoor-hook-check) loads <loaded file> as the
# programs load it and fails the build on an entry of its upward records that is empty or that no
# installer filled. HEADLESS: the file's display part is not loaded (its entries keep their start
# values).
function(brenmoor_check_engine_hooks target loaded checker)
  cmake_parse_arguments(C "HEADLESS" "" "" ${ARGN})
  set(mode "")
  if(C_HEADLESS)
    set(mode --headless)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${checker} ${loaded} ${mode}
    COMMENT "Checking the upward records of ${loaded}"
    VERBATIM)
endfunction()
