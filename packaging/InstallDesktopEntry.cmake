# Installs a desktop entry with the program's path in the
# prefix it is being installed to (known only now: `cmake --install --prefix`
# may differ from the configured prefix), so the menu entry starts it even
# where the prefix's bin folder is not on the desktop's PATH.
#
# Run by the install script with DESKTOP_ENTRY_SOURCE set, and
# DESKTOP_ENTRY_PROGRAM when the entry starts another program than Parlowen.

if(NOT DESKTOP_ENTRY_PROGRAM)
  set(DESKTOP_ENTRY_PROGRAM Parlowen)
endif()
set(program "${CMAKE_INSTALL_PREFIX}/bin/${DESKTOP_ENTRY_PROGRAM}")
# The path as one Exec argument: quoted when it holds a reserved character,
# with the escapes the Exec rules and then the string rules of desktop
# entries ask for; a percent sign is doubled, quoted or not.
string(REPLACE "%" "%%" exec "${program}")
if(exec MATCHES "[] \t\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
endif()

file(READ "${DESKTOP_ENTRY_SOURCE}" text)
string(REPLACE "@PARLOWEN_PROGRAM@" "${exec}" text "${text}")
get_filename_component(name "${DESKTOP_ENTRY_SOURCE}" NAME_WLE)
set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/${name}")
message(STATUS "Installing: ${destination}")
file(WRITE "${destination}" "${text}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
# Install scripts share one scope: the next entry must not inherit this program.
unset(DESKTOP_ENTRY_PROGRAM)
