# Lists of names for linking the console's module and the program, from nm.
#   MODE=module:  FILES are the module's objects; writes the module's version
#                 script: the entry and its vague-linkage objects (nm: V/v
#                 weak objects, u unique globals: static locals of inline
#                 functions, template static members, inline variables) stay
#                 global, so that its references to them can bind to the
#                 program's copies; everything else of the module is local.
#   MODE=program: FILES is the built module; writes the program's dynamic
#                 list: every name the module leaves undefined and its
#                 vague-linkage objects, of which the program's copy must be
#                 the one. Names the program does not define export nothing.
# The data objects are told by readelf's symbol type and binding rather than
# by nm's letter: a compiler may mark a weak per-thread object with the letter
# of a weak function (nm "W"), and Asio's per-thread call stack is one.
# Run as cmake -DNM= -DREADELF= -DMODE= -DFILES= -DOUT= [-DENTRY=] -P exports.cmake.
foreach(var NM READELF MODE FILES OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "exports.cmake needs -D${var}=")
  endif()
endforeach()

# The names of nm's lines for files whose type letter matches types.
function(names_of out args types)
  set(names)
  foreach(file IN LISTS FILES)
    execute_process(COMMAND ${NM} ${args} ${file} OUTPUT_VARIABLE text RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${NM} failed on ${file}")
    endif()
    string(REPLACE "\n" ";" lines "${text}")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[0-9a-fA-F]* *${types} ([^ @]+)")
        list(APPEND names "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The defined data objects (plain or per-thread) of files whose binding
# matches bindings, from readelf's table of symbols.
function(objects_of out args bindings)
  set(names)
  foreach(file IN LISTS FILES)
    execute_process(COMMAND ${READELF} ${args} ${file} OUTPUT_VARIABLE text
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${READELF} failed on ${file}")
    endif()
    string(REPLACE "\n" ";" lines "${text}")
    foreach(line IN LISTS lines)
      if(line MATCHES
         "^ *[0-9]+: [0-9a-fA-F]+ +(0x)?[0-9a-fA-F]+ +(OBJECT|TLS) +${bindings} +DEFAULT +[0-9]+ +([^ @]+)")
        list(APPEND names "${CMAKE_MATCH_4}")
      endif()
    endforeach()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "module")
  objects_of(names "-sW" "(WEAK|UNIQUE)")
elseif(MODE STREQUAL "program")
  names_of(undefined "-D;--undefined-only" "[Uw]")
  objects_of(shared "-W;--dyn-syms" "(WEAK|UNIQUE|GLOBAL)")
  set(names ${undefined} ${shared})
else()
  message(FATAL_ERROR "exports.cmake: MODE is module or program")
endif()
list(REMOVE_DUPLICATES names)
list(SORT names)

set(text "{\n")
if(MODE STREQUAL "module")
  string(APPEND text "  global:\n    \"${ENTRY}\";\n")
endif()
foreach(name IN LISTS names)
  string(APPEND text "    \"${name}\";\n")
endforeach()
if(MODE STREQUAL "module")
  string(APPEND text "  local: *;\n")
endif()
string(APPEND text "};\n")
# Rewritten only when it changes, so nothing is linked again for nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
