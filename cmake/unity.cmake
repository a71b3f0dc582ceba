# What the unity build (ZEPHRIN_UNITY_BUILD) keeps out of its batches.
#
# A file that defines a name in an anonymous namespace (or a static function, or a
# macro left defined) that another file of its target defines too cannot share a batch
# with it: it is compiled on its own. One file of each colliding pair is enough. A
# collision shows as a "redefinition", "conflicting declaration" or "ambiguous" error in
# a Unity/unity_N_cxx.cxx file; add one of the two files here (a path from the top of
# the tree).
set(ZEPHRIN_UNITY_ALONE
  # Defines G_SETTINGS_ENABLE_BACKEND before its first GLib header.
  src/core/network/system_proxy.cpp
  # X11's headers leave macros (Bool, Status, None) behind for the next file.
  src/shell/gtk/x11_window_service.cpp
  src/shell/gtk/desktop_services_impl.cpp
  src/shell/gtk/x11_library.cpp
  # Names that a neighbour in the same batch defines too.
  src/agent/provider/text_tool_calls.cpp
  src/agent/tools/ssh_servers.cpp
  src/agent/tools/ui_message_reducer.cpp
  src/app/capabilities_manifests.cpp
  src/shell/app.cpp
  src/core/bluetooth/ble_manager.cpp
  src/core/bluetooth/ble_network.cpp
  src/core/discovery/health_probe.cpp
  src/core/updater/release_manifest.cpp
  src/core/upload/file_browsing.cpp
  src/core/network/trusted_ca_startup.cpp
  src/core/updater/channel.cpp
  src/core/updater/updater_plugin.cpp
  tests/agent/context/context_budget_test.cpp
  tests/agent/context/context_fit_test.cpp
  tests/agent/hub/hub_test.cpp
  tests/agent/tools/ssh_servers_test.cpp
  tests/agent/tools/tool_arguments_test.cpp
  tests/base/http/http_client_test.cpp
  tests/base/process/process_test.cpp
  tests/core/agent_host/cli_config_test.cpp
  tests/core/agent_host/project_instructions_test.cpp
  tests/core/network/proxy_commands_test.cpp
  tests/core/network/proxy_override_test.cpp
  tests/core/network/proxy_tinyproxy_test.cpp
  tests/core/pdf_export/tiptap_layout_test.cpp
  tests/core/upload/file_browsing_test.cpp
  tests/shell/asset_protocol_test.cpp
  tests/shell/headless/harness_input_test.cpp
  tests/shell/webview_proxy_test.cpp
  tests/tools/asset_serving_test.cpp
)

# Targets compiled file by file: their shared test headers define the same inline
# helpers twice, or a namespace `testing` of ours that a `using namespace` makes
# ambiguous with GoogleTest's for the files after it.
set(ZEPHRIN_UNITY_OFF
  core_network_tests
  core_smart_card_tests
)

# Applies the two lists to every target of the tree; called once every folder is added.
function(zephrin_unity_exclusions)
  if(NOT ZEPHRIN_UNITY_BUILD)
    return()
  endif()
  set(folders ${PROJECT_SOURCE_DIR})
  set(targets)
  while(folders)
    list(POP_FRONT folders folder)
    get_property(more DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${more})
    get_property(here DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${here})
  endwhile()
  set(unmatched ${ZEPHRIN_UNITY_ALONE})
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    if(target IN_LIST ZEPHRIN_UNITY_OFF)
      set_property(TARGET ${target} PROPERTY UNITY_BUILD OFF)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<")
        continue()
      endif()
      get_filename_component(absolute ${source} ABSOLUTE BASE_DIR ${source_dir})
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${absolute})
      if(relative IN_LIST ZEPHRIN_UNITY_ALONE)
        set_source_files_properties(${absolute} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        list(REMOVE_ITEM unmatched ${relative})
      endif()
    endforeach()
  endforeach()
  # A file moved or renamed leaves its line here behind; say so rather than let the
  # list rot.
  foreach(relative IN LISTS unmatched)
    message(STATUS "cmake/unity.cmake: ${relative} is in no target")
  endforeach()
endfunction()
