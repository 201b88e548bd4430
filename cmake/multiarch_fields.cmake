# Run by CPack once the packages are made (CPACK_POST_BUILD_SCRIPTS): gives
# each package its Multi-Arch field (CPACK_VQ_MULTI_ARCH: PACKAGE=VALUE
# pairs), which CPack's DEB generator has no variable for, and makes the
# package again with dpkg-deb: files in name order, owned by root, times
# clamped to SOURCE_DATE_EPOCH (the changelog's date when it is not set), so
# that the same files make the same bytes whichever build made them.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND dpkg-parsechangelog -l ${CPACK_VQ_CHANGELOG} -STimestamp
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(file_name ${deb} NAME)
  string(REGEX REPLACE "_.*" "" package ${file_name})
  set(multi_arch "")
  foreach(pair IN LISTS CPACK_VQ_MULTI_ARCH)
    if(pair MATCHES "^${package}=(.+)$")
      set(multi_arch ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT multi_arch)
    message(FATAL_ERROR "no Multi-Arch value for ${package}")
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "(\nArchitecture: [^\n]*\n)" "\\1Multi-Arch: ${multi_arch}\n"
         control "\n${control}")
  string(SUBSTRING "${control}" 1 -1 control)
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
