# Writes the control commands' help (`nookbox ctl --help`, read from the one table of commands)
# as a section for help2man's --include: the manual lists every command the program has.
#   cmake -DNOOKBOX=... -DOUT=... -P ctl-help-to-h2m.cmake
execute_process(COMMAND ${NOOKBOX} ctl --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nookbox ctl --help failed: ${rc}")
endif()
string(REPLACE "\\" "\\\\" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REGEX REPLACE "(^|\n)\\." "\\1\\\\&." help "${help}")
file(WRITE ${OUT} "[CONTROL COMMANDS]\n.nf\n${help}.fi\n")
