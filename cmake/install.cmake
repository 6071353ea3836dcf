# Install rules, the CMake package config (find_package(virede)) and the
# pkg-config file.
#
# The package offers two targets: virede::virede, the shared library with
# its C header, and virede::core, the static C++ component (TController and
# the link classes) with the headers a C++ host needs for it, installed
# under include/virede.
include(CMakePackageConfigHelpers)

# The component's language level travels with it, to every consumer.
target_compile_features(virede_core PUBLIC cxx_std_20)
target_include_directories(virede_core INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/virede>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(virede_core PROPERTIES EXPORT_NAME core)
if(NOT WIN32)
  find_package(Threads REQUIRED)
  target_link_libraries(virede_core INTERFACE Threads::Threads)
endif()

install(TARGETS virede virede_core EXPORT viredeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/virede.h include/virede_variant.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Controller.h and what it includes, side by side (they include each other
# by bare name); Errors.h for the exceptions the component raises and
# Conversions.h (with Clock.h) for the date-time and card number texts.
install(FILES
  component/Controller.h component/WUD_Include.h
  link/BasicCom.h link/CommandCodes.h link/Conversions.h
  transports/TCPIP.h transports/UART.h
  platform/UdpSocket.h platform/SerialPort.h platform/Errors.h platform/Clock.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/virede)
install(EXPORT viredeTargets NAMESPACE virede:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/virede)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/viredeConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/viredeConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/virede)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/viredeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/viredeConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/viredeConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/virede)

# The pkg-config file finds its prefix from where it lies
# (prefix=${pcfiledir}/../.. for lib/pkgconfig), so that an install moved
# or made with `cmake --install --prefix P` gives P's flags.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VIREDE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VIREDE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(VIREDE_PC_PREFIX "\${pcfiledir}")
  string(REPLACE "/" ";" _virede_libdir_parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  foreach(_part IN LISTS _virede_libdir_parts)
    if(NOT _part STREQUAL "" AND NOT _part STREQUAL ".")
      string(APPEND VIREDE_PC_PREFIX "/..")
    endif()
  endforeach()
  set(VIREDE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VIREDE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VIREDE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/virede.pc.in ${CMAKE_CURRENT_BINARY_DIR}/virede.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/virede.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
