# Installs the build tree BUILD_DIR into a prefix of its own and checks that
# the installed daemon and client start from there: each answers --help, and
# the schema library they load is the prefix's own, not the build tree's.
#   cmake -DBUILD_DIR=build -P cmake/install_check.cmake
if(NOT BUILD_DIR)
  message(FATAL_ERROR "install_check: BUILD_DIR is not set")
endif()
string(RANDOM LENGTH 8 tag)
set(prefix "${BUILD_DIR}/install-check-${tag}")
file(REMOVE_RECURSE "${prefix}")

function(check_run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE "${prefix}")
    message(FATAL_ERROR "install_check: ${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

check_run("cmake --install" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(file bin/quelm-pellax bin/pellax-client share/man/man1/quelm-pellax.1)
  if(NOT EXISTS "${prefix}/${file}")
    file(REMOVE_RECURSE "${prefix}")
    message(FATAL_ERROR "install_check: ${file} is not installed")
  endif()
endforeach()
foreach(program quelm-pellax pellax-client)
  # No LD_LIBRARY_PATH and no COM_QUELM_MONITOR: the daemon answers its switch.
  check_run("${program} --help" ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=COM_QUELM_MONITOR
            "${prefix}/bin/${program}" --help)
  if(NOT out MATCHES "--help")
    file(REMOVE_RECURSE "${prefix}")
    message(FATAL_ERROR "install_check: ${program} --help printed no help:\n${out}")
  endif()
  check_run("ldd ${program}" ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ldd "${prefix}/bin/${program}")
  string(FIND "${out}" "libpx_proto.so => ${prefix}/" at)
  if(at EQUAL -1)
    file(REMOVE_RECURSE "${prefix}")
    message(FATAL_ERROR "install_check: ${program} does not load the prefix's libpx_proto.so:\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE "${prefix}")
message(STATUS "install_check: ${prefix} installed, its daemon and client start")
