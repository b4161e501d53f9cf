# Debian packages (cpack -G DEB in a build tree):
#   libcomport1     the three shared libraries
#   libcomport-dev  headers, comport.pc, the CMake package, the .so links
#   comport         the comport command and its manual page
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME comport)
set(CPACK_PACKAGE_VENDOR "ComPort for Linux")
set(CPACK_PACKAGE_CONTACT "ComPort maintainers <comport@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON) # the build keeps its debug information; the packages do not
set(CPACK_COMPONENTS_ALL runtime development tool)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on the C and C++ libraries are read from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The tool's own libraries are found in the build tree (its dependency on
# libcomport1 is set below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/binding ${PROJECT_BINARY_DIR}/platform/os ${PROJECT_BINARY_DIR}/platform/som)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libcomport${COMPORT_SOVERSION})
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "serial-port class library ComPort (shared libraries)
libComPort, the object-model runtime libsomrt and the operating-system
services layer libosservices, for programs that drive serial devices,
pseudo-terminals and named pipes through the ComPort class.")
# ldconfig runs when the libraries come and go: CPack's postinst and postrm
# call it, and the trigger batches it with other packages' libraries.
file(WRITE ${PROJECT_BINARY_DIR}/deb/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libcomport-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_ARCHITECTURE_ALL OFF)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "serial-port class library ComPort (development files)
Headers (comport.h, comport.hpp, comport_os.h, som.h), the pkg-config file
comport.pc and the CMake package ComPort for building clients.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME comport)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION comm)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "serial terminal and port tool built on the ComPort library
comport term is an interactive serial terminal; comport status shows a
port's line settings and modem lines; comport list lists the serial
devices; comport demo runs a scripted session with a built-in modem.")

# Inter-package dependencies, exact to the version built.
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

include(CPack)
