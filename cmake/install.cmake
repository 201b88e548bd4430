# Install rules, the exported CMake package vq_external (imported targets
# vq::vq_ip_util and vq::vq_rumo_sys) and a pkg-config file per library.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vq_external)

# Each file belongs to one component, which is one Debian package (see
# packaging.cmake): programs, dev, python.
install(TARGETS vq_ip_util vq_rumo_sys EXPORT vq_externalTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(TARGETS vq_tamsil_external controller_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT programs)
install(DIRECTORY tools/controller_sim/scenarios DESTINATION ${CMAKE_INSTALL_DATADIR}/vq_external
        COMPONENT programs)
if(VQ_DEBIAN_LAYOUT)
  include(cmake/debian_layout.cmake)
else()
  install(FILES man/vq_tamsil_external.1 man/controller_sim.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
  install(FILES tools/wireshark/vq_frames.lua
          DESTINATION ${CMAKE_INSTALL_DATADIR}/vq_external/wireshark COMPONENT programs)
endif()
# The Python package, where Debian's python3 finds it under a prefix
# (PYTHONPATH=PREFIX/lib/python3/dist-packages elsewhere).
install(DIRECTORY python/vq_external DESTINATION lib/python3/dist-packages COMPONENT python
        FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

install(EXPORT vq_externalTargets NAMESPACE vq:: DESTINATION ${VQ_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/vq_externalConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/vq_externalConfig.cmake INSTALL_DESTINATION ${VQ_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vq_externalConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vq_externalConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vq_externalConfigVersion.cmake
        DESTINATION ${VQ_CMAKE_DIR} COMPONENT dev)

# The .pc files name the prefix the files are installed under (--prefix
# included), as a plain path, written when installing.
foreach(lib vq_ip_util vq_rumo_sys)
  set(VQ_PC_NAME ${lib})
  set(VQ_PC_PREFIX "@VQ_INSTALLED_PREFIX@")  # filled in by the install rule below
  if(lib STREQUAL "vq_ip_util")
    set(VQ_PC_DESCRIPTION "Typed, length-prefixed message frames over a stream socket")
  else()
    set(VQ_PC_DESCRIPTION "Stateful splitter of argument text with double-quoted tokens")
  endif()
  configure_file(cmake/vq_library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc.in @ONLY)
  install(CODE "set(VQ_INSTALLED_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc.in
                   ${CMAKE_CURRENT_BINARY_DIR}/installed/${lib}.pc @ONLY)"
          COMPONENT dev)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/installed/${lib}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()
