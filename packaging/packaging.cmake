# Included by the top CMakeLists.txt: what is installed, and the packages made
# of it.
# Installation: the programs, the systemd unit, the configuration file (it
# holds the panel key: root only), the manual pages and each package's
# copyright file; each package's files are one install component.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME kvm-daemon)

# The packages' release: the number of commits behind the build, so that
# every later build is an upgrade to apt and dnf (the .deb's 3.0.0-<commits>,
# the RPM's Release <commits>), while the programs report the project's
# version alone. A build that cannot count them (a shallow clone, or no git
# at all) makes no package: any number it made up could be lower than one
# already installed, and apt and dnf would take the newer build for a
# downgrade. The source RPM's build, from a tarball, is given the number
# (-DKVMD_PACKAGE_RELEASE=N).
set(KVMD_PACKAGE_REFUSAL "")
if(NOT KVMD_PACKAGE_RELEASE)
  execute_process(
    COMMAND git rev-parse --is-shallow-repository
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE kvmd_shallow
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  execute_process(
    COMMAND git rev-list --count HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE KVMD_PACKAGE_RELEASE
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE release_result)
  if(kvmd_shallow STREQUAL "true")
    set(KVMD_PACKAGE_REFUSAL "${CMAKE_SOURCE_DIR} is a shallow clone: the packages' release (the number of commits behind the build) cannot be counted, and a lower one would make apt and dnf take this build for a downgrade. Fetch the whole history (git fetch --unshallow) and configure again.")
  elseif(NOT release_result EQUAL 0 OR NOT KVMD_PACKAGE_RELEASE MATCHES "^[0-9]+$")
    set(KVMD_PACKAGE_REFUSAL "${CMAKE_SOURCE_DIR} is not a git checkout: the packages' release (the number of commits behind the build) is unknown. Build the packages from a clone, or give the release with -DKVMD_PACKAGE_RELEASE=N.")
  endif()
  if(KVMD_PACKAGE_REFUSAL)
    set(KVMD_PACKAGE_RELEASE 0)
  endif()
endif()

# The packages' time: the commit's (or SOURCE_DATE_EPOCH's, when the caller
# sets it), for the changelogs' entries and every file time in the packages,
# so that two builds of one commit give the same bytes.
if(NOT KVMD_SOURCE_DATE_EPOCH)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(KVMD_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
  else()
    execute_process(
      COMMAND git log -1 --format=%ct
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE KVMD_SOURCE_DATE_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  endif()
  if(NOT KVMD_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    set(KVMD_SOURCE_DATE_EPOCH 0)
  endif()
endif()
set(ENV{SOURCE_DATE_EPOCH} ${KVMD_SOURCE_DATE_EPOCH})
string(TIMESTAMP KVMD_DEB_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP KVMD_RPM_CHANGELOG_DATE "%a %b %d %Y" UTC)

# Each family's unit and install scripts: the unit reads the environment file
# where the family keeps it; the scripts take the checks they share and the
# account the sysusers.d file describes.
file(READ packaging/install-checks.sh KVMD_INSTALL_CHECKS)
file(STRINGS packaging/kvm-daemon.sysusers KVMD_SYSUSERS_LINE REGEX "^u ")
set(KVMD_ENVIRONMENT_FILE /etc/default/kvm-daemon)
configure_file(packaging/kvm-daemon.service ${CMAKE_BINARY_DIR}/packaging/deb/kvm-daemon.service @ONLY)
configure_file(packaging/postinst ${CMAKE_BINARY_DIR}/packaging/deb/postinst @ONLY)
set(KVMD_ENVIRONMENT_FILE /etc/sysconfig/kvm-daemon)
configure_file(packaging/kvm-daemon.service ${CMAKE_BINARY_DIR}/packaging/rpm/kvm-daemon.service @ONLY)
# rpm expands macros in the scriptlets too: every % of the shell text is
# doubled, so that the installed scriptlet reads as the .deb's postinst
# (${kvmd_path%?} would otherwise lose its ?).
# Its lines are indented by spaces there, as the rest of the RPM recipe (kvm-daemon.spec).
string(REPLACE "%" "%%" KVMD_INSTALL_CHECKS "${KVMD_INSTALL_CHECKS}")
string(REPLACE "\t" "  " KVMD_INSTALL_CHECKS "${KVMD_INSTALL_CHECKS}")
configure_file(packaging/kvm-daemon-rpm.in ${CMAKE_BINARY_DIR}/packaging/rpm/kvm-daemon-rpm @ONLY)

# Manual pages are installed compressed, as Debian ships them; -n leaves the
# name and time out, so that a rebuild gives the same bytes. They and the
# packages' changelog take the version from here (@PROJECT_VERSION@).
set(kvmd_manual_pages kvm-daemon.8 kvm-daemon-snapshot.8 kvm-stats.8)
set(kvmd_manual_gz)
foreach(page IN LISTS kvmd_manual_pages)
  configure_file(packaging/${page} ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  set(gz ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND sh -c "gzip -9n -c \"$0\" >\"$1\"" ${CMAKE_BINARY_DIR}/man/${page} ${gz}
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page}
    VERBATIM)
  list(APPEND kvmd_manual_gz ${gz})
endforeach()
# The packages' changelog, compressed in the same way. With a Debian revision
# (the release) the packages are not Debian's native kind, whose changelog is
# changelog.Debian.gz; its entry carries the package's whole version.
configure_file(packaging/changelog ${CMAKE_BINARY_DIR}/doc/changelog.Debian @ONLY)
set(kvmd_changelog_gz ${CMAKE_BINARY_DIR}/doc/changelog.Debian.gz)
add_custom_command(OUTPUT ${kvmd_changelog_gz}
  COMMAND sh -c "gzip -9n -c \"$0\" >\"$1\"" ${CMAKE_BINARY_DIR}/doc/changelog.Debian
    ${kvmd_changelog_gz}
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.Debian
  VERBATIM)
add_custom_target(manual-pages ALL DEPENDS ${kvmd_manual_gz} ${kvmd_changelog_gz})

install(TARGETS kvm-stats RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kvm-stats)
install(FILES ${CMAKE_BINARY_DIR}/man/kvm-stats.8.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT kvm-stats)
install(FILES packaging/copyright ${kvmd_changelog_gz}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kvm-stats COMPONENT kvm-stats)
install(FILES packaging/kvm-stats.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME kvm-stats COMPONENT kvm-stats)
install(TARGETS ${kvmd_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/deb/kvm-daemon.service DESTINATION lib/systemd/system)
install(FILES packaging/kvm-daemon.sysusers DESTINATION lib/sysusers.d RENAME kvm-daemon.conf)
# The unit reads /etc/default/kvm-daemon and the package names it a conffile,
# so it goes there whatever the build's prefix.
install(FILES packaging/kvm-daemon.env DESTINATION /etc/default
  RENAME kvm-daemon PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_BINARY_DIR}/man/kvm-daemon.8.gz ${CMAKE_BINARY_DIR}/man/kvm-daemon-snapshot.8.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/copyright ${kvmd_changelog_gz}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kvm-daemon)

# Debian packages: cpack -G DEB makes two, kvm-daemon and kvm-stats. They hold
# /usr/bin, /usr/lib/systemd/system and /etc/default whatever prefix the build
# was configured with.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME kvm-daemon)
set(CPACK_PACKAGE_VENDOR "kvm-daemon developers")
# A placeholder address until the project has one of its own.
set(CPACK_PACKAGE_CONTACT "kvm-daemon developers <kvm-daemon@example.org>")
# Each package's description is its own: a summary set for the whole project
# would head both. The first line is the summary, the rest the long text.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kvm-daemon kvm-stats)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KVMD_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The programs go in without their debugging sections.
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_KVM-DAEMON_PACKAGE_NAME kvm-daemon)
set(CPACK_DEBIAN_KVM-DAEMON_DESCRIPTION "push heartbeats of a KVM host and its libvirt domains to a management panel
kvm-daemon runs on a Linux host that serves KVM virtual machines through
libvirt. Every few seconds it sends one JSON heartbeat by HTTP(S) POST to a
central management panel: the host's hardware facts and load, and the last
complete inventory of every libvirt domain with its sizing, load and XML
definition. It listens on no socket and keeps nothing on disk.
.
kvm-daemon-snapshot prints the heartbeat the daemon would send, and sends
nothing.")
# The libraries each package needs are dpkg-shlibdeps's, read from the
# programs. By hand: adduser (the postinst makes the daemon's user with it)
# and what the host probes run: free (procps), bc and ip (iproute2); awk,
# grep, sed, df and nproc are on every Debian system (lintian refuses a
# dependency on awk).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_KVM-DAEMON_PACKAGE_DEPENDS "adduser, procps, bc, iproute2")
set(CPACK_DEBIAN_KVM-DAEMON_PACKAGE_RECOMMENDS "libvirt-clients, kvm-stats")
# The maintainer scripts stop the service on removal and restart a running
# one after an upgrade, as Debian's systemd helpers would.
set(CPACK_DEBIAN_KVM-DAEMON_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/conffiles
  ${CMAKE_BINARY_DIR}/packaging/deb/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)

set(CPACK_DEBIAN_KVM-STATS_PACKAGE_NAME kvm-stats)
set(CPACK_DEBIAN_KVM-STATS_DESCRIPTION "per-domain load figures of a libvirt host for kvm-daemon
kvm-stats samples the statistics of every libvirt domain twice, a short
interval apart, and prints one JSON document with each domain's CPU, memory
and disk use and its network receive and transmit rates. kvm-daemon runs it
once per collection cycle when it is installed.")
# Packages from a build that cannot know its release are refused, and each
# .deb is packed again by dpkg-deb with every time the commit's: cpack's own
# archives carry the time they were made (packaging/cpack-project.cmake).
set(CPACK_KVMD_PACKAGE_REFUSAL "${KVMD_PACKAGE_REFUSAL}")
set(CPACK_KVMD_SOURCE_DATE_EPOCH ${KVMD_SOURCE_DATE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack-project.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/cpack-repack.cmake)
include(CPack)


# RPM packages for the EL family and Fedora: "cmake --build build --target
# rpm" makes the source RPM from a tarball of the tree (the files git
# tracks, as they are in the work tree) and rebuilds kvm-daemon, its
# debuginfo and kvm-stats from it: build/rpm/SRPMS and build/rpm/RPMS/<arch>
# (packaging/make-rpms.sh).
add_custom_target(rpm
  COMMAND ${CMAKE_COMMAND} -E env "KVMD_PACKAGE_REFUSAL=${KVMD_PACKAGE_REFUSAL}"
    "SOURCE_DATE_EPOCH=${KVMD_SOURCE_DATE_EPOCH}"
    "KVMD_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}"
    bash ${CMAKE_SOURCE_DIR}/packaging/make-rpms.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/rpm
  VERBATIM)
