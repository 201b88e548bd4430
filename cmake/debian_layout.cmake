# What Debian's conventions want of an installed package beyond the common
# install rules: manual pages compressed, the dissector where Wireshark loads
# Lua plugins from (its global plugin folder, per architecture), and each
# package's copyright, changelog and lintian overrides.
find_program(VQ_GZIP gzip REQUIRED)

set(VQ_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(VQ_PACKAGED ${CMAKE_CURRENT_BINARY_DIR}/packaged)

# gzip -9n: the best compression, no name or time in the header, so that the
# same sources make the same package.
function(vq_gzip source target)
  add_custom_command(OUTPUT ${target}
                     COMMAND ${VQ_GZIP} -9nc ${source} > ${target}
                     DEPENDS ${source} VERBATIM)
endfunction()

set(vq_compressed)
foreach(page vq_tamsil_external controller_sim)
  vq_gzip(${PROJECT_SOURCE_DIR}/man/${page}.1 ${VQ_PACKAGED}/${page}.1.gz)
  list(APPEND vq_compressed ${VQ_PACKAGED}/${page}.1.gz)
endforeach()
vq_gzip(${VQ_DEBIAN_DIR}/changelog ${VQ_PACKAGED}/changelog.Debian.gz)
file(MAKE_DIRECTORY ${VQ_PACKAGED})
add_custom_target(vq_packaged_files ALL
                  DEPENDS ${vq_compressed} ${VQ_PACKAGED}/changelog.Debian.gz)

install(FILES ${vq_compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
install(FILES tools/wireshark/vq_frames.lua
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins COMPONENT programs)

# A unit for a night under systemd, as the manual shows it.
install(FILES ${VQ_DEBIAN_DIR}/vq-night.service
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vq-tamsil-external/examples COMPONENT programs)

foreach(component package IN ZIP_LISTS VQ_DEB_COMPONENTS VQ_DEB_PACKAGES)
  install(FILES ${VQ_DEBIAN_DIR}/copyright ${VQ_PACKAGED}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(FILES ${VQ_DEBIAN_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME ${package} COMPONENT ${component})
endforeach()
