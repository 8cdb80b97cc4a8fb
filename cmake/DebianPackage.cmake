# The Debian package, made by CPack's DEB generator from a Release build
# configured for the prefix /usr: scripts/package.sh does both.
#
#   cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
#         -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BENCH=OFF
#   cmake --build build-package && (cd build-package && cpack)

set(TARVEX_DEB_REVISION 1)
set(TARVEX_DEB_VERSION ${PROJECT_VERSION}-${TARVEX_DEB_REVISION})
set(TARVEX_MAINTAINER "The Tarvex team <tarvex@example.org>")
set(TARVEX_DEB_SOURCE_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)

# The changelog is written by hand; its newest entry must be this version.
file(STRINGS ${TARVEX_DEB_SOURCE_DIR}/changelog changelog_head LIMIT_COUNT 1)
string(FIND "${changelog_head}" "${PROJECT_NAME} (${TARVEX_DEB_VERSION}) " changelog_at)
if(NOT changelog_at EQUAL 0)
    message(FATAL_ERROR "packaging/debian/changelog starts with '${changelog_head}'; "
                        "add an entry for ${PROJECT_NAME} (${TARVEX_DEB_VERSION}) at its top")
endif()

# A package lays its files out under /usr, and the desktop entry and the polkit
# policy name the program's full path: only a build for that prefix can be
# packaged.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(STATUS "Debian package: not available in this build (prefix ${CMAKE_INSTALL_PREFIX}, "
                   "not /usr); scripts/package.sh builds it")
    return()
endif()

set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
install(FILES ${TARVEX_DEB_SOURCE_DIR}/copyright DESTINATION ${doc_dir})
configure_file(${TARVEX_DEB_SOURCE_DIR}/changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian COPYONLY)
tarvex_add_gzip(debian_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian)
install(FILES ${debian_changelog_FILE} DESTINATION ${doc_dir})
# The lintian tags that stay, each with its reason (README, "The Debian package").
install(FILES ${TARVEX_DEB_SOURCE_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME ${PROJECT_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TARVEX_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "The Tarvex developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped as dh_strip does it, which CPACK_STRIP_FILES does not quite.
set(CPACK_STRIP_FILES OFF)
set(CPACK_TARVEX_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianStrip.cmake)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live table of IPv4 connections and the processes owning them")
# CPack puts the summary line in front.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tarvex is a desktop tool that shows, in one live table, this machine's IPv4
TCP connections and UDP endpoints together with the process that owns each:
its icon, name and PID, the local and remote address and port, and the TCP
state. The table refreshes every three seconds, drops endpoints that have
gone, and can be frozen, filtered to listening ports and sorted by column.
.
Its menu entry can start it as administrator through pkexec, to see the
owners of every connection on the machine.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TARVEX_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARVEX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The desktop entry's administrator action runs it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pkexec)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
