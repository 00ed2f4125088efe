cmake_minimum_required(VERSION 3.25)
# Run by the build (cmake -P) before an engine component is compiled: fails when a source of
# COMPONENT (the folder DIR) includes a header of another component that is not in ALLOWED (names
# separated by commas). On success it touches STAMP.
file(GLOB files ${DIR}/*.h ${DIR}/*.cpp)
string(REPLACE "," ";" allowed "${ALLOWED}")
set(undeclared "")
foreach(file ${files})
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"/]+/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"/]+)/.*" "\\1" used "${line}")
    if(NOT used STREQUAL COMPONENT AND NOT used IN_LIST allowed)
      string(STRIP "${line}" line)
      list(APPEND undeclared "  ${file}: ${line}")
    endif()
  endforeach()
endforeach()
if(undeclared)
  list(JOIN undeclared "\n" text)
  message(FATAL_ERROR "engine component ${COMPONENT} includes components it does not declare; "
                      "add them to its USES in engine/CMakeLists.txt:\n${text}")
endif()
file(TOUCH ${STAMP})
