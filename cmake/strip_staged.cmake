# Run by CPack after it installs a package's files into its staging folder
# (CPACK_PRE_BUILD_SCRIPTS): strips them as Debian's dh_strip does. The
# programs lose their symbols and the .comment and .note sections; the
# static libraries their debug sections, with deterministic archives.
find_program(VQ_STRIP NAMES strip REQUIRED)
file(GLOB_RECURSE programs ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/bin/*)
file(GLOB_RECURSE archives ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.a)
foreach(program ${programs})
  execute_process(COMMAND ${VQ_STRIP} --remove-section=.comment --remove-section=.note
                          ${program} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
foreach(archive ${archives})
  execute_process(COMMAND ${VQ_STRIP} --strip-debug --remove-section=.comment
                          --remove-section=.note --enable-deterministic-archives ${archive}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
