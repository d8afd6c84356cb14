# Fails unless the module at MODULE defines, in its dynamic symbol table,
# exactly what the public header declares: the eleven functions and the
# class IProcessor (its members, type information and virtual table).
# Run with: cmake -DNM=nm -DMODULE=path -P exported_symbols.cmake
cmake_minimum_required(VERSION 3.20)
set(functions GetVersion GetPlugin Info CS_PluginName CS_ProtocolFormat
    CS_Description CS_VersionMjr CS_VersionMnr CS_GetSchema CS_Prepare
    CS_Process)
set(required ${functions} "vtable for IProcessor" "IProcessor::~IProcessor()")
execute_process(COMMAND ${NM} -D -C --defined-only ${MODULE}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(defined)
set(unexpected)
foreach(line IN LISTS lines)
  # "ADDRESS TYPE NAME", the name demangled and possibly with spaces.
  if(NOT line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  list(APPEND defined "${name}")
  if(name IN_LIST functions OR name MATCHES "^IProcessor::" OR
     name MATCHES "^(typeinfo|typeinfo name|vtable) for IProcessor$")
    continue()
  endif()
  list(APPEND unexpected "${name}")
endforeach()
set(missing)
foreach(name IN LISTS required)
  if(NOT name IN_LIST defined)
    list(APPEND missing "${name}")
  endif()
endforeach()
if(unexpected OR missing)
  message(FATAL_ERROR "the module's exports differ from the public header's:\n"
          "  not in the header: ${unexpected}\n  missing: ${missing}")
endif()
