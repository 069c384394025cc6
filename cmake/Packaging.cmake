# Installation as a desktop program (cmake --install) and the Debian packages made from it (the `package` target,
# CPack's DEB generator, files in <build>/packages):
#   ladderview        component viewer: the window program, the headless driver, the desktop entry, the icons, the
#                     AppStream metadata and the manual pages
#   ladderview-tools  component tools: the relay simulator and the fake broker gateway, for testing against them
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
foreach(component_package viewer=ladderview tools=ladderview-tools)
  string(REPLACE "=" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${lv_packaging_src}/copyright ${lv_packaging_out}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
