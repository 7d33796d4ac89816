# Installs the build tree into a scratch prefix, copies the prefix to another folder, builds the
# consumer project against the copy, and the consumer once more with the README's pkg-config
# command line, and runs the programs with no LD_LIBRARY_PATH: the copy must be self-contained.
# Also checks the run path of the installed library, that pkg-config names the copy's own include
# and library folders, and that every library from the Pinocchio wheel is loaded from the copy,
# with its licence beside it.
#
# All of it is done twice: for the build tree's own library folder, and for a second build of the
# library alone with a multiarch library folder (lib/<architecture>, as GNUInstallDirs gives a
# /usr prefix on Debian), whose pkg-config and CMake package files lie one level deeper.
file(REMOVE_RECURSE ${WORK_DIR})
unset(ENV{LD_LIBRARY_PATH})

function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "step failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

# Fails unless <path> and <expected> name the same folder once links and ".." are resolved.
function(expect_same_folder what path expected)
  file(REAL_PATH "${path}" real_path)
  file(REAL_PATH "${expected}" real_expected)
  if(NOT real_path STREQUAL real_expected)
    message(FATAL_ERROR "${what} is ${path} (${real_path}), expected ${real_expected}")
  endif()
endfunction()

# check_installed_tree(<build dir> <library folder relative to the prefix> <scratch folder>)
function(check_installed_tree build_dir libdir work_dir)
  set(installed ${work_dir}/prefix)
  set(prefix ${work_dir}/copied)
  run_step(${CMAKE_COMMAND} --install ${build_dir} --prefix ${installed} --component runtime)
  file(COPY ${installed}/ DESTINATION ${prefix})

  set(library ${prefix}/${libdir}/libtessimor_runtime.so)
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

  set(ENV{PKG_CONFIG_PATH} ${prefix}/${libdir}/pkgconfig)
  run_step(${PKG_CONFIG} --cflags tessimor_runtime)
  string(STRIP "${step_output}" cflags)
  if(NOT cflags MATCHES "^-I([^ ]+)$")
    message(FATAL_ERROR "pkg-config --cflags gives '${cflags}', expected one -I")
  endif()
  expect_same_folder("pkg-config's include folder" "${CMAKE_MATCH_1}" ${prefix}/include)
  run_step(${PKG_CONFIG} --libs tessimor_runtime)
  string(STRIP "${step_output}" libs)
  if(NOT libs MATCHES "^-L([^ ]+) -ltessimor_runtime$")
    message(FATAL_ERROR "pkg-config --libs gives '${libs}', expected -L and -ltessimor_runtime")
  endif()
  expect_same_folder("pkg-config's -L folder" "${CMAKE_MATCH_1}" ${prefix}/${libdir})
  run_step(${PKG_CONFIG} --variable=libdir tessimor_runtime)
  string(STRIP "${step_output}" pkg_config_libdir)
  expect_same_folder("pkg-config's libdir" "${pkg_config_libdir}" ${prefix}/${libdir})

  set(consumer_build ${work_dir}/consumer)
  run_step(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${consumer_build} -G ${GENERATOR}
    "-DCMAKE_PREFIX_PATH=${prefix}")
  run_step(${CMAKE_COMMAND} --build ${consumer_build})

  # CMake gives the programs above a run path of its own; on the command line it is the README's
  # -Wl,-rpath that lets the program start.
  run_step(${PKG_CONFIG} --cflags --libs tessimor_runtime)
  separate_arguments(pkg_config_flags UNIX_COMMAND "${step_output}")
  run_step(${C_COMPILER} ${CONSUMER_DIR}/consumer.c ${pkg_config_flags}
    -Wl,-rpath,${pkg_config_libdir} -o ${consumer_build}/consumer_command_line)

  foreach(program consumer_cmake consumer_pkgconfig consumer_command_line)
    run_step(${consumer_build}/${program})
    run_step(${LDD} ${consumer_build}/${program})
    foreach(needed libtessimor_runtime libpinocchio_default libboost_serialization)
      if(NOT step_output MATCHES "${needed}[^\n]* => ([^ \n]*)")
        message(FATAL_ERROR "${program} does not load ${needed}:\n${step_output}")
      endif()
      get_filename_component(loaded_from "${CMAKE_MATCH_1}" DIRECTORY)
      expect_same_folder("the folder ${program} loads ${needed} from" "${loaded_from}"
        ${prefix}/${libdir})
    endforeach()
  endforeach()
endfunction()

check_installed_tree(${BUILD_DIR} ${LIBDIR} ${WORK_DIR}/build_tree)

# The library alone, built as the build tree was; only the library folder differs.
set(multiarch_build ${WORK_DIR}/multiarch/build)
# Escaped, the prefix list stays one argument through run_step.
string(REPLACE ";" "\\;" prefix_path "${PREFIX_PATH}")
run_step(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${multiarch_build} -G ${GENERATOR}
  "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
  "-DCMAKE_C_COMPILER=${C_COMPILER}"
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  "-DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_COMPILER_LAUNCHER}"
  "-DCMAKE_PREFIX_PATH=${prefix_path}"
  "-DCMAKE_INSTALL_LIBDIR=${MULTIARCH_LIBDIR}"
  -DTESSIMOR_SANITIZE= -DTESSIMOR_BUILD_TESTS=OFF -DTESSIMOR_BUILD_BENCHMARKS=OFF
  -DTESSIMOR_BUILD_EXAMPLES=OFF)
run_step(${CMAKE_COMMAND} --build ${multiarch_build} --parallel ${BUILD_JOBS})
check_installed_tree(${multiarch_build} ${MULTIARCH_LIBDIR} ${WORK_DIR}/multiarch)
