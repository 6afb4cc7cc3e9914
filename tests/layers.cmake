# Checks the direction of the dependencies between the library's layers:
# every #include "sbk/<layer>/..." in src/<layer>/ names a layer that layer
# may use. Run by ctest (test "layers"), or by hand:
#
#   cmake -DSBK_SOURCE_DIR=. -P tests/layers.cmake
#
# A layer may use itself and the layers listed after it (transitively
# closed: a layer lists everything its own dependencies use).
cmake_minimum_required(VERSION 3.18)

get_filename_component(SBK_SOURCE_DIR "${SBK_SOURCE_DIR}" ABSOLUTE)
set(allowed_base base)
set(allowed_matrix matrix base)
set(allowed_data data base)
set(allowed_learn learn data matrix base)
set(allowed_plot plot base)
set(allowed_model model data base)
set(allowed_sequential sequential model data base)
set(allowed_em em learn model data matrix base)
set(allowed_estimator estimator sequential em model data base)
set(allowed_readers readers base)
# The programs may use any layer.
set(programs tools demos command)

file(GLOB layer_dirs LIST_DIRECTORIES true ${SBK_SOURCE_DIR}/src/*)
set(failures "")
foreach(dir ${layer_dirs})
  if(NOT IS_DIRECTORY ${dir})
    continue()
  endif()
  get_filename_component(layer ${dir} NAME)
  if(layer IN_LIST programs)
    continue()
  endif()
  if(NOT DEFINED allowed_${layer})
    string(APPEND failures "src/${layer}: a layer this check does not know: give its dependencies in tests/layers.cmake\n")
    continue()
  endif()
  file(GLOB files ${dir}/*.h ${dir}/*.cpp ${dir}/*.inc)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]sbk/[^/\">]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^.*sbk/([^/]+)/.*$" "\\1" used "${line}")
      if(NOT used IN_LIST allowed_${layer})
        file(RELATIVE_PATH name ${SBK_SOURCE_DIR} ${file})
        string(APPEND failures "${name}: the ${layer} layer includes the ${used} layer: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "Layer dependencies that point the wrong way:\n${failures}")
endif()
message(STATUS "Every layer includes only the layers below it")
