# Footprint and hygiene of the firmware image, run after every link:
#  - prints the size of app/ and hal/ (text, data, bss) and of the whole image;
#  - fails when the firmware's static RAM (data + bss) or flash (text + data)
#    passes its budget;
#  - fails when a firmware object refers to the heap, exceptions, RTTI, guarded
#    statics, exit handlers or the C library's own stdio and system calls;
#  - fails when a firmware source includes a header other than the standard
#    library's (without allocation) or the platform's;
#  - shows from the link map's cross references who reaches the allocator.
# Inputs: SIZE NM OBJECTS (separated by |) ELF MAP RAM_LIMIT FLASH_LIMIT OUTPUT SOURCE_DIR.
string(REPLACE "|" ";" objects "${OBJECTS}")

execute_process(COMMAND ${SIZE} -t ${objects} OUTPUT_VARIABLE sizes RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "footprint: ${SIZE} failed")
endif()
string(REGEX REPLACE "[^\t\n ]*/CMakeFiles/kw_firmware.dir/([^\n]*)\\.obj" "\\1" sizes_short "${sizes}")
string(REGEX MATCH "([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)[ \t]+[0-9]+[ \t]+[0-9a-f]+[ \t]+\\(TOTALS\\)" _
             "${sizes}")
set(text ${CMAKE_MATCH_1})
set(data ${CMAKE_MATCH_2})
set(bss ${CMAKE_MATCH_3})
if(text STREQUAL "")
  message(FATAL_ERROR "footprint: no totals in the output of ${SIZE}")
endif()
math(EXPR ram "${data} + ${bss}")
math(EXPR flash "${text} + ${data}")

get_filename_component(elf_dir ${ELF} DIRECTORY)
get_filename_component(elf_name ${ELF} NAME)
execute_process(COMMAND ${SIZE} ${elf_name} WORKING_DIRECTORY ${elf_dir} OUTPUT_VARIABLE image)

# Symbols that the firmware must never ask for.
set(forbidden
    "malloc|calloc|realloc|free|_malloc_r|_calloc_r|_realloc_r|_free_r|_sbrk|_sbrk_r"
    "_Znwj|_Znaj|_ZnwjRKSt9nothrow_t|_ZnajRKSt9nothrow_t|_ZdlPv|_ZdaPv|_ZdlPvj|_ZdaPvj"
    "__cxa_[a-z_]+|__gxx_personality_v0|_Unwind_[A-Za-z_]+|__dynamic_cast|_ZTI.*|_ZTS.*"
    "atexit|exit|_exit|abort|__assert_func"
    "printf|puts|putchar|getchar|fputc|fputs|fwrite|fread|fprintf|fopen|fclose|fflush|_impure_ptr"
    "_?open|_?close|_?read|_?write|_?lseek|_?fstat|_?isatty|_?kill|_?getpid|_?gettimeofday")
list(JOIN forbidden "|" forbidden)
set(violations "")
foreach(object ${objects})
  execute_process(COMMAND ${NM} -u ${object} OUTPUT_VARIABLE undefined)
  string(REGEX MATCHALL "U [^\n]+" refs "${undefined}")
  foreach(ref ${refs})
    string(SUBSTRING "${ref}" 2 -1 symbol)
    if(symbol MATCHES "^(${forbidden})$")
      get_filename_component(name ${object} NAME_WE)
      string(APPEND violations "  ${name}: ${symbol}\n")
    endif()
  endforeach()
endforeach()

# Headers: the firmware includes only platform/include/ and the standard
# library (assert goes through kw_assert.h); no host or POSIX header.
set(allowed_headers
    "stdint.h|stddef.h|string.h|stdlib.h|stdio.h|stdarg.h|stdbool.h|limits.h|ctype.h"
    "cstdint|cstddef|cstring|cstdlib|cstdio|cstdarg|climits|cctype|atomic|type_traits|limits"
    "array|utility")
list(JOIN allowed_headers "|" allowed_headers)
file(GLOB_RECURSE firmware_files ${SOURCE_DIR}/app/* ${SOURCE_DIR}/hal/*)
foreach(source ${firmware_files})
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line ${includes})
    string(REGEX REPLACE ".*<([^>]*)>.*" "\\1" header "${line}")
    if(NOT header MATCHES "^(${allowed_headers})$")
      file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
      string(APPEND violations "  ${name}: #include <${header}>\n")
    endif()
  endforeach()
endforeach()

# Cross references of the allocator in the link map: the first file defines
# the symbol, the others refer to it.
file(READ ${MAP} map)
string(FIND "${map}" "Cross Reference Table" at)
string(SUBSTRING "${map}" ${at} -1 cref)
set(heap_report "")
foreach(symbol _malloc_r _realloc_r _free_r malloc free "operator new" "operator delete")
  string(REGEX MATCH "\n${symbol}[ (][^\n]*(\n +[^\n]+)*" entry "${cref}")
  if(entry STREQUAL "")
    continue()
  endif()
  string(REGEX MATCHALL "[^ \n(/]+\\.(o|obj)" files "${entry}")
  list(POP_FRONT files definer)
  foreach(file ${files})
    if(file MATCHES "cpp\\.obj")
      string(APPEND violations "  ${file} (link map): ${symbol}\n")
    endif()
  endforeach()
  list(JOIN files ", " users)
  string(APPEND heap_report "  ${symbol}: from ${users}\n")
endforeach()
if(heap_report STREQUAL "")
  set(heap_report "  nothing in the image refers to the allocator\n")
endif()

set(report "Firmware footprint (app/ and hal/, arm-none-eabi-size):\n${sizes_short}")
string(APPEND report "Firmware static RAM ${ram} bytes (budget ${RAM_LIMIT}), flash ${flash} bytes (budget ${FLASH_LIMIT})\n")
string(APPEND report "Whole image (firmware, target platform, C library):\n${image}")
string(APPEND report "Allocator references in the link map:\n${heap_report}")
message("${report}")

if(NOT violations STREQUAL "")
  message(FATAL_ERROR "footprint: the firmware reaches for what it must not use:\n${violations}")
endif()
if(ram GREATER RAM_LIMIT)
  message(FATAL_ERROR "footprint: firmware static RAM ${ram} bytes passes the budget of ${RAM_LIMIT}")
endif()
if(flash GREATER FLASH_LIMIT)
  message(FATAL_ERROR "footprint: firmware flash ${flash} bytes passes the budget of ${FLASH_LIMIT}")
endif()
file(WRITE ${OUTPUT} "${report}")
