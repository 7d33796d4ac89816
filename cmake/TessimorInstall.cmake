# Installs the public header, the shared library, a CMake package giving the imported target
# tessimor_runtime::tessimor_runtime, and a pkg-config file. Everything is component "runtime".
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The installed library finds Pinocchio where the project's set-up put it.
get_filename_component(_pinocchio_libdir "${pinocchio_DIR}/../.." ABSOLUTE)
set_target_properties(tessimor_runtime PROPERTIES
  INSTALL_RPATH "$ORIGIN;${_pinocchio_libdir}")

install(TARGETS tessimor_runtime EXPORT tessimor_runtimeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT runtime)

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

configure_file(${PROJECT_SOURCE_DIR}/cmake/tessimor_runtime.pc.in
  ${PROJECT_BINARY_DIR}/tessimor_runtime.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tessimor_runtime.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT runtime)
