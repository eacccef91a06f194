# End-to-end tests of the desktop program: each runs a real window with a real
# web view under an X server of its own (Xvfb), so they may run in parallel.
# Every case below is its own CTest test; the Python file holds the case.
if(NOT TW_GUI)
  return()
endif()

# Start-up benchmark helpers (tests/gui/bench_startup.py): the bare baseline
# window, and the probe preloaded into both programs to time load-finished.
add_executable(bare_webview ${CMAKE_CURRENT_LIST_DIR}/bare_webview.c)
target_link_libraries(bare_webview PRIVATE PkgConfig::WEBKIT)
add_library(tw_load_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/load_probe.c)
target_link_libraries(tw_load_probe PRIVATE PkgConfig::WEBKIT ${CMAKE_DL_LIBS})
set_target_properties(tw_load_probe PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin PREFIX "")

if(NOT TARGET tessel-works OR NOT TARGET tessel-works-automation)
  message(STATUS "GUI tests: the desktop programs are not defined, no GUI test registered")
  return()
endif()

set(TW_GUI_PYTHON /usr/bin/python3)

# tw_gui_test(<file stem> <case> <timeout seconds>)
function(tw_gui_test file case timeout)
  add_test(NAME gui_${file}.${case}
           COMMAND ${TW_GUI_PYTHON} -B ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${file}.py
                   --program $<TARGET_FILE:tessel-works>
                   --automation $<TARGET_FILE:tessel-works-automation>
                   ${case})
  set_tests_properties(gui_${file}.${case} PROPERTIES LABELS gui TIMEOUT ${timeout}
                       SKIP_REGULAR_EXPRESSION "SKIP [A-Za-z0-9_]+: ")
endfunction()

# The CTest timeout sits above each case's own limit, so a hang is reported
# by the case itself (with the program's log) before CTest kills it.
tw_gui_test(test_window title_and_sizes_bare_x 90)
tw_gui_test(test_window title_and_sizes_with_window_manager 90)
tw_gui_test(test_window sizes_are_logical_pixels_at_scale_2 90)
tw_gui_test(test_page_policy policy_blocks_strings_as_code_and_allows_modules 90)
tw_gui_test(test_invoke replies_and_rejections 120)
tw_gui_test(test_navigation outside_links_and_new_windows_do_nothing 150)
tw_gui_test(test_navigation alert_and_confirm_open_no_window 90)
tw_gui_test(test_lifecycle close_by_window_manager_exits_zero 90)
tw_gui_test(test_lifecycle no_display_aborts_with_message 90)
tw_gui_test(test_lifecycle start_purges_earlier_downloads 90)
tw_gui_test(test_lifecycle start_survives_a_file_named_like_the_root 90)
tw_gui_test(test_lifecycle shipped_program_refuses_automation 90)
tw_gui_test(test_downloads save_button_writes_the_reply_where_typed 120)
tw_gui_test(test_downloads dialog_is_preset_to_the_download_name 120)
tw_gui_test(test_downloads escape_saves_nothing 90)
tw_gui_test(test_downloads two_saves_at_once_keep_apart 120)
tw_gui_test(test_downloads unwritable_place_shows_the_error_box 120)
tw_gui_test(test_downloads long_names_are_offered_whole 120)
tw_gui_test(test_downloads foreign_folders_in_the_temporary_folder_change_nothing 120)
