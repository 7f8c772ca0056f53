# Installing the library for host programs: the header, the shared library with its
# soname, a pkg-config file and a CMake package (find_package(sorlib CONFIG) gives
# sorlib::sorlib). Later front ends add their own install() lines beside these.
include(CMakePackageConfigHelpers)

install(TARGETS sorlib EXPORT sorlibTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(SORLIB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sorlib)
install(EXPORT sorlibTargets NAMESPACE sorlib:: DESTINATION ${SORLIB_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/sorlibConfig.cmake.in
  ${CMAKE_BINARY_DIR}/sorlibConfig.cmake INSTALL_DESTINATION ${SORLIB_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/sorlibConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/sorlibConfig.cmake ${CMAKE_BINARY_DIR}/sorlibConfigVersion.cmake
  DESTINATION ${SORLIB_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so a tree installed with DESTDIR or
# moved elsewhere still works.
file(RELATIVE_PATH SORLIB_PC_TO_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" SORLIB_PC_TO_PREFIX "${SORLIB_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/sorlib.pc.in ${CMAKE_BINARY_DIR}/sorlib.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/sorlib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(TARGETS sorane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET sorane_vst3)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/Sorane.vst3 DESTINATION lib/vst3 USE_SOURCE_PERMISSIONS)
endif()
# The licence, and FFTW's notice since every product has it linked in: Debian's
# machine-readable copyright file where Debian keeps it.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian-copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/sorane
  RENAME copyright)

# A Debian package of all three products: `cpack -G DEB` in the build tree (see
# scripts/build-deb.sh). Paths are the install rules' own, under /usr.
set(CPACK_PACKAGE_NAME sorane)
set(CPACK_PACKAGE_VENDOR "Sorane")
set(CPACK_PACKAGE_CONTACT "Sorane developers <sorane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Singing-voice synthesis for UTAU voice banks: library, command and VST 3 plug-in")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libasound2")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_GENERATOR DEB)
include(CPack)
