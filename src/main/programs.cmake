# The desktop program, and its twin for the GUI tests. Both are built from the
# same sources; only the twin's shell lets a WebDriver take over the view
# (TW_SHELL_AUTOMATION), so the shipped program contains no automation at all.
if(TARGET shell_gtk)
  set(TW_PROGRAM_LIBS host pour_service pour shell)

  add_executable(tessel-works ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_include_directories(tessel-works PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tessel-works PRIVATE shell_gtk ${TW_PROGRAM_LIBS})

  get_target_property(TW_SHELL_GTK_SOURCES shell_gtk SOURCES)
  get_target_property(TW_SHELL_GTK_DIR shell_gtk SOURCE_DIR)
  list(TRANSFORM TW_SHELL_GTK_SOURCES PREPEND ${TW_SHELL_GTK_DIR}/ REGEX "^[^/]")
  add_library(shell_gtk_automation STATIC ${TW_SHELL_GTK_SOURCES})
  target_include_directories(shell_gtk_automation PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(shell_gtk_automation PUBLIC shell PkgConfig::WEBKIT)
  target_compile_definitions(shell_gtk_automation PRIVATE TW_SHELL_AUTOMATION=1)

  add_executable(tessel-works-automation ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_include_directories(tessel-works-automation PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tessel-works-automation PRIVATE shell_gtk_automation ${TW_PROGRAM_LIBS})
endif()
