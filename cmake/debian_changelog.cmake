# Writes CHANGELOG.md in the form of a Debian changelog, which is what a
# native package's usr/share/doc/<package>/changelog must be: one entry per
# "## VERSION (DATE TIME)" section, its "- " items as "  * " items.
#   cmake -DSOURCE=CHANGELOG.md -DOUTPUT=changelog -DPACKAGE=plenvar
#         -DMAINTAINER="Name <address>" -P debian_changelog.cmake
file(STRINGS "${SOURCE}" lines)
set(text "")
set(open_entry "")
function(close_entry)
  if(open_entry)
    string(APPEND text "\n -- ${MAINTAINER}  ${open_entry}\n\n")
  endif()
  set(text "${text}" PARENT_SCOPE)
endfunction()
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) \\((.+)\\)$")
    close_entry()
    execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2}" OUTPUT_VARIABLE open_entry
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND text "${PACKAGE} (${CMAKE_MATCH_1}) unstable; urgency=medium\n\n")
  elseif(open_entry AND line MATCHES "^- (.*)")
    string(APPEND text "  * ${CMAKE_MATCH_1}\n")
  elseif(open_entry AND line MATCHES "^  (.*)")
    string(APPEND text "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
close_entry()
file(WRITE "${OUTPUT}" "${text}")
