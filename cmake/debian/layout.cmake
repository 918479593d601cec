# Run by CPack on the staged package tree before it becomes the .deb: gives
# the manual pages and documents the layout of a Debian package.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# gzip -n: no name or time stamp in the header, so the package is the same
# from one build to the next.
function(compress file)
  execute_process(COMMAND gzip -9nf ${file} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# The machine-readable copyright file, with the licence's own text.
file(READ ${CPACK_MORVIK_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "\n+$" "" license "${license}")
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REGEX REPLACE "\n" "\n " license "${license}")

set(changelog ${CPACK_MORVIK_SOURCE_DIR}/cmake/debian/changelog)
file(STRINGS ${changelog} top LIMIT_COUNT 1)
if(NOT top MATCHES "^${CPACK_PACKAGE_NAME} \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "${changelog} has no entry for version ${CPACK_PACKAGE_VERSION} on top")
endif()

# Each package has its own folder in the staged tree, and its own copyright
# file and changelog.
foreach(entry IN LISTS CPACK_MORVIK_PACKAGES)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  set(root ${CPACK_TEMPORARY_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
  set(doc ${root}/share/doc/${package})
  file(GLOB_RECURSE pages ${root}/share/man/*.[1-9])
  foreach(page IN LISTS pages)
    compress(${page})
  endforeach()
  file(MAKE_DIRECTORY ${doc})
  file(WRITE ${doc}/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: ${CPACK_PACKAGE_NAME}\n"
       "\n"
       "Files: *\n"
       "Copyright: 2026 ${CPACK_PACKAGE_VENDOR}\n"
       "License: Expat\n"
       " ${license}\n")
  file(REMOVE ${doc}/LICENSE)
  file(COPY_FILE ${changelog} ${doc}/changelog)
  compress(${doc}/changelog)
  if(EXISTS ${doc}/README.md)
    compress(${doc}/README.md)
  endif()
endforeach()
