# Install rules, the CMake package config (find_package(virede)) and the
# pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS virede EXPORT viredeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/virede.h include/virede_variant.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT viredeTargets NAMESPACE virede:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/virede)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/viredeConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/viredeConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/virede)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/viredeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/viredeConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/viredeConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/virede)

configure_file(${CMAKE_CURRENT_LIST_DIR}/virede.pc.in ${CMAKE_CURRENT_BINARY_DIR}/virede.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/virede.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
