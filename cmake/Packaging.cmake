# Installation as a desktop program (cmake --install) and the Debian packages made from it (the `package` target,
# CPack's DEB generator, files in <build>/packages):
#   ladderview        component viewer: the window program, the headless driver, the desktop entry, the icons, the
#                     AppStream metadata and the manual pages
#   ladderview-tools  component tools: the relay simulator and the fake broker gateway, for testing against them,
#                     and their manual pages
# The page and the window icons are compiled into the program, so nothing else is needed at run time.
# Included by the top-level CMakeLists.txt only when the window program is built.
include(GNUInstallDirs)

set(LV_PACKAGE_MAINTAINER "Ladderview maintainers <maintainers@users.noreply.c-seed-c9a1791a.example>"
    CACHE STRING "Maintainer named in the Debian packages and their changelog")

set(lv_packaging_src ${PROJECT_SOURCE_DIR}/packaging)
set(lv_packaging_out ${PROJECT_BINARY_DIR}/packaging)

# The release date in the metadata and the changelog: the date of the commit being built, so two builds of one
# commit make the same files; the configure date (or SOURCE_DATE_EPOCH) outside a git checkout.
set(lv_release_date "")
set(lv_release_time "")
find_program(LV_GIT git)
if(LV_GIT)
  execute_process(COMMAND ${LV_GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%cs%n%cD HEAD
    OUTPUT_VARIABLE lv_commit_dates RESULT_VARIABLE lv_git_status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(lv_git_status EQUAL 0 AND lv_commit_dates MATCHES "^([0-9-]+)\n(.+)$")
    set(lv_release_date ${CMAKE_MATCH_1})
    set(lv_release_time ${CMAKE_MATCH_2})
  endif()
endif()
if(NOT lv_release_date)
  string(TIMESTAMP lv_release_date "%Y-%m-%d" UTC)
  string(TIMESTAMP lv_release_time "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(LV_RELEASE_DATE ${lv_release_date})
set(LV_RELEASE_TIME ${lv_release_time})
configure_file(${lv_packaging_src}/com.orvane.ladderview.metainfo.xml.in
  ${lv_packaging_out}/com.orvane.ladderview.metainfo.xml @ONLY)
configure_file(${lv_packaging_src}/changelog.in ${lv_packaging_out}/changelog @ONLY)

# Manual pages and the changelog go in gzip-compressed, as Debian installs them (-n: no name or time stamp inside).
find_program(LV_GZIP gzip REQUIRED)
set(lv_compressed "")
foreach(source ${lv_packaging_src}/ladderview.1 ${lv_packaging_src}/ladderview-headless.1
               ${lv_packaging_src}/ladderview-relay-sim.1 ${lv_packaging_src}/ladderview-fake-gateway.1
               ${lv_packaging_out}/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${lv_packaging_out}/${name}.gz
    COMMAND ${LV_GZIP} -n -9 -c ${source} > ${lv_packaging_out}/${name}.gz
    DEPENDS ${source}
    COMMENT "Compressing ${name}")
  list(APPEND lv_compressed ${lv_packaging_out}/${name}.gz)
endforeach()
add_custom_target(lv_packaging_files ALL DEPENDS ${lv_compressed})

# What gets installed where.
install(TARGETS ladderview ladderview-headless RUNTIME COMPONENT viewer)
install(TARGETS ladderview-relay-sim ladderview-fake-gateway RUNTIME COMPONENT tools)
install(FILES ${lv_packaging_src}/com.orvane.ladderview.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT viewer)
foreach(size 128x128 256x256)
  install(FILES ${PROJECT_SOURCE_DIR}/gui/icons/${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME com.orvane.ladderview.png COMPONENT viewer)
endforeach()
install(FILES ${lv_packaging_out}/com.orvane.ladderview.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT viewer)
install(FILES ${lv_packaging_out}/ladderview.1.gz ${lv_packaging_out}/ladderview-headless.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT viewer)
install(FILES ${lv_packaging_out}/ladderview-relay-sim.1.gz ${lv_packaging_out}/ladderview-fake-gateway.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
foreach(component_package viewer=ladderview tools=ladderview-tools)
  string(REPLACE "=" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${lv_packaging_src}/copyright ${lv_packaging_out}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# The Debian packages.
execute_process(COMMAND dpkg --print-architecture
  OUTPUT_VARIABLE LV_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT LV_DEB_ARCHITECTURE)
  set(LV_DEB_ARCHITECTURE amd64)
endif()
set(LV_PACKAGE_DIR ${PROJECT_BINARY_DIR}/packages)
set(LV_DEB_VIEWER ${LV_PACKAGE_DIR}/ladderview_${PROJECT_VERSION}_${LV_DEB_ARCHITECTURE}.deb)
set(LV_DEB_TOOLS ${LV_PACKAGE_DIR}/ladderview-tools_${PROJECT_VERSION}_${LV_DEB_ARCHITECTURE}.deb)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ladderview)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${LV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${LV_PACKAGE_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL viewer tools)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LV_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the libraries the programs link (dpkg-shlibdeps), never from a hand-kept list.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_VIEWER_PACKAGE_NAME ladderview)
set(CPACK_DEBIAN_VIEWER_FILE_NAME ladderview_${PROJECT_VERSION}_${LV_DEB_ARCHITECTURE}.deb)
set(CPACK_DEBIAN_VIEWER_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_VIEWER_DESCRIPTION "live Level II market depth viewer for US stocks
Ladderview shows the order book of one US stock at a time as a live price
ladder, broken down by exchange or market maker, with the best bid and ask,
the spread, a Time & Sales tape, order-flow statistics, the day's volume and
VWAP, the company line and the limit up/limit down band. Sessions can be
recorded to a file and watched again.

Market data comes from a relay over QUIC or WebSocket, or from a broker's
gateway session carried through a QUIC tunnel.

The package also holds ladderview-headless, the same program without its
window, driven by JSON lines on standard input, for scripts and tests.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ladderview-tools)
set(CPACK_DEBIAN_TOOLS_FILE_NAME ladderview-tools_${PROJECT_VERSION}_${LV_DEB_ARCHITECTURE}.deb)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "market data test servers for the Ladderview viewer
Two programs that stand in for the real data sources of the Ladderview viewer
on the local machine, for tests, demonstrations and benchmarks.

ladderview-relay-sim is a market depth relay over QUIC and WebSocket that
serves a simulated market or a recorded session, with fault injection and a
tunnel to a broker gateway. ladderview-fake-gateway is a broker gateway with
scripted answers.")

include(CPack)
