# Builds and runs the consumer project against the library one way:
#   cmake -DMODE=package|subdirectory|pkgconfig -DSBK_SOURCE=... -DSBK_BUILD=...
#         -DWORK=... -P check.cmake
# package: installs the built library into WORK/prefix, then find_package;
# subdirectory: builds the library anew inside the consumer's tree;
# pkgconfig: installs, then compiles with the flags pkg-config gives.
# With -DSANITIZE=ON or thread (a sanitizer build of the library) the
# consumer is built with the same sanitizers, which the library's objects
# need.
cmake_minimum_required(VERSION 3.18)
set(sanitize_flags "")
set(cmake_sanitize "")
string(TOLOWER "${SANITIZE}" sanitize_kind)
if(sanitize_kind STREQUAL "thread")
  set(sanitize_flags -fsanitize=thread)
elseif(SANITIZE)
  set(sanitize_flags -fsanitize=address,undefined)
endif()
if(sanitize_flags)
  set(cmake_sanitize -DCMAKE_CXX_FLAGS=${sanitize_flags} -DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags})
endif()
set(project_dir ${CMAKE_CURRENT_LIST_DIR}/project)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

include(ProcessorCount)
ProcessorCount(jobs)
if(jobs EQUAL 0)
  set(jobs 2)
endif()

if(MODE STREQUAL "package" OR MODE STREQUAL "pkgconfig")
  run(${CMAKE_COMMAND} --install ${SBK_BUILD} --prefix ${WORK}/prefix)
endif()

if(MODE STREQUAL "package")
  run(${CMAKE_COMMAND} -S ${project_dir} -B ${WORK}/build -DCMAKE_PREFIX_PATH=${WORK}/prefix
      ${cmake_sanitize})
  run(${CMAKE_COMMAND} --build ${WORK}/build)
  set(program ${WORK}/build/consumer)
elseif(MODE STREQUAL "subdirectory")
  # -O0 builds fastest; the check is that the tree builds and links.
  run(${CMAKE_COMMAND} -S ${project_dir} -B ${WORK}/build -DCMAKE_BUILD_TYPE=Debug
      -DSBK_CONSUMER_SOURCE=${SBK_SOURCE} ${cmake_sanitize})
  run(${CMAKE_COMMAND} --build ${WORK}/build -j ${jobs})
  if(EXISTS ${WORK}/build/sbk/tests OR EXISTS ${WORK}/build/sbk/sbkfit)
    message(FATAL_ERROR "the embedded library built its own tests or programs")
  endif()
  set(program ${WORK}/build/consumer)
elseif(MODE STREQUAL "pkgconfig")
  find_program(pkg_config pkg-config REQUIRED)
  set(ENV{PKG_CONFIG_PATH} ${WORK}/prefix/lib/pkgconfig)
  run(${pkg_config} --cflags --libs sbk)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  find_program(cxx NAMES c++ g++ REQUIRED)
  run(${cxx} -std=c++17 ${sanitize_flags} ${project_dir}/main.cpp ${flags} -o ${WORK}/consumer)
  set(program ${WORK}/consumer)
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()

run(${program})
message(STATUS "${run_output}")
if(NOT run_output MATCHES "^consumer ok")
  message(FATAL_ERROR "the consumer program did not report success: ${run_output}")
endif()
file(REMOVE_RECURSE ${WORK})
