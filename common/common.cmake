# virede_common: the small helpers that the gateway and the command-line
# tool share, written once: hex text, UTC time text, the date, time-of-day,
# minute-range and timestamp forms, the door-state names, the serial
# read timing and the CSV field.  Only the C++ library; the driver library keeps its own.
# Included from the top level; built only where a target links it.  Its
# headers are included by path from the project's root ("common/Hex.h").
add_library(virede_common STATIC EXCLUDE_FROM_ALL
  ${CMAKE_CURRENT_LIST_DIR}/Hex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TimeText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TimeForms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DoorState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SerialTiming.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CsvText.cpp)
target_include_directories(virede_common PUBLIC ${PROJECT_SOURCE_DIR})
