# SPDX-License-Identifier: Apache-2.0
# cmake -DPROGRAM=path -DNAME=name -DSUMMARY=text -DOUTPUT=file.1.gz -DSECTIONS=file.man -P ManPage.cmake
# A section 1 manual page from a program's --help and --version, gzip -9n
# compressed as Debian wants it. The help is kept as written (preformatted), so
# the page says exactly what the program says; SECTIONS (roff: FILES, ENVIRONMENT,
# SIGNALS) follows it.
foreach(variable PROGRAM NAME SUMMARY OUTPUT SECTIONS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "ManPage.cmake needs -D${variable}=...")
  endif()
endforeach()

# No display and no data folder are needed: --help and --version print and end.
set(ENV{QT_QPA_PLATFORM} offscreen)
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE help_result)
execute_process(COMMAND ${PROGRAM} --version OUTPUT_VARIABLE version RESULT_VARIABLE version_result)
if(NOT help_result EQUAL 0 OR NOT version_result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help or --version failed")
endif()
string(REGEX REPLACE "\n$" "" help "${help}")
string(REGEX REPLACE "^[^ ]+ ([^ \n]+).*$" "\\1" version "${version}")
# The usage line names the program as installed.
string(REGEX REPLACE "^Usage: [^ \n]+" "Usage: ${NAME}" help "${help}")
string(REGEX MATCH "^Usage: [^\n]*" usage "${help}")
string(REGEX REPLACE "^Usage: [^ \n]+ ?" "" synopsis "${usage}")
# Everything after the usage line (a regular expression's ^ would match after every line).
string(FIND "${help}" "\n" usage_end)
math(EXPR description_start "${usage_end} + 1")
string(SUBSTRING "${help}" ${description_start} -1 description)

# roff: a backslash is \e, a minus \-, a line must not start with a control character.
function(roff_escape out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
roff_escape(synopsis "${synopsis}")
roff_escape(description "${description}")
roff_escape(summary "${SUMMARY}")
roff_escape(name "${NAME}")

file(READ ${SECTIONS} sections)

string(TOUPPER "${NAME}" title)
file(WRITE ${OUTPUT}.tmp
".TH \"${title}\" 1 \"\" \"Korvane ${version}\" \"User Commands\"
.SH NAME
${name} \\- ${summary}
.SH SYNOPSIS
.B ${name}
${synopsis}
.SH DESCRIPTION
.nf
${description}
.fi
${sections}.SH SEE ALSO
.BR korvane.ini (5),
/usr/share/doc/korvane/README.md
")
execute_process(COMMAND gzip -9n -c ${OUTPUT}.tmp OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE gzip_result)
file(REMOVE ${OUTPUT}.tmp)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${OUTPUT}")
endif()
