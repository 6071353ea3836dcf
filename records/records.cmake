# virede_records: the decoder of the transaction records (RecordLayout.h)
# and the stored event's JSON and CSV forms (Event.h), shared by the
# gateway's outlets and the command-line tool.  Included from the top
# level, so that the tool has it also when the gateway is not built; it is
# built only where a target links it.  Its headers are included by path
# from the project's root ("records/RecordLayout.h").
find_package(nlohmann_json 3 REQUIRED)
add_library(virede_records STATIC EXCLUDE_FROM_ALL
  ${CMAKE_CURRENT_LIST_DIR}/RecordLayout.cpp ${CMAKE_CURRENT_LIST_DIR}/Event.cpp)
target_include_directories(virede_records PUBLIC ${PROJECT_SOURCE_DIR}
  # Until the links layer includes it by path: it still names "RecordLayout.h".
  ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(virede_records PUBLIC virede_common nlohmann_json::nlohmann_json)
