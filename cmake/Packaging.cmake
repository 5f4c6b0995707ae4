# The service files and the Debian package (scripts/package builds it).
#
# The package installs below "/": the application directory, which is also the agent's data
# directory on Linux, is /opt/tamvik-agent. `cmake --install --prefix P` puts everything below
# P, and the unit it writes names the paths below P.

set(TAMVIK_SERVICE_USER "tamvik-agent")

if(TAMVIK_SOAK_TIMING OR TAMVIK_SANITIZE)
  install(CODE "message(FATAL_ERROR \"a soak or sanitizer build is never installed or packaged\")")
endif()

# The unit is written at install time, when the final prefix is known.
install(CODE "
  string(REGEX REPLACE \"/+\" \"/\" TAMVIK_APP_DIR \"\${CMAKE_INSTALL_PREFIX}/${TAMVIK_INSTALL_APPDIR}\")
  string(REGEX REPLACE \"/+\" \"/\" TAMVIK_ENV_FILE \"\${CMAKE_INSTALL_PREFIX}/etc/default/tamvik-agent\")
  set(TAMVIK_SERVICE_USER \"${TAMVIK_SERVICE_USER}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/tamvik-agent.service.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/tamvik-agent.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${CMAKE_BINARY_DIR}/packaging/tamvik-agent.service\")
")
# Root-only: it may hold the token.
install(FILES packaging/tamvik-agent.default DESTINATION etc/default RENAME tamvik-agent
        PERMISSIONS OWNER_READ OWNER_WRITE)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tamvik-agent")
set(CPACK_PACKAGE_VENDOR "Brindell")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Brindell support <support@brindell.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Brindell network-monitoring agent")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Brindell network-monitoring agent\nConnects out to the Brindell server over a secure WebSocket, checks the devices\nit is given (ping, TCP, HTTP, SNMP, SSH, WinRM) and reports their status. Runs\nas the tamvik-agent system service; the desktop tray module needs Qt 6.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/debian/postinst" "${CMAKE_SOURCE_DIR}/packaging/debian/prerm"
    "${CMAKE_SOURCE_DIR}/packaging/debian/postrm" "${CMAKE_SOURCE_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The system commands the agent runs, and useradd for the package scripts; the libraries
# come from the executable at packaging time (scripts/package).
set(CPACK_TAMVIK_COMMAND_DEPENDS "iputils-ping, iproute2, passwd")
# Loaded at the first SSH or WinRM check, so no NEEDED entry names them; the agent runs
# without them and reports those checks down.
set(CPACK_TAMVIK_ON_DEMAND_RECOMMENDS "libssh-4, libgssapi-krb5-2, gss-ntlmssp")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_SOURCE_DIR}/cmake/package_depends.cmake")
include(CPack)
