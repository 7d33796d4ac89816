# Installs the build tree into a scratch prefix, copies the prefix to another folder, builds the
# consumer project against the copy, and the consumer once more with the README's pkg-config
# command line, and runs the programs with no LD_LIBRARY_PATH: the copy must be self-contained. Also checks the run path of the installed library and that every
# library from the Pinocchio wheel is loaded from the copy, with its licence beside it.
file(REMOVE_RECURSE ${WORK_DIR})
set(installed ${WORK_DIR}/prefix)
set(prefix ${WORK_DIR}/copied)
unset(ENV{LD_LIBRARY_PATH})

function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "step failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

run_step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${installed} --component runtime)
file(COPY ${installed}/ DESTINATION ${prefix})

set(library ${prefix}/lib/libtessimor_runtime.so)
run_step(${READELF} -d ${library})
if(NOT step_output MATCHES "\\(RUNPATH\\)[^\n]*\\[([^]\n]*)\\]")
  message(FATAL_ERROR "installed library has no run path:\n${step_output}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL "$ORIGIN")
  message(FATAL_ERROR "installed library's run path is '${CMAKE_MATCH_1}', expected '$ORIGIN'")
endif()

foreach(licence libpinocchio_default.LICENSE libboost_serialization.LICENSE)
  if(NOT EXISTS ${prefix}/share/licenses/tessimor_runtime/${licence})
    message(FATAL_ERROR "licence ${licence} is not installed")
  endif()
endforeach()

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run_step(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
  "-DCMAKE_PREFIX_PATH=${prefix}")
run_step(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

# CMake gives the programs above a run path of its own; on the command line it is the README's
# -Wl,-rpath that lets the program start.
run_step(${PKG_CONFIG} --cflags --libs tessimor_runtime)
separate_arguments(pkg_config_flags UNIX_COMMAND "${step_output}")
run_step(${PKG_CONFIG} --variable=libdir tessimor_runtime)
string(STRIP "${step_output}" pkg_config_libdir)
run_step(${C_COMPILER} ${CONSUMER_DIR}/consumer.c ${pkg_config_flags} -Wl,-rpath,${pkg_config_libdir}
  -o ${WORK_DIR}/build/consumer_command_line)

foreach(program consumer_cmake consumer_pkgconfig consumer_command_line)
  run_step(${WORK_DIR}/build/${program})
  run_step(${LDD} ${WORK_DIR}/build/${program})
  foreach(needed libtessimor_runtime libpinocchio_default libboost_serialization)
    if(NOT step_output MATCHES "${needed}[^\n]* => ([^ \n]*)")
      message(FATAL_ERROR "${program} does not load ${needed}:\n${step_output}")
    endif()
    string(FIND "${CMAKE_MATCH_1}" "${prefix}/lib/" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "${program} loads ${needed} from ${CMAKE_MATCH_1}, not from the copy")
    endif()
  endforeach()
endforeach()
