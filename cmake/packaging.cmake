# Debian packages, made by CPack's DEB generator from the install rules'
# components (cpack -G DEB in a build of a package preset):
#   programs -> vq-tamsil-external   the client, the simulator, their manual
#                                    pages, the scenarios, the dissector
#   dev      -> libvq-external-dev   the static libraries, headers, CMake
#                                    package and pkg-config files
#   python   -> python3-vq-external  the Python package, for Debian's python3
# Dependencies come from the binaries (dpkg-shlibdeps). The binaries are
# stripped and their debug symbols left out. Each package is made again by
# cmake/multiarch_fields.cmake, with its Multi-Arch field and the same bytes
# from the same files.
set(VQ_DEB_COMPONENTS programs dev python)
set(VQ_DEB_PACKAGES vq-tamsil-external libvq-external-dev python3-vq-external)
set(VQ_DEB_MAINTAINER
    "vq_external maintainers <maintainers@users.noreply.c-seed-653bf3fb.example>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vq-external)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vq_external maintainers")
set(CPACK_PACKAGE_CONTACT ${VQ_DEB_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${VQ_DEB_COMPONENTS})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/strip_staged.cmake)
# The amd64 and i386 packages sit side by side: the -dev package's files are
# under the multiarch folders or the same bytes on every architecture; the
# programs and the Python package serve any architecture's dependants.
set(CPACK_VQ_MULTI_ARCH
    vq-tamsil-external=foreign libvq-external-dev=same python3-vq-external=foreign)
set(CPACK_VQ_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/multiarch_fields.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE vq-external)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VQ_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(VQ_DEB_ARCHITECTURE)  # a cross build (-m32): i386
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VQ_DEB_ARCHITECTURE})
endif()

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME vq-tamsil-external)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION science)
# libtiff and libpng are loaded only when an image file is written.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS "libtiff6, libpng16-16")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SUGGESTS "tshark | wireshark, python3-vq-external")
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
    "console client for the instrument controller
vq_tamsil_external drives the controller of a lab set-up (light sources, a
camera, electrodes, pumps, an xy-table, a z-stage) over its typed,
length-prefixed frames on TCP port 8086: it sends each command line as a
frame and prints every reply as it arrives. It saves camera images and
stacks that ImageJ opens, records traces and JSON lines, reconnects, and
tells a script how a run ended.
.
The package also holds controller_sim, a simulator of the controller with
scenarios and network faults, and a Wireshark dissector of the frames.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvq-external-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "instrument controller frames and token reader (static libraries)
The two C-callable libraries of vq_tamsil_external: vq_ip_util sends and
receives the controller's typed, length-prefixed frames over a stream socket
(and decodes them from bytes in memory); vq_rumo_sys splits argument text
into tokens, with double-quoted ones.
.
This package holds the static libraries, their headers, the CMake package
vq_external and the pkg-config files.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vq-external)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-numpy")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-tifffile, python3-pytest, vq-tamsil-external")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/python3-vq-external/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/python3-vq-external/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "drive the instrument controller from Python
vq_external is a pure-Python client of the instrument controller's frame
protocol: one session, each command's replies as values, images and
time-lapse streams, ImageJ stacks written as they grow, an asyncio
controller, and a pytest fixture that starts the simulator.")

include(CPack)
