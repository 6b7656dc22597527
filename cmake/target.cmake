# The firmware image for the Cortex-M3, with the target platform: start-up,
# vector table, register access and the link stubs of the vendor library.
# Its main stays main.
file(GLOB KW_TARGET_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/target/*.cpp)
set(KW_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/platform/target/kestrelwaves.ld)

add_executable(kestrelwaves ${KW_TARGET_SOURCES})
set_target_properties(kestrelwaves PROPERTIES SUFFIX .elf LINK_DEPENDS ${KW_LINKER_SCRIPT})
target_include_directories(kestrelwaves PRIVATE ${CMAKE_SOURCE_DIR}/platform/target)
target_compile_options(kestrelwaves PRIVATE ${KW_WARNINGS})
target_link_libraries(kestrelwaves PRIVATE kw_firmware)
target_link_options(kestrelwaves PRIVATE -T${KW_LINKER_SCRIPT}
                    -Wl,-Map=${CMAKE_BINARY_DIR}/kestrelwaves.map,--cref)

# Footprint report and budget; rerun whenever the image changes, and again after a failure.
set(KW_RAM_BUDGET 7168)
set(KW_FLASH_BUDGET 32768)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/footprint.txt
  COMMAND ${CMAKE_COMMAND} -DSIZE=${KW_ARM_SIZE} -DNM=${KW_ARM_NM}
          "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:kw_firmware>,|>" -DELF=$<TARGET_FILE:kestrelwaves>
          -DMAP=${CMAKE_BINARY_DIR}/kestrelwaves.map -DRAM_LIMIT=${KW_RAM_BUDGET}
          -DFLASH_LIMIT=${KW_FLASH_BUDGET} -DOUTPUT=${CMAKE_BINARY_DIR}/footprint.txt
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -P
          ${CMAKE_SOURCE_DIR}/cmake/footprint.cmake
  DEPENDS kestrelwaves ${CMAKE_SOURCE_DIR}/cmake/footprint.cmake ${KW_FIRMWARE_SOURCES}
  VERBATIM)
add_custom_target(footprint ALL DEPENDS ${CMAKE_BINARY_DIR}/footprint.txt)
