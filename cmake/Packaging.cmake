# The Debian package agent_<version>_<arch>.deb (`cmake --build <dir> --target package`): the
# executable in /opt/agent (its agent directory), the systemd unit, an empty configuration
# directory and the maintainer scripts. It holds no configuration, key or serial number:
# those are the box's own, and installing, upgrading or removing the package keeps them.
# Packing needs the executable only, not every test binary of the build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS agent RUNTIME DESTINATION opt/agent)
install(DIRECTORY DESTINATION opt/agent/config DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(FILES packaging/agent.service DESTINATION lib/systemd/system)
install(FILES README.md DESTINATION usr/share/doc/agent)

# The architecture: the cross toolchain's when one is used, else this machine's.
if(NOT AGENT_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE AGENT_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "device agent for edge boxes managed by a cloud platform")
set(CPACK_PACKAGE_DESCRIPTION "One executable runs as a daemon that keeps a worker alive, installs new agent
versions with rollback and recovers broken installs, or as the worker that talks MQTT
and AMQP over TLS to the platform, runs the tasks it receives and reports back.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Device agent team <agent@platform.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${AGENT_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME "agent_${PROJECT_VERSION}_${AGENT_DEB_ARCH}.deb")
# The libraries the executable links, by their Debian 12 package names (the same on every
# architecture).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libssl3, libmosquitto1, librabbitmq4, \
libsqlite3-0, libyaml-cpp0.7, libzip4, libc-ares2, libuuid1, libqrencode4, libpng16-16, libcpp-httplib0.11, zlib1g")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
