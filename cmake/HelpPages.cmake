# Writes the man page and the bash completion of orvane from its own --help
# texts, so that neither can drift from the program: the commands are read
# from each help's "Subcommands:" section, the options from its "Options:"
# section.
#   cmake -DORVANE=path/to/orvane -DVERSION=1.1.0 -DMAN=orvane.1
#         -DCOMPLETION=orvane.bash -P HelpPages.cmake

function(orvane_help out)
  execute_process(COMMAND ${ORVANE} ${ARGN} --help
                  OUTPUT_VARIABLE text RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "orvane ${ARGN} --help failed: ${result}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The names listed under `section` ("Subcommands" or "Options"): the first
# word of each indented line, and for options each of its spellings.
function(orvane_names out text section)
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(inside FALSE)
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "^${section}:")
      set(inside TRUE)
    elseif(line MATCHES "^[^ ]")
      set(inside FALSE)
    elseif(inside AND line MATCHES "^  ([^ ]+)")
      set(word "${CMAKE_MATCH_1}")
      if(section STREQUAL "Options")
        string(REPLACE "," ";" spellings "${word}")
        foreach(spelling IN LISTS spellings)
          if(spelling MATCHES "^-")
            list(APPEND names "${spelling}")
          endif()
        endforeach()
      else()
        list(APPEND names "${word}")
      endif()
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(orvane_roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(man ".TH ORVANE 1 \"\" \"orvane ${VERSION}\" \"User Commands\"\n")
string(APPEND man ".SH NAME\norvane \\- groups hospital spells with the grouping plug-in, and maintains its reference data\n")
string(APPEND man ".SH SYNOPSIS\n.B orvane\n\\fICOMMAND\\fR [\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n")
set(completion_cases "")
set(paths "")

# Breadth first over the command tree.
set(queue "-")
while(queue)
  list(POP_FRONT queue entry)
  if(entry STREQUAL "-")
    set(words)
  else()
    string(REPLACE ":" ";" words "${entry}")
  endif()
  orvane_help(text ${words})
  orvane_names(subcommands "${text}" "Subcommands")
  orvane_names(options "${text}" "Options")
  orvane_roff(body "${text}")
  string(REPLACE ";" " " title "orvane;${words}")
  if(words)
    string(APPEND man ".SS ${title}\n.nf\n${body}.fi\n")
  else()
    string(APPEND man ".SH DESCRIPTION\n.nf\n${body}.fi\n.SH COMMANDS\n")
  endif()
  string(REPLACE ";" " " path "${words}")
  string(REPLACE ";" " " subs "${subcommands}")
  string(REPLACE ";" " " opts "${options}")
  string(APPEND completion_cases "    \"${path}\") subs=\"${subs}\"; opts=\"${opts}\" ;;\n")
  list(APPEND paths "${path}")
  foreach(sub IN LISTS subcommands)
    if(words)
      string(REPLACE ";" ":" prefix "${words}")
      list(APPEND queue "${prefix}:${sub}")
    else()
      list(APPEND queue "${sub}")
    endif()
  endforeach()
endwhile()

string(APPEND man ".SH FILES\n.TP\n.I /usr/share/orvane/sampledata/\nthe enciphered sample reference folder\n.TP\n.I /usr/share/orvane/examples/\nexample spells with their answers, and the mapping of the common extract's columns\n")
file(WRITE "${MAN}" "${man}")

set(known "")
foreach(path IN LISTS paths)
  if(NOT path STREQUAL "")
    string(APPEND known "|\"${path}\"")
  endif()
endforeach()
string(SUBSTRING "${known}" 1 -1 known)
file(WRITE "${COMPLETION}" "# bash completion for orvane, written from its --help texts.
_orvane() {
  local cur=\"\${COMP_WORDS[COMP_CWORD]}\" path=\"\" word subs opts
  for word in \"\${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do
    case \"\${path:+\$path }\$word\" in
      ${known}) path=\"\${path:+\$path }\$word\" ;;
    esac
  done
  case \"\$path\" in
${completion_cases}  esac
  if [[ \$cur == -* ]]; then
    COMPREPLY=(\$(compgen -W \"\$opts\" -- \"\$cur\"))
  else
    COMPREPLY=(\$(compgen -W \"\$subs\" -- \"\$cur\"))
    if [[ \${#COMPREPLY[@]} -eq 0 ]]; then
      COMPREPLY=(\$(compgen -f -- \"\$cur\"))
    fi
  fi
}
complete -o filenames -F _orvane orvane
")
