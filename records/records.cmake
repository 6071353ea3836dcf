# virede_records: the decoder of the transaction records (RecordLayout.h),
# without dependencies, shared by the gateway and the command-line tool.
# Included from the top level, so that the tool has it also when the
# gateway is not built; it is built only where a target links it.
# Its headers are included by path from the project's root
# ("records/RecordLayout.h").
add_library(virede_records STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/RecordLayout.cpp)
target_include_directories(virede_records PUBLIC ${PROJECT_SOURCE_DIR}
  # Until the links layer includes it by path: it still names "RecordLayout.h".
  ${CMAKE_CURRENT_LIST_DIR})
