# Read by cpack. scripts/package passes the library dependencies it derived with
# dpkg-shlibdeps: the executable's as TAMVIK_SHLIBS_DEPENDS, the other program files' (the
# desktop module's Qt) as TAMVIK_SHLIBS_RECOMMENDS, so that a server installs without Qt.
if(CPACK_GENERATOR STREQUAL "DEB")
  if(NOT TAMVIK_SHLIBS_DEPENDS)
    message(FATAL_ERROR "build the package with scripts/package: it works out the library dependencies")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${TAMVIK_SHLIBS_DEPENDS}, ${CPACK_TAMVIK_COMMAND_DEPENDS}")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${CPACK_TAMVIK_ON_DEMAND_RECOMMENDS}")
  if(TAMVIK_SHLIBS_RECOMMENDS)
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${TAMVIK_SHLIBS_RECOMMENDS}, ${CPACK_TAMVIK_ON_DEMAND_RECOMMENDS}")
  endif()
endif()
