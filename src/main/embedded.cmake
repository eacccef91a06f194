# The embedded front-end: tools/embed_site (defined in tools/) turns a folder
# into a generated C++ table before the program is compiled. The glob makes
# the table follow whatever the folder holds: a file added or removed re-runs
# the configure step and then the generator.
set(TW_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)

# tw_embed_folder(<lib> <folder> <name to record> <function>)
function(tw_embed_folder lib folder name function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
  # A removed file leaves every remaining dependency older than the table, so
  # the list of files is a dependency too; it is rewritten only when it
  # changes.
  set(list_file ${TW_GENERATED_DIR}/${function}.files)
  string(REPLACE ";" "\n" listing "${files}")
  set(old_listing "")
  if(EXISTS ${list_file})
    file(READ ${list_file} old_listing)
  endif()
  if(NOT old_listing STREQUAL listing)
    file(WRITE ${list_file} "${listing}")
  endif()
  set(out ${TW_GENERATED_DIR}/${function}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND embed_site table ${folder} ${name} ${out} ${function}
    DEPENDS embed_site ${list_file} ${files}
    COMMENT "Embedding ${name}"
    VERBATIM)
  add_library(${lib} STATIC ${out} ${ARGN})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

set(TW_ICON_PNG ${CMAKE_CURRENT_SOURCE_DIR}/resources/icon.png)
add_custom_command(
  OUTPUT ${TW_GENERATED_DIR}/default_icon_png.cpp
  COMMAND embed_site blob ${TW_ICON_PNG} ${TW_GENERATED_DIR}/default_icon_png.cpp default_icon_png
  DEPENDS embed_site ${TW_ICON_PNG}
  COMMENT "Embedding the window icon"
  VERBATIM)

tw_embed_folder(frontend_files ${PROJECT_SOURCE_DIR}/site ./site site_table
                ${TW_GENERATED_DIR}/default_icon_png.cpp)
target_link_libraries(host PUBLIC frontend_files PkgConfig::BROTLI)

# A small fixture front-end for the file-table tests. The tests are declared
# after this folder, so the link is made once the whole project is read.
tw_embed_folder(frontend_fixture_files ${PROJECT_SOURCE_DIR}/tests/fixtures/site ./tests/fixtures/site
                fixture_site_table)
function(tw_link_fixture_table)
  if(TARGET main_frontend_files_test)
    target_link_libraries(main_frontend_files_test PRIVATE frontend_fixture_files)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tw_link_fixture_table)
