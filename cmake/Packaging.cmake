# Installation layout and the Debian package.
#
#   cmake --install build --prefix /usr/local    bin/ and share/doc/vk-service-mcp-server/
#   (cd build && cpack -G DEB)                    vk-service-mcp-server_<version>_<arch>.deb

include(GNUInstallDirs)

set(VK_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vk-service-mcp-server)
install(TARGETS vk-service-mcp-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${VK_DOC_DIR})
# The README links its pages under docs/, which keep their place beside it.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs DESTINATION ${VK_DOC_DIR} FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/catalogue DESTINATION ${VK_DOC_DIR}/examples)
# The units that run one HTTP server per runtime, the user they run as, and an
# example of a runtime's settings (/etc/vk-service-mcp-server/NAME.env).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/systemd/vk-service-mcp-server@.service
              ${CMAKE_SOURCE_DIR}/packaging/systemd/vk-service-mcp-server@.socket
        DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/sysusers.conf DESTINATION lib/sysusers.d RENAME vk-service-mcp-server.conf)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/runtime.env.example DESTINATION ${VK_DOC_DIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vk-service-mcp-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vellumark")
set(CPACK_PACKAGE_CONTACT "Vellumark maintainers <maintainers@vellumark.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP tool server over a semantic service catalogue")
set(CPACK_PACKAGE_DESCRIPTION
    "Serves the operations of an RDF service catalogue held in a SPARQL store as MCP tools over
standard input and output or over HTTP (systemd units included), and runs each call as a Python function in a child interpreter.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the binary links are found by dpkg-shlibdeps; libcurl is
# loaded on first use (curl_multi_poll needs 7.66), so it is named here, and
# so is the JOSE library that checks an authorization server's tokens.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.66), libjose0")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
                                       ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
