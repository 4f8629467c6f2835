# Runs at install time (install(CODE) in install.cmake): writes the desktop
# entry with the installed program's absolute path in its Exec line, then,
# on a direct install (no DESTDIR, not a package being staged), updates the
# desktop-file MIME cache and the icon cache of the prefix when the tools
# are there. A package leaves both to the system's triggers.
#
# In: zorvu_identifier, zorvu_product_name, zorvu_bindir, zorvu_datadir,
#     zorvu_entry_template, zorvu_staging (a folder of the build tree).

# One argument of an Exec line as the desktop entry format reads it: quoted
# when it holds a reserved character ("\", the double quote, "`" and "$"
# escaped inside the quotes), "%" doubled; then every "\" doubled once more,
# since the whole value is a string with its own escapes. A line break
# cannot be written. The program writes its autostart entry by the same rule.
function(zorvu_exec_argument out arg)
  if(arg MATCHES "[\n\r]")
    message(FATAL_ERROR "a line break in ${arg} cannot be written into a desktop entry")
  endif()
  if(arg MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
    string(REPLACE "\\" "\\\\" arg "${arg}")
    string(REPLACE "\"" "\\\"" arg "${arg}")
    string(REPLACE "`" "\\`" arg "${arg}")
    string(REPLACE "$" "\\$" arg "${arg}")
    set(arg "\"${arg}\"")
  endif()
  string(REPLACE "%" "%%" arg "${arg}")
  string(REPLACE "\\" "\\\\" arg "${arg}")
  set(${out} "${arg}" PARENT_SCOPE)
endfunction()

if(IS_ABSOLUTE "${zorvu_bindir}")
  set(program "${zorvu_bindir}/zorvu")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${zorvu_bindir}/zorvu")
endif()
if(IS_ABSOLUTE "${zorvu_datadir}")
  set(datadir "${zorvu_datadir}")
else()
  set(datadir "${CMAKE_INSTALL_PREFIX}/${zorvu_datadir}")
endif()

# The bare program: it chooses its display backend itself.
zorvu_exec_argument(ZORVU_EXEC "${program}")
set(ZORVU_IDENTIFIER "${zorvu_identifier}")
set(ZORVU_PRODUCT_NAME "${zorvu_product_name}")
set(entry "${zorvu_staging}/${zorvu_identifier}.desktop")
configure_file("${zorvu_entry_template}" "${entry}" @ONLY)
file(INSTALL DESTINATION "${datadir}/applications" TYPE FILE FILES "${entry}")

if("$ENV{DESTDIR}" STREQUAL "")
  find_program(zorvu_update_desktop_database update-desktop-database)
  if(zorvu_update_desktop_database)
    execute_process(COMMAND "${zorvu_update_desktop_database}" -q "${datadir}/applications")
  endif()
  # Only a theme folder the system keeps (with its index) has a cache; GTK
  # finds the icons of one without.
  find_program(zorvu_update_icon_cache gtk-update-icon-cache)
  if(zorvu_update_icon_cache AND EXISTS "${datadir}/icons/hicolor/index.theme")
    execute_process(COMMAND "${zorvu_update_icon_cache}" -q "${datadir}/icons/hicolor")
  endif()
endif()
