# The Debian packages: cpack -G DEB in the build folder makes them, one for
# each part that the install rules name: morvik (the program), libmorvik1
# (the shared library) and libmorvik-dev (its header, archive, pkg-config
# and CMake files).
set(CPACK_PACKAGE_NAME morvik)
set(CPACK_PACKAGE_VENDOR "the morvik contributors")
set(CPACK_PACKAGE_CONTACT "the morvik contributors <morvik@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make and apply lurdo diff files")
# Lines of the extended description stay within 80 columns, as Debian asks.
set(CPACK_PACKAGE_DESCRIPTION
    "morvik applies a diff file written by lurdo to the original file, reading
the diff once and writing the new file front to back in constant memory.
It handles 64-bit files, patches in place safely, checks SHA-256 digests of
the original and of the rebuilt file, and can trace every operation. It
reads patches compressed with zstd, xz, gzip or bzip2 as they are.
morvik-diff makes the diff files, raw or compressed with zstd.")
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program library development)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME morvik)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
# Loaded by name when a compressed patch is read or written, so the
# package's shared-library dependencies do not show them.
set(MORVIK_DECOMPRESSORS "libzstd1, liblzma5, zlib1g, libbz2-1.0")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS "${MORVIK_DECOMPRESSORS}")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_RECOMMENDS "${MORVIK_DECOMPRESSORS}")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libmorvik${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "libmorvik applies a diff file written by lurdo to its original file from
inside a program: it returns a status, a message and the rebuild's totals
instead of ending the process, in constant memory.")
# The shlibs file and the ldconfig trigger of a shared library package (only
# the library's package has a shared object for the first).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libmorvik-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# Linking the archive takes Nettle's library and the C++ runtime's, in a C
# program too.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libmorvik${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), nettle-dev, libstdc++-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "The development files of libmorvik, the library that applies lurdo diff
files from inside a program: the header libmorvik.h, the static library,
and the pkg-config and CMake package files.")
# Needs the program `file` besides dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The installed tree suits any prefix; in the package, the documents take
# the form Debian gives them (compressed manual pages and documents, the
# licence as copyright, a changelog), so the rules above stay as they are.
set(CPACK_MORVIK_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_MORVIK_PACKAGES program=morvik library=${CPACK_DEBIAN_LIBRARY_PACKAGE_NAME}
                          development=${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/layout.cmake)
include(CPack)
