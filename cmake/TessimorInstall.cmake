# Installs the public header, the shared library, a CMake package giving the imported target
# tessimor_runtime::tessimor_runtime, and a pkg-config file. Everything is component "runtime".
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The installed prefix is self-contained: the shared libraries the library needs from the
# Pinocchio wheel are installed beside it with their licences, and it finds them through $ORIGIN
# alone, so the prefix keeps working wherever it is copied and whatever happens to the checkout.
set_target_properties(tessimor_runtime PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS tessimor_runtime EXPORT tessimor_runtimeTargets
  RUNTIME_DEPENDENCY_SET tessimor_wheel_libraries
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT runtime)

# Of the resolved dependencies only those inside the wheel's library folder (as configured and
# with links resolved) are shipped; the system's C and C++ runtime stays the system's.
get_filename_component(_wheel_libdir "${pinocchio_DIR}/../.." ABSOLUTE)
get_filename_component(_wheel_libdir_real "${_wheel_libdir}" REALPATH)
set(_wheel_patterns)
foreach(_dir IN ITEMS "${_wheel_libdir}" "${_wheel_libdir_real}")
  string(REPLACE "." "\\." _escaped "${_dir}")
  string(REPLACE "+" "\\+" _escaped "${_escaped}")
  list(APPEND _wheel_patterns "^${_escaped}/")
endforeach()
install(RUNTIME_DEPENDENCY_SET tessimor_wheel_libraries
  DIRECTORIES ${_wheel_libdir}
  POST_INCLUDE_REGEXES ${_wheel_patterns}
  POST_EXCLUDE_REGEXES ".*"
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)

# Licences of the shipped wheel libraries. The Boost wheel carries no licence file, so the
# project keeps the Boost Software License text itself.
set(_licence_dir ${CMAKE_INSTALL_DATADIR}/licenses/tessimor_runtime)
file(GLOB _pinocchio_licence "${_wheel_libdir}/../../libpinocchio-*.dist-info/licenses/LICENSE")
if(NOT _pinocchio_licence)
  message(FATAL_ERROR "no licence file of the Pinocchio wheel beside ${_wheel_libdir}")
endif()
install(FILES ${_pinocchio_licence} DESTINATION ${_licence_dir}
  RENAME libpinocchio_default.LICENSE COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/licenses/BOOST_LICENSE_1_0.txt DESTINATION ${_licence_dir}
  RENAME libboost_serialization.LICENSE COMPONENT runtime)

set(_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tessimor_runtime)
install(EXPORT tessimor_runtimeTargets NAMESPACE tessimor_runtime::
  DESTINATION ${_package_dir} COMPONENT runtime)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tessimor_runtimeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tessimor_runtimeConfig.cmake INSTALL_DESTINATION ${_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tessimor_runtimeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tessimor_runtimeConfig.cmake
  ${PROJECT_BINARY_DIR}/tessimor_runtimeConfigVersion.cmake
  DESTINATION ${_package_dir} COMPONENT runtime)

# The pkg-config file finds the prefix from its own folder, <libdir>/pkgconfig, so the installed
# prefix can be moved; how many levels up the prefix lies follows the library folder's depth (lib,
# or a multiarch lib/x86_64-linux-gnu). An absolute library folder does not move with the prefix,
# so the file then names the configured folders as they stand.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TESSIMOR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _pc_to_prefix "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig"
    "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/+$" "" _pc_to_prefix "${_pc_to_prefix}")
  set(TESSIMOR_PC_PREFIX "\${pcfiledir}/${_pc_to_prefix}")
endif()
foreach(_dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(TESSIMOR_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(TESSIMOR_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tessimor_runtime.pc.in
  ${PROJECT_BINARY_DIR}/tessimor_runtime.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tessimor_runtime.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT runtime)
