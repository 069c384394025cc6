# Script mode (cmake -P): checks the desktop entry with desktop-file-validate and the AppStream metadata with
# appstreamcli, as software centres and desktops read them. Any message fails, hints and warnings included.
#   cmake -DDESKTOP=<file.desktop> -DMETAINFO=<file.metainfo.xml> -P validate_desktop_files.cmake
foreach(tool desktop-file-validate appstreamcli)
  find_program(path_${tool} ${tool})
  if(NOT path_${tool})
    message(FATAL_ERROR "${tool} is not installed (scripts/setup installs it)")
  endif()
endforeach()

execute_process(COMMAND ${path_desktop-file-validate} ${DESKTOP}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("desktop-file-validate ${DESKTOP}: exit ${status}\n${out}")
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "the desktop entry is not clean")
endif()

# --strict: warnings and infos fail too; --no-net: nothing is fetched (URLs are not checked).
execute_process(COMMAND ${path_appstreamcli} validate --no-net --strict --pedantic --no-color ${METAINFO}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("appstreamcli validate ${METAINFO}: exit ${status}\n${out}")
if(NOT status EQUAL 0 OR NOT out MATCHES "Validation was successful")
  message(FATAL_ERROR "the AppStream metadata is not clean")
endif()
