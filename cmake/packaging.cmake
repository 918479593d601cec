# The Debian package: cpack -G DEB in the build folder makes it.
set(CPACK_PACKAGE_NAME morvik)
set(CPACK_PACKAGE_VENDOR "the morvik contributors")
set(CPACK_PACKAGE_CONTACT "the morvik contributors <morvik@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rebuild a file from its original and a lurdo diff file")
# Lines of the extended description stay within 80 columns, as Debian asks.
set(CPACK_PACKAGE_DESCRIPTION
    "morvik applies a diff file written by lurdo to the original file, reading
the diff once and writing the new file front to back in constant memory.
It handles 64-bit files, patches in place safely, checks SHA-256 digests of
the original and of the rebuilt file, and can trace every operation.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Needs the program `file` besides dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The installed tree suits any prefix; in the package, the documents take
# the form Debian gives them (compressed manual pages and documents, the
# licence as copyright, a changelog), so the rules above stay as they are.
set(CPACK_MORVIK_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/layout.cmake)
include(CPack)
