# Install rules and the Debian package (CPack, DEB generator).
#
# Each program installs itself with orvel_install_program() from its own CMakeLists.txt; the
# package holds whatever is installed, so a new program (or its .desktop file and icons, with
# plain install() rules) joins the package without changes here. Man pages and completion
# scripts are generated from the built program when it is installed (`cmake --install`, or
# `cpack` which installs into its staging tree), so ordinary builds never run the programs.
#
#   cmake --build --preset dev && (cd build/dev && cpack)   # scripts/package.sh does this
#
# gives build/dev/packages/orvel_<version>_<arch>.deb with stripped programs. A few files have
# absolute destinations (/etc/default, /lib/systemd/system): install by hand only into a staging
# tree (DESTDIR=... cmake --install build/dev --prefix /usr), never onto this machine.

include(GNUInstallDirs)

set(ORVEL_PACKAGE_MAINTAINER "Orvel maintainers <maintainers@orvel.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(orvel_install_files_dir ${PROJECT_BINARY_DIR}/install-files)

# orvel_install_program(<target> [COMPLETIONS] [NO_MANPAGE])
# Installs the program into bin and its man page <target>.1, generated from its --help output
# by scripts/manpage.sh (packaging/man/<target>.roff, when present, is appended: FILES, SEE
# ALSO). COMPLETIONS also installs the bash, zsh and fish scripts that `<target> completion
# <shell>` prints. NO_MANPAGE is for a program whose help cannot be read that way; install a
# written page for it with install(FILES ... DESTINATION ${CMAKE_INSTALL_MANDIR}/man1).
function(orvel_install_program target)
  cmake_parse_arguments(ARG "COMPLETIONS;NO_MANPAGE" "" "" ${ARGN})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Relocations resolved at start and then read-only; costs a relink only (ELF only).
  if(NOT WIN32)
    target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
  endif()
  if(ARG_NO_MANPAGE AND NOT ARG_COMPLETIONS)
    return()
  endif()
  set(out ${orvel_install_files_dir}/${target})
  set(extra ${PROJECT_SOURCE_DIR}/packaging/man/${target}.roff)
  if(NOT EXISTS ${extra})
    set(extra "")
  endif()
  set(manpage ON)
  if(ARG_NO_MANPAGE)
    set(manpage OFF)
  endif()
  install(CODE "
    set(program \"$<TARGET_FILE:${target}>\")
    set(name \"${target}\")
    set(out \"${out}\")
    set(extra \"${extra}\")
    set(version \"${PROJECT_VERSION}\")
    set(manpage ${manpage})
    set(completions \"${ARG_COMPLETIONS}\")
    set(source_dir \"${PROJECT_SOURCE_DIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/ProgramDocs.cmake\")")
  if(manpage)
    install(FILES ${out}/${target}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  if(ARG_COMPLETIONS)
    install(FILES ${out}/${target}.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
            RENAME ${target})
    install(FILES ${out}/_${target} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
    install(FILES ${out}/${target}.fish
            DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
  endif()
endfunction()

# Package-wide files: the service units, the relay's settings, copyright and changelog. The
# version has no Debian revision (the project packs itself), which makes this a native package
# in Debian's terms: its changelog is changelog.gz, not changelog.Debian.gz.
# The relay's system unit goes to /lib, where Debian 12 keeps system units; user units live in
# /usr/lib on every layout.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/orvel.service
        DESTINATION lib/systemd/user)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/orvel-relay.service
        DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/orvel-relay.default
        DESTINATION /etc/default RENAME orvel-relay)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvel)
install(CODE "
  set(template \"${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in\")
  set(out \"${orvel_install_files_dir}/changelog\")
  set(version \"${PROJECT_VERSION}\")
  set(maintainer \"${ORVEL_PACKAGE_MAINTAINER}\")
  set(source_dir \"${PROJECT_SOURCE_DIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/Changelog.cmake\")")
install(FILES ${orvel_install_files_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ORVEL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "connects this computer to AI workspaces as a remote")
set(CPACK_PACKAGE_DESCRIPTION
    "Orvel turns this computer into a remote that an AI workspace service uses
as its hands. The daemon (orvel connect) holds one WebSocket link to a relay
and runs tools on request: files, search, commands, background processes, URL
checks, tunnels, screenshots, skills, the browser and SSH sessions. The orvel
command signs in, registers the machine and installs the daemon as a systemd
user service (orvel setup).

orvel-relay is a self-hosted relay with a REST API, an MCP endpoint and
sign-in links; the package installs it as a system service (orvel-relay),
not enabled.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for postinst; the shared libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# Found on PATH at run time: git (remote detection), ripgrep (search), ssh (orvel ssh),
# xdg-open (sign-in in the browser); chromium takes screenshots.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "git, ripgrep, openssh-client, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS chromium)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
