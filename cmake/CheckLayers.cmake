# Refuses includes that reach past a subsystem's public headers: the window
# (gui/) may not include the engine's internals (engine/internal/) nor the
# communication library's (comm/internal/), the engine may not include the
# communication library's internals, and no public header of the engine or
# the communication library may include an internal one (the window sees
# every public header). Tests, benchmarks and fuzz targets are not checked:
# they reach the internals they test through pelcomm_internal and
# pelengine_internal.
#
# Runs at configure time (include() from CMakeLists.txt) and at build time
# (cmake -DPELMORA_SOURCE_DIR=<dir> -DPELMORA_LAYERS_STAMP=<file> -P this
# file), so an include added after the configure is refused by the next
# build.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# Appends to out_var a line for each include in the files of globs (relative
# to source_dir) that names a header of <owner>/internal/: by a path through
# that folder, or by the bare name of one of its headers.
function(_pelmora_refuse_internal out_var source_dir owner globs)
  file(GLOB _names RELATIVE ${source_dir}/${owner}/internal ${source_dir}/${owner}/internal/*.h)
  set(_files "")
  foreach(_glob IN LISTS globs)
    file(GLOB _found RELATIVE ${source_dir} ${source_dir}/${_glob})
    list(APPEND _files ${_found})
  endforeach()
  set(_refused "${${out_var}}")
  foreach(_file IN LISTS _files)
    file(STRINGS ${source_dir}/${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" _path "${_line}")
      get_filename_component(_name "${_path}" NAME)
      if(_path MATCHES "(^|/)${owner}/internal/" OR _name IN_LIST _names)
        string(APPEND _refused "\n  ${_file}: #include \"${_path}\" (${owner}/internal/)")
      endif()
    endforeach()
  endforeach()
  set(${out_var} "${_refused}" PARENT_SCOPE)
endfunction()

function(pelmora_check_layers source_dir)
  set(_refused "")
  _pelmora_refuse_internal(_refused ${source_dir} engine "gui/*.h;gui/*.cpp;engine/*.h")
  _pelmora_refuse_internal(_refused ${source_dir} comm
                           "gui/*.h;gui/*.cpp;engine/*.h;engine/*.cpp;engine/internal/*.h;comm/*.h")
  if(NOT _refused STREQUAL "")
    message(FATAL_ERROR
      "Includes past a subsystem's public headers:${_refused}\n"
      "The window calls the engine and the communication library through their "
      "public headers (engine/*.h, comm/*.h), the engine calls the communication "
      "library through comm/*.h, and a public header includes only public headers. "
      "Internal headers belong to their own subsystem and to the tests "
      "(pelengine_internal, pelcomm_internal).")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  pelmora_check_layers(${PELMORA_SOURCE_DIR})
  file(TOUCH ${PELMORA_LAYERS_STAMP})
endif()
