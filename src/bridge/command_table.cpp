/*
 * Declares the commands a caller can ask for by name: each row of the table ties a name to its
 * parameter list, the mode its body runs in and the area that owns it. The parameter arrays come
 * first because the rows refer to them; a command without parameters has {} in its row, as C++ has
 * no empty arrays. No body is named here: bodies are bound to the same names elsewhere, as
 * bind_bridge_commands() does for "greet", so a command renamed in its row must be renamed where
 * it is bound too. command_table() hands the finished table out, and nothing in it changes at run
 * time.
 */
#include "bridge/command_table.h"

#include <array>

namespace zephrin::bridge {

namespace {

    // The table is written in the shell's words for declared commands.
    using namespace shell;
    using namespace shell::params;

    // Written out field by field, where the other parameters come from the helpers and constants
    // of shell::params: a name, the kind, and the managed type's name as text. Seven of the eight
    // tunnel rows share it, so a change here reaches all seven; tunnel_generate_keypair has {} and
    // works without the manager.
    constexpr Param TUNNEL_MANAGER { "state", Kind::ManagedState, "TunnelManager" };

    // 1: Application shell and start-up.
    constexpr Param GET_INITIAL_DEEP_LINK[] = { APP };
    // The body sits in bridge_commands.cpp although the row names Owner::AppShell, so the owner
    // column does not tell where a body is bound; can_paste_into_focused_field, owned by
    // DesktopWidgets, is bound there as well. The body finds its window through the caller's
    // label, so the payload needs no field to name one.
    constexpr Param OPEN_DEVTOOLS[] = { WEBVIEW_WINDOW };
    // The label travels in the payload, so a caller can name a window other than its own. Compare
    // open_devtools, which takes the label from the caller and can reach no other window.
    constexpr Param RAISE_WINDOW_TO_FRONT[] = { text("label"), APP };
    // The boolean is not optional: a caller states the new value outright, and there is no form of
    // the call that toggles or leaves it as it was.
    constexpr Param SET_AIRGAP_CACHED[] = { boolean("enabled"), APP };
    // Has no APP entry, unlike the two theme commands below, which list it after their payload
    // fields.
    constexpr Param SET_APP_ICON[] = { text("brandId") };
    constexpr Param SET_WINDOW_THEME[] = { text("theme"), APP };
    // Three separate bytes, so a channel runs from 0 to 255 and a value such as 300 does not fit.
    // There is no fourth field, so a call cannot carry transparency.
    constexpr Param SET_WINDOW_THEME_COLOR[] = { byte("r"), byte("g"), byte("b"), APP };
    constexpr Param SHOW_MAIN_WINDOW[] = { APP };
    // Takes the window itself where raise_window_to_front takes a label and the app, so the
    // payload is empty: a call names no window and carries no fields.
    constexpr Param WINDOW_BOTTOM_OBSTRUCTION[] = { WINDOW };

    // 3: Command bridge.
    constexpr Param GREET[] = { text("name") };

    // 9: Local agent hosting.
    constexpr Param AGENT_CLEAR_LOCAL_DATA[] = { text("profileKey") };
    // Opens with the same five fields as AGENT_SERVE_START below, then adds a channel and the web
    // view. "onMessage" is the payload field that carries the channel, so messages can reach the
    // caller apart from the command's single answer. Keep the five shared fields in step when one
    // list changes, as nothing ties the two arrays together.
    constexpr Param AGENT_CONNECT[] = { text("boxAddress"), text("token"), optional_text("organizationId"), text("cwd"),
        text("profileKey"), channel("onMessage"), APP, WEBVIEW };
    // All three are required texts, so the kinds cannot catch two swapped values. What keeps them
    // apart is the field name, by which a body reads its arguments, as greet() does with "name".
    constexpr Param AGENT_DELETE_SESSION[] = { text("cwd"), text("sessionId"), text("profileKey") };
    // Easy to confuse with AGENT_PREFLIGHT below. This one has no APP and its row runs as Task, so
    // its body must not wait on a worker; the other takes APP and runs as Blocking.
    constexpr Param AGENT_HOST_PREFLIGHT[] = { text("cwd") };
    constexpr Param AGENT_HOST_STOP[] = { text("profileKey") };
    // Lists by profile alone and lets the caller leave the limit out. AGENT_LIST_SESSIONS below is
    // the opposite: it needs a "cwd" as well and has no limit field, so the two calls cannot be
    // exchanged by changing the name alone.
    constexpr Param AGENT_LIST_RECENT_SESSIONS[] = { text("profileKey"), optional_u64("limit") };
    constexpr Param AGENT_LIST_SESSIONS[] = { text("cwd"), text("profileKey") };
    constexpr Param AGENT_PREFLIGHT[] = { text("cwd"), APP };
    constexpr Param AGENT_READ_PROJECT_INSTRUCTIONS[] = { text("folder") };
    constexpr Param AGENT_REVOKE_PERMANENT_PERMISSIONS[] = { text("profileKey") };
    constexpr Param AGENT_SECURITY_STATUS[] = { text("profileKey") };
    // The message is any JSON value, so this table says nothing about its inner shape.
    // "profileKey" is the field that agent_connect and agent_host_stop take too, and no other
    // field here says where the message should go.
    constexpr Param AGENT_SEND[] = { text("profileKey"), any_json("message"), WEBVIEW };
    // No channel and no web view, unlike AGENT_CONNECT: what the caller learns later has to come
    // by another way, such as asking agent_serve_status. The row is Task, so a body that waits on
    // a peer or a child must take its responder and answer on completion.
    constexpr Param AGENT_SERVE_START[]
        = { text("boxAddress"), text("token"), optional_text("organizationId"), text("cwd"), text("profileKey"), APP };
    constexpr Param AGENT_SERVE_STATUS[] = { APP };
    // The key is optional here but required in AGENT_HOST_STOP, so a call without any field is
    // valid for this command and not for that one. The body has to handle the missing key as a
    // case of its own.
    constexpr Param AGENT_SERVE_STOP[] = { optional_text("profileKey") };
    constexpr Param AGENT_SET_AUTH[] = { text("profileKey"), text("apiKey") };
    // "expectedContent" may be left out while "force" may not, so a caller has to say outright
    // whether it forces the write. A missing expectation and an expected empty text are different
    // inputs, and a change to the body should keep them apart.
    constexpr Param AGENT_WRITE_PROJECT_INSTRUCTIONS[]
        = { text("folder"), text("content"), optional_text("expectedContent"), boolean("force") };
    // The payload is one text, not any_json, so structured data has to be serialised by the caller
    // first. Its counterpart suite_session_read takes nothing, so a call cannot pick one among
    // several stored sessions.
    constexpr Param SUITE_SESSION_WRITE[] = { text("payload") };

    // 10: Developer tools and CLI installer.
    constexpr Param AGENT_GIT_BRANCHES[] = { text("cwd") };
    // The agent_git_ commands carry the agent prefix but their rows name Owner::DeveloperTools.
    // Each takes "cwd" as a required field, so no call relies on a folder remembered from an
    // earlier one.
    constexpr Param AGENT_GIT_COMMIT[] = { text("cwd"), text("message") };
    constexpr Param AGENT_GIT_FILE_DIFF[] = { text("cwd"), text("path") };
    constexpr Param AGENT_GIT_PR[] = { text("cwd") };
    constexpr Param AGENT_GIT_PUSH[] = { text("cwd") };
    constexpr Param AGENT_GIT_STATUS[] = { text("cwd") };
    // "create" is required, so the caller always tells a switch to an existing branch from the
    // making of a new one; a mistyped branch name with create set to false is not a request for a
    // new branch.
    constexpr Param AGENT_GIT_SWITCH_BRANCH[] = { text("cwd"), text("branch"), boolean("create") };
    constexpr Param BUILD_REPO_GRAPH[] = { text("folder"), APP };
    constexpr Param BUILD_REPO_MAP[] = { text("folder"), APP };
    // The folder field is "workingDirectory" and optional, here and in EXECUTE_SHELL_COMMAND,
    // while the git commands call theirs "cwd" and require it. A field sent under the other name
    // would not match the declaration.
    constexpr Param CHECK_COMMAND_EXECUTION_PERMISSION[] = { optional_text("workingDirectory") };
    constexpr Param CLI_INSTALL_STATUS[] = { APP };
    // The time limit is optional, so the body must cope with a call that gives none. The row is
    // Blocking: a command that runs long keeps its place in the blocking pool for as long as the
    // body waits for it.
    constexpr Param EXECUTE_SHELL_COMMAND[]
        = { text("command"), optional_text("workingDirectory"), optional_u64("timeoutMs") };
    constexpr Param INSTALL_CLI[] = { text("boxAddress"), text("token"), optional_text("organizationId"), APP };
    // The same four entries as INSTALL_CLI but an array of its own, so a field added to one does
    // not appear in the other. Both uninstall commands have {} in their rows.
    constexpr Param INSTALL_TAVO[] = { text("boxAddress"), text("token"), optional_text("organizationId"), APP };
    constexpr Param OPEN_PRIVACY_SETTINGS[] = { text("kind") };
    // Accepts any JSON value, so checking what is inside the patch falls to the body. The same
    // holds for "servers" and "server" in the SSH lists below.
    constexpr Param SET_CLI_SETTINGS[] = { any_json("patch") };
    constexpr Param SET_SSH_SERVERS[] = { any_json("servers") };
    constexpr Param TAVO_INSTALL_STATUS[] = { APP };
    constexpr Param TEST_SSH_SERVER[] = { any_json("server"), APP };

    // 11: Meeting capture and recordings.
    constexpr Param CANCEL_RECORDING_UPLOAD[] = { text("uploadId") };
    constexpr Param LIST_NATIVE_SHARE_SOURCES[] = { APP };
    // The position is 64 bits wide and the size of one read 32. At 48,000 frames a second, for
    // example, a 32-bit position would run out after about 24.9 hours (4,294,967,296 / 48,000 is
    // roughly 89,478 seconds). The start may be left out, but the caller always has to bound the
    // read.
    constexpr Param READ_SYSTEM_AUDIO_CAPTURE_PCM[] = { optional_u64("fromFrame"), u32("maxSamples") };
    constexpr Param RECORDING_VAULT_ALLOW_PLAYBACK[] = { text("manifestPath"), text("filePath"), APP };
    // Content goes as bytes, not text, so it need not be valid UTF-8. The file is named by its
    // full path, while RECORDING_VAULT_CREATE_FILE below takes the folder and the file name as two
    // fields.
    constexpr Param RECORDING_VAULT_APPEND[] = { text("filePath"), bytes("content") };
    constexpr Param RECORDING_VAULT_CLEAR_LOCK[] = { text("lockPath") };
    constexpr Param RECORDING_VAULT_CREATE_FILE[] = { text("dir"), text("fileName") };
    // "VaultDelete" is given as text and names the shape of the record; it is not a C++ type in
    // this file. A shape renamed elsewhere has to be renamed here by hand.
    constexpr Param RECORDING_VAULT_DELETE[] = { text("dir"), record("targets", "VaultDelete") };
    constexpr Param RECORDING_VAULT_FILE_SIZE[] = { text("filePath") };
    constexpr Param RECORDING_VAULT_LIST_MANIFESTS[] = { text("dir") };
    // The three lock commands name the lock by the same "lockPath" field but do not share a mode:
    // clearing and reading the age run as Task, touching as Blocking. Moving work between their
    // bodies therefore also changes where it runs.
    constexpr Param RECORDING_VAULT_LOCK_AGE_MS[] = { text("lockPath") };
    constexpr Param RECORDING_VAULT_PREPARE[] = { optional_text("dir") };
    constexpr Param RECORDING_VAULT_TOUCH_LOCK[] = { text("lockPath") };
    // The manifest comes as text that is already JSON, not as any_json, so its exact characters,
    // such as key order and spacing, reach the body as the caller wrote them.
    constexpr Param RECORDING_VAULT_WRITE_MANIFEST[] = { text("manifestPath"), text("json") };
    constexpr Param START_CALL_DETECTION[] = { APP };
    // "onFrame" carries a channel, so frames can go on reaching the caller after the command has
    // answered. stop_native_screen_share has no parameters, so a stop request cannot say which of
    // several shares it means; system audio capture is started and stopped in the same way.
    constexpr Param START_NATIVE_SCREEN_SHARE[] = { record("target", "ShareTarget"), channel("onFrame"), APP };
    constexpr Param START_SYSTEM_AUDIO_CAPTURE[] = { text("filePath"), APP };
    // "uploadId" is optional here but required by cancel_recording_upload, so an upload requested
    // without one gives the cancel call no id from its own request. The upload runs as Blocking
    // and the cancel as Sync, so a cancel does not need a free place in the pool that the upload
    // is occupying.
    constexpr Param UPLOAD_SESSION_AUDIO[] = { text("filePath"), text("serverUrl"), text_map("authHeaders"),
        text("fileName"), optional_boolean("recordingUpload"), optional_text("uploadId"), channel("onProgress") };

    // 12: Files and batch upload.
    constexpr Param APPEND_TO_TEMP_FILE[] = { text("filePath"), bytes("content") };
    // Takes the window where UPLOAD_SESSION_AUDIO takes an "onProgress" channel, so a caller
    // cannot pass a callback of its own. RESUME_UPLOAD takes the window too, while pausing and
    // cancelling need just the session id.
    constexpr Param BATCH_UPLOAD_FILES[] = { texts("files"), text("serverUrl"), text("collection"),
        text_map("authHeaders"), optional_boolean("cleanupAfterUpload"), WINDOW };
    constexpr Param CANCEL_UPLOAD[] = { text("sessionId") };
    constexpr Param CLEANUP_TEMP_FILE[] = { text("filePath") };
    // All three limits are required, so the caller decides them and the table supplies no default.
    // They are 64 bits wide: a 32-bit "maxBytes" would stop just short of 4 GiB.
    constexpr Param COLLECT_CHAT_DROP_PATHS[] = { texts("paths"), u64("maxFiles"), u64("maxBytes"), u64("maxEntries") };
    constexpr Param CREATE_EMPTY_TEMP_FILE[] = { text("fileName") };
    constexpr Param CREATE_TEMP_FILE[] = { text("fileName"), bytes("content") };
    constexpr Param FILE_PANEL_AVAILABLE[] = { text("kind"), APP };
    // The one list with RAW_REQUEST, and it declares no named payload field at all: the body works
    // from the request itself. APP also stands first here, where other lists put it after their
    // fields.
    constexpr Param OPEN_EMBEDDED_FILE[] = { APP, RAW_REQUEST };
    constexpr Param PAUSE_UPLOAD[] = { text("sessionId") };
    constexpr Param PICKER_GET_ROOTS[] = { APP };
    constexpr Param PICKER_LIST_DIRECTORY[] = { text("path") };
    constexpr Param READ_CLIPBOARD_FILE_PATHS[] = { APP };
    constexpr Param RESUME_UPLOAD[] = { text("sessionId"), WINDOW };

    // 13: Network proxy and trusted certificates.
    constexpr Param GET_PROXY_SETTINGS[] = { APP };
    constexpr Param GET_TRUSTED_CA_STATUS[] = { APP };
    constexpr Param IMPORT_TRUSTED_CA[] = { text("sourcePath"), APP };
    constexpr Param REMOVE_TRUSTED_CA[] = { APP };
    constexpr Param RESOLVE_SYSTEM_PROXY[] = { text("url"), APP };
    // "mode" alone makes a complete call, so a mode that needs no address can be sent without one.
    // The body has to decide what a missing "url" means for each mode it accepts.
    constexpr Param SET_PROXY_SETTINGS[] = { text("mode"), optional_text("url"), optional_text("noProxy"), APP };

    // 14: Appliance discovery, Bluetooth provisioning and health probe.
    constexpr Param BLE_CHANGE_WIFI_NETWORK[] = { record("request", "ChangeWifiRequest") };
    constexpr Param BLE_CONFIGURE_DHCP[] = { optional_text("networkInterface") };
    constexpr Param BLE_CONFIGURE_STATIC_IP[] = { record("config", "StaticIPConfig") };
    // Among the BLE lists this is the one with a "deviceId" field of its own. Calls such as
    // ble_get_hostname and ble_disconnect carry no fields, so they depend on a connection made
    // earlier, and ble_connect has to come before them.
    constexpr Param BLE_CONNECT[] = { text("deviceId") };
    // The duration is required, unlike the optional "timeoutMs" of LAN_DISCOVER_BOXES. The row is
    // Task, so the body must not sleep through the scan on its worker; it has to answer from a
    // completion.
    constexpr Param BLE_SCAN[] = { u64("durationMs") };
    constexpr Param BLE_SEND_WIFI_CREDENTIALS[] = { record("credentials", "WifiCredentials") };
    constexpr Param BLE_SET_HOSTNAME[] = { text("hostname") };
    constexpr Param BLE_WRITE_DEVICE_NAME[] = { text("name") };
    constexpr Param LAN_DISCOVER_BOXES[] = { optional_u64("timeoutMs") };
    constexpr Param PROBE_BOX_HEALTH[] = { text("url"), optional_u64("timeoutMs"), APP };

    // 15: Peer tunnel.
    constexpr Param TUNNEL_CONFIGURE[] = { record("config", "TunnelConfig"), TUNNEL_MANAGER };
    // The port is optional and 16 bits wide, which is the range of TCP and UDP ports: 65,535 fits
    // and 65,536 does not. Zero fits as well, so the declaration does not tell it apart from any
    // other port.
    constexpr Param TUNNEL_CONNECT_TO_PEER[] = { text("authServerUrl"), text("authToken"), text("organizationId"),
        text("targetPeerId"), optional_u16("localProxyPort"), TUNNEL_MANAGER };
    constexpr Param TUNNEL_DISCOVER_PEERS[] = { TUNNEL_MANAGER };
    constexpr Param TUNNEL_GET_STATUS[] = { TUNNEL_MANAGER };
    constexpr Param TUNNEL_REGISTER_PEER[] = { text("peerId"), TUNNEL_MANAGER };
    constexpr Param TUNNEL_START[] = { TUNNEL_MANAGER };
    constexpr Param TUNNEL_STOP[] = { TUNNEL_MANAGER };

    // 16: Signing, court e-filing proxy and PDF export.
    constexpr Param GENERATE_PDF[] = { any_json("content") };
    // Has the module, slot, key id and pin of SIGNATURE_SIGN and adds the certificate and the
    // request to send. Its row is Task while signature_sign is Blocking, so a body that waits on
    // the remote side must take its responder instead of holding the worker.
    constexpr Param PCT_PROXY_REQUEST[] = { text("module"), u64("slot"), text("keyId"), text("certificate"),
        text("pin"), text("url"), optional_text("soapAction"), text("body") };
    constexpr Param SIGNATURE_LIST_TOKENS[] = { optional_text("extraModule") };
    // "data" is text, not bytes as in the file commands, so binary input has to be put into a text
    // form by the caller before it is sent.
    constexpr Param SIGNATURE_SIGN[] = { text("module"), u64("slot"), text("keyId"), text("pin"), text("data") };

    // 17: Updates and release channels.
    constexpr Param CHECK_FOR_UPDATES[] = { APP };
    // "channel" here is the name of a field holding a Channel record, and has nothing to do with
    // the channel() helper that INSTALL_UPDATE_KEEPING_APP uses for "onEvent". The record is
    // required here but optional for the version history and the rollback, whose bodies must
    // handle its absence.
    constexpr Param CHECK_UPDATE_ON_CHANNEL[] = { record("channel", "Channel"), optional_u64("timeoutMs"), WEBVIEW };
    constexpr Param GET_VERSION_HISTORY[] = { optional_record("channel", "Channel"), APP };
    constexpr Param INSTALL_UPDATE[] = { APP };
    constexpr Param INSTALL_UPDATE_KEEPING_APP[] = { u32("rid"), channel("onEvent"), WEBVIEW };
    constexpr Param RESTART_APP[] = { APP };
    constexpr Param ROLLBACK_TO_VERSION[] = { text("version"), optional_record("channel", "Channel"), APP };

    // 18: Desktop widgets, shortcuts, tray and notifications.
    constexpr Param CAPTURE_SCREENSHOT[] = { APP };
    // Works on the tags that SEND_NOTIFICATION accepts. A tag is optional there, so a notification
    // sent without one cannot be named in this list; the list itself may be missing, which is a
    // different input from an empty one.
    constexpr Param CLEAR_NOTIFICATIONS[] = { optional_texts("tags") };
    constexpr Param COLLAPSE_TO_DOT[] = { APP };
    constexpr Param COLLAPSE_WIDGET_PANEL[] = { APP };
    constexpr Param EXPAND_DOT_PANEL[] = { APP };
    constexpr Param EXPAND_WIDGET_PANEL[] = { APP };
    constexpr Param HIDE_COMPANION[] = { APP };
    constexpr Param PLACE_RECORDER_PILL[] = { number("width"), number("height"), APP };
    constexpr Param SEND_NOTIFICATION[]
        = { text("title"), text("body"), optional_text("route"), optional_text("image"), optional_text("tag"), APP };
    // The accelerator is required even when "enabled" is false, so a caller that turns the
    // shortcut off still has to send a text. SET_TAVINI_SHORTCUT has the same entries and the same
    // rule.
    constexpr Param SET_DICTATION_SHORTCUT[] = { boolean("enabled"), text("accelerator"), APP };
    constexpr Param SET_DOT_HOVER[] = { boolean("hovered"), APP };
    // "bounds" is one record and "surfaces" a list, but both use the shape "DotBounds", so a
    // change to that shape affects both fields. Zones must be sent, if only as an empty list; the
    // other two may be left out.
    constexpr Param SET_DOT_ZONES[] = { record_list("zones", "DotZone"), optional_record("bounds", "DotBounds"),
        optional_record_list("surfaces", "DotBounds") };
    // Both fields are optional and of any JSON type, so an empty call fits the declaration. The
    // body has to tell a missing field from one that is present and empty.
    constexpr Param SET_RECORDER_HIT_AREAS[] = { optional_any_json("rest"), optional_any_json("open") };
    constexpr Param SET_TAVINI_AVATAR[] = { text("avatar"), APP };
    constexpr Param SET_TAVINI_DISPLAY_MODE[] = { text("mode"), APP };
    constexpr Param SET_TAVINI_SHORTCUT[] = { boolean("enabled"), text("accelerator"), APP };
    constexpr Param SHOW_COMPANION[] = { APP };

    // The mode is the one place that decides where a body runs. Task: a worker, so the
    // body never waits (a body that waits on a peer, a child, a device, the user or a
    // daemon takes its responder and answers from a completion). Blocking: the
    // blocking pool, for short file and database work and the bodies that still wait
    // there.
    constexpr CommandSpec COMMANDS[] = {

        // 1: Application shell and start-up.
        { "get_current_app_icon", {}, Mode::Task, Owner::AppShell },
        { "get_initial_deep_link", GET_INITIAL_DEEP_LINK, Mode::Sync, Owner::AppShell },
        { "open_devtools", OPEN_DEVTOOLS, Mode::Sync, Owner::AppShell },
        { "raise_window_to_front", RAISE_WINDOW_TO_FRONT, Mode::Task, Owner::AppShell },
        { "set_airgap_cached", SET_AIRGAP_CACHED, Mode::Sync, Owner::AppShell },
        { "set_app_icon", SET_APP_ICON, Mode::Task, Owner::AppShell },
        { "set_window_theme", SET_WINDOW_THEME, Mode::Task, Owner::AppShell },
        { "set_window_theme_color", SET_WINDOW_THEME_COLOR, Mode::Task, Owner::AppShell },
        { "show_main_window", SHOW_MAIN_WINDOW, Mode::Task, Owner::AppShell },
        { "supports_alternate_icons", {}, Mode::Task, Owner::AppShell },
        { "window_bottom_obstruction", WINDOW_BOTTOM_OBSTRUCTION, Mode::Task, Owner::AppShell },

        // 3: Command bridge.
        { "greet", GREET, Mode::Sync, Owner::Bridge },

        // 9: Local agent hosting.
        { "agent_clear_local_data", AGENT_CLEAR_LOCAL_DATA, Mode::Task, Owner::AgentHost },
        { "agent_connect", AGENT_CONNECT, Mode::Task, Owner::AgentHost },
        { "agent_delete_session", AGENT_DELETE_SESSION, Mode::Blocking, Owner::AgentHost },
        { "agent_host_preflight", AGENT_HOST_PREFLIGHT, Mode::Task, Owner::AgentHost },
        { "agent_host_stop", AGENT_HOST_STOP, Mode::Task, Owner::AgentHost },
        { "agent_list_recent_sessions", AGENT_LIST_RECENT_SESSIONS, Mode::Blocking, Owner::AgentHost },
        { "agent_list_sessions", AGENT_LIST_SESSIONS, Mode::Blocking, Owner::AgentHost },
        { "agent_open_permission_settings", {}, Mode::Task, Owner::AgentHost },
        { "agent_preflight", AGENT_PREFLIGHT, Mode::Blocking, Owner::AgentHost },
        { "agent_read_project_instructions", AGENT_READ_PROJECT_INSTRUCTIONS, Mode::Blocking, Owner::AgentHost },
        { "agent_revoke_permanent_permissions", AGENT_REVOKE_PERMANENT_PERMISSIONS, Mode::Blocking, Owner::AgentHost },
        { "agent_security_status", AGENT_SECURITY_STATUS, Mode::Blocking, Owner::AgentHost },
        { "agent_send", AGENT_SEND, Mode::Task, Owner::AgentHost },
        { "agent_serve_start", AGENT_SERVE_START, Mode::Task, Owner::AgentHost },
        { "agent_serve_status", AGENT_SERVE_STATUS, Mode::Blocking, Owner::AgentHost },
        { "agent_serve_stop", AGENT_SERVE_STOP, Mode::Task, Owner::AgentHost },
        { "agent_set_auth", AGENT_SET_AUTH, Mode::Task, Owner::AgentHost },
        { "agent_write_project_instructions", AGENT_WRITE_PROJECT_INSTRUCTIONS, Mode::Blocking, Owner::AgentHost },
        { "suite_session_read", {}, Mode::Sync, Owner::AgentHost },
        { "suite_session_write", SUITE_SESSION_WRITE, Mode::Sync, Owner::AgentHost },

        // 10: Developer tools and CLI installer.
        { "agent_git_branches", AGENT_GIT_BRANCHES, Mode::Blocking, Owner::DeveloperTools },
        { "agent_git_commit", AGENT_GIT_COMMIT, Mode::Blocking, Owner::DeveloperTools },
        { "agent_git_file_diff", AGENT_GIT_FILE_DIFF, Mode::Blocking, Owner::DeveloperTools },
        { "agent_git_pr", AGENT_GIT_PR, Mode::Blocking, Owner::DeveloperTools },
        { "agent_git_push", AGENT_GIT_PUSH, Mode::Blocking, Owner::DeveloperTools },
        { "agent_git_status", AGENT_GIT_STATUS, Mode::Blocking, Owner::DeveloperTools },
        { "agent_git_switch_branch", AGENT_GIT_SWITCH_BRANCH, Mode::Blocking, Owner::DeveloperTools },
        { "build_repo_graph", BUILD_REPO_GRAPH, Mode::Blocking, Owner::DeveloperTools },
        { "build_repo_map", BUILD_REPO_MAP, Mode::Blocking, Owner::DeveloperTools },
        { "check_command_execution_permission", CHECK_COMMAND_EXECUTION_PERMISSION, Mode::Blocking,
            Owner::DeveloperTools },
        { "cli_install_status", CLI_INSTALL_STATUS, Mode::Task, Owner::DeveloperTools },
        { "execute_shell_command", EXECUTE_SHELL_COMMAND, Mode::Blocking, Owner::DeveloperTools },
        { "get_cli_settings", {}, Mode::Task, Owner::DeveloperTools },
        { "get_ssh_servers", {}, Mode::Blocking, Owner::DeveloperTools },
        { "install_cli", INSTALL_CLI, Mode::Task, Owner::DeveloperTools },
        { "install_tavo", INSTALL_TAVO, Mode::Task, Owner::DeveloperTools },
        { "open_privacy_settings", OPEN_PRIVACY_SETTINGS, Mode::Task, Owner::DeveloperTools },
        { "set_cli_settings", SET_CLI_SETTINGS, Mode::Task, Owner::DeveloperTools },
        { "set_ssh_servers", SET_SSH_SERVERS, Mode::Blocking, Owner::DeveloperTools },
        { "tavo_install_status", TAVO_INSTALL_STATUS, Mode::Task, Owner::DeveloperTools },
        { "test_ssh_server", TEST_SSH_SERVER, Mode::Blocking, Owner::DeveloperTools },
        { "uninstall_cli", {}, Mode::Task, Owner::DeveloperTools },
        { "uninstall_tavo", {}, Mode::Task, Owner::DeveloperTools },

        // 11: Meeting capture and recordings.
        { "call_detection_status", {}, Mode::Sync, Owner::Recordings },
        { "cancel_recording_upload", CANCEL_RECORDING_UPLOAD, Mode::Sync, Owner::Recordings },
        { "check_camera_permission", {}, Mode::Task, Owner::Recordings },
        { "check_microphone_permission", {}, Mode::Task, Owner::Recordings },
        { "list_native_share_sources", LIST_NATIVE_SHARE_SOURCES, Mode::Task, Owner::Recordings },
        { "native_screen_share_supported", {}, Mode::Sync, Owner::Recordings },
        { "probe_call_detection", {}, Mode::Sync, Owner::Recordings },
        { "read_system_audio_capture_pcm", READ_SYSTEM_AUDIO_CAPTURE_PCM, Mode::Task, Owner::Recordings },
        { "recording_vault_allow_playback", RECORDING_VAULT_ALLOW_PLAYBACK, Mode::Blocking, Owner::Recordings },
        { "recording_vault_append", RECORDING_VAULT_APPEND, Mode::Blocking, Owner::Recordings },
        { "recording_vault_clear_lock", RECORDING_VAULT_CLEAR_LOCK, Mode::Task, Owner::Recordings },
        { "recording_vault_create_file", RECORDING_VAULT_CREATE_FILE, Mode::Task, Owner::Recordings },
        { "recording_vault_default_dir", {}, Mode::Task, Owner::Recordings },
        { "recording_vault_delete", RECORDING_VAULT_DELETE, Mode::Task, Owner::Recordings },
        { "recording_vault_file_size", RECORDING_VAULT_FILE_SIZE, Mode::Task, Owner::Recordings },
        { "recording_vault_list_manifests", RECORDING_VAULT_LIST_MANIFESTS, Mode::Blocking, Owner::Recordings },
        { "recording_vault_lock_age_ms", RECORDING_VAULT_LOCK_AGE_MS, Mode::Task, Owner::Recordings },
        { "recording_vault_prepare", RECORDING_VAULT_PREPARE, Mode::Task, Owner::Recordings },
        { "recording_vault_touch_lock", RECORDING_VAULT_TOUCH_LOCK, Mode::Blocking, Owner::Recordings },
        { "recording_vault_write_manifest", RECORDING_VAULT_WRITE_MANIFEST, Mode::Blocking, Owner::Recordings },
        { "request_camera_permission", {}, Mode::Task, Owner::Recordings },
        { "request_microphone_permission", {}, Mode::Task, Owner::Recordings },
        { "start_call_detection", START_CALL_DETECTION, Mode::Sync, Owner::Recordings },
        { "start_native_screen_share", START_NATIVE_SCREEN_SHARE, Mode::Task, Owner::Recordings },
        { "start_system_audio_capture", START_SYSTEM_AUDIO_CAPTURE, Mode::Task, Owner::Recordings },
        { "stop_call_detection", {}, Mode::Sync, Owner::Recordings },
        { "stop_native_screen_share", {}, Mode::Sync, Owner::Recordings },
        { "stop_system_audio_capture", {}, Mode::Task, Owner::Recordings },
        { "system_audio_capture_path", {}, Mode::Sync, Owner::Recordings },
        { "system_audio_supported", {}, Mode::Sync, Owner::Recordings },
        { "upload_session_audio", UPLOAD_SESSION_AUDIO, Mode::Blocking, Owner::Recordings },

        // 12: Files and batch upload.
        { "append_to_temp_file", APPEND_TO_TEMP_FILE, Mode::Blocking, Owner::FilesAndUpload },
        { "batch_upload_files", BATCH_UPLOAD_FILES, Mode::Blocking, Owner::FilesAndUpload },
        { "cancel_upload", CANCEL_UPLOAD, Mode::Blocking, Owner::FilesAndUpload },
        { "cleanup_temp_file", CLEANUP_TEMP_FILE, Mode::Blocking, Owner::FilesAndUpload },
        { "collect_chat_drop_paths", COLLECT_CHAT_DROP_PATHS, Mode::Blocking, Owner::FilesAndUpload },
        { "create_empty_temp_file", CREATE_EMPTY_TEMP_FILE, Mode::Blocking, Owner::FilesAndUpload },
        { "create_temp_file", CREATE_TEMP_FILE, Mode::Blocking, Owner::FilesAndUpload },
        { "file_panel_available", FILE_PANEL_AVAILABLE, Mode::Task, Owner::FilesAndUpload },
        { "get_upload_sessions", {}, Mode::Task, Owner::FilesAndUpload },
        { "is_safe_to_leave", {}, Mode::Task, Owner::FilesAndUpload },
        { "open_embedded_file", OPEN_EMBEDDED_FILE, Mode::Blocking, Owner::FilesAndUpload },
        { "pause_upload", PAUSE_UPLOAD, Mode::Task, Owner::FilesAndUpload },
        { "picker_get_roots", PICKER_GET_ROOTS, Mode::Blocking, Owner::FilesAndUpload },
        { "picker_list_directory", PICKER_LIST_DIRECTORY, Mode::Blocking, Owner::FilesAndUpload },
        { "read_clipboard_file_paths", READ_CLIPBOARD_FILE_PATHS, Mode::Blocking, Owner::FilesAndUpload },
        { "resume_upload", RESUME_UPLOAD, Mode::Task, Owner::FilesAndUpload },

        // 13: Network proxy and trusted certificates.
        { "get_proxy_settings", GET_PROXY_SETTINGS, Mode::Blocking, Owner::NetworkTrust },
        { "get_trusted_ca_status", GET_TRUSTED_CA_STATUS, Mode::Blocking, Owner::NetworkTrust },
        { "import_trusted_ca", IMPORT_TRUSTED_CA, Mode::Blocking, Owner::NetworkTrust },
        { "remove_trusted_ca", REMOVE_TRUSTED_CA, Mode::Blocking, Owner::NetworkTrust },
        { "resolve_system_proxy", RESOLVE_SYSTEM_PROXY, Mode::Blocking, Owner::NetworkTrust },
        { "set_proxy_settings", SET_PROXY_SETTINGS, Mode::Blocking, Owner::NetworkTrust },

        // 14: Appliance discovery, Bluetooth provisioning and health probe.
        { "ble_change_wifi_network", BLE_CHANGE_WIFI_NETWORK, Mode::Task, Owner::Appliances },
        { "ble_configure_dhcp", BLE_CONFIGURE_DHCP, Mode::Task, Owner::Appliances },
        { "ble_configure_static_ip", BLE_CONFIGURE_STATIC_IP, Mode::Task, Owner::Appliances },
        { "ble_connect", BLE_CONNECT, Mode::Task, Owner::Appliances },
        { "ble_disconnect", {}, Mode::Task, Owner::Appliances },
        { "ble_get_hostname", {}, Mode::Task, Owner::Appliances },
        { "ble_get_ip_address", {}, Mode::Task, Owner::Appliances },
        { "ble_get_ip_configuration", {}, Mode::Task, Owner::Appliances },
        { "ble_get_network_info", {}, Mode::Task, Owner::Appliances },
        { "ble_initialize", {}, Mode::Task, Owner::Appliances },
        { "ble_list_wifi_networks", {}, Mode::Task, Owner::Appliances },
        { "ble_read_device_name", {}, Mode::Task, Owner::Appliances },
        { "ble_scan", BLE_SCAN, Mode::Task, Owner::Appliances },
        { "ble_send_wifi_credentials", BLE_SEND_WIFI_CREDENTIALS, Mode::Task, Owner::Appliances },
        { "ble_set_hostname", BLE_SET_HOSTNAME, Mode::Task, Owner::Appliances },
        { "ble_verify_connection", {}, Mode::Task, Owner::Appliances },
        { "ble_write_device_name", BLE_WRITE_DEVICE_NAME, Mode::Task, Owner::Appliances },
        { "lan_discover_boxes", LAN_DISCOVER_BOXES, Mode::Task, Owner::Appliances },
        { "probe_box_health", PROBE_BOX_HEALTH, Mode::Task, Owner::Appliances },

        // 15: Peer tunnel.
        { "tunnel_configure", TUNNEL_CONFIGURE, Mode::Task, Owner::Tunnel },
        { "tunnel_connect_to_peer", TUNNEL_CONNECT_TO_PEER, Mode::Task, Owner::Tunnel },
        { "tunnel_discover_peers", TUNNEL_DISCOVER_PEERS, Mode::Task, Owner::Tunnel },
        { "tunnel_generate_keypair", {}, Mode::Task, Owner::Tunnel },
        { "tunnel_get_status", TUNNEL_GET_STATUS, Mode::Task, Owner::Tunnel },
        { "tunnel_register_peer", TUNNEL_REGISTER_PEER, Mode::Task, Owner::Tunnel },
        { "tunnel_start", TUNNEL_START, Mode::Task, Owner::Tunnel },
        { "tunnel_stop", TUNNEL_STOP, Mode::Task, Owner::Tunnel },

        // 16: Signing, court e-filing proxy and PDF export.
        { "generate_pdf", GENERATE_PDF, Mode::Task, Owner::Signing },
        { "pct_proxy_request", PCT_PROXY_REQUEST, Mode::Task, Owner::Signing },
        { "signature_list_tokens", SIGNATURE_LIST_TOKENS, Mode::Blocking, Owner::Signing },
        { "signature_sign", SIGNATURE_SIGN, Mode::Blocking, Owner::Signing },

        // 17: Updates and release channels.
        { "check_for_updates", CHECK_FOR_UPDATES, Mode::Task, Owner::Updates },
        { "check_update_on_channel", CHECK_UPDATE_ON_CHANNEL, Mode::Task, Owner::Updates },
        { "get_version_history", GET_VERSION_HISTORY, Mode::Task, Owner::Updates },
        { "install_update", INSTALL_UPDATE, Mode::Task, Owner::Updates },
        { "install_update_keeping_app", INSTALL_UPDATE_KEEPING_APP, Mode::Task, Owner::Updates },
        { "restart_app", RESTART_APP, Mode::Task, Owner::Updates },
        { "rollback_to_version", ROLLBACK_TO_VERSION, Mode::Task, Owner::Updates },

        // 18: Desktop widgets, shortcuts, tray and notifications.
        { "can_paste_into_focused_field", {}, Mode::Sync, Owner::DesktopWidgets },
        { "capture_screenshot", CAPTURE_SCREENSHOT, Mode::Task, Owner::DesktopWidgets },
        { "clear_notifications", CLEAR_NOTIFICATIONS, Mode::Sync, Owner::DesktopWidgets },
        { "collapse_to_dot", COLLAPSE_TO_DOT, Mode::Sync, Owner::DesktopWidgets },
        { "collapse_widget_panel", COLLAPSE_WIDGET_PANEL, Mode::Sync, Owner::DesktopWidgets },
        { "expand_dot_panel", EXPAND_DOT_PANEL, Mode::Sync, Owner::DesktopWidgets },
        { "expand_widget_panel", EXPAND_WIDGET_PANEL, Mode::Sync, Owner::DesktopWidgets },
        { "frontend_navigation_ready", {}, Mode::Sync, Owner::DesktopWidgets },
        { "get_cursor_position", {}, Mode::Sync, Owner::DesktopWidgets },
        { "get_notch_height", {}, Mode::Sync, Owner::DesktopWidgets },
        { "get_widget_frame", {}, Mode::Sync, Owner::DesktopWidgets },
        { "hide_companion", HIDE_COMPANION, Mode::Sync, Owner::DesktopWidgets },
        { "is_panel_expanded", {}, Mode::Sync, Owner::DesktopWidgets },
        { "paste_into_focused_field", {}, Mode::Sync, Owner::DesktopWidgets },
        { "place_recorder_pill", PLACE_RECORDER_PILL, Mode::Sync, Owner::DesktopWidgets },
        { "request_accessibility_trust", {}, Mode::Sync, Owner::DesktopWidgets },
        { "send_notification", SEND_NOTIFICATION, Mode::Task, Owner::DesktopWidgets },
        { "set_dictation_shortcut", SET_DICTATION_SHORTCUT, Mode::Sync, Owner::DesktopWidgets },
        { "set_dot_hover", SET_DOT_HOVER, Mode::Sync, Owner::DesktopWidgets },
        { "set_dot_zones", SET_DOT_ZONES, Mode::Sync, Owner::DesktopWidgets },
        { "set_recorder_hit_areas", SET_RECORDER_HIT_AREAS, Mode::Sync, Owner::DesktopWidgets },
        { "set_tavini_avatar", SET_TAVINI_AVATAR, Mode::Sync, Owner::DesktopWidgets },
        { "set_tavini_display_mode", SET_TAVINI_DISPLAY_MODE, Mode::Sync, Owner::DesktopWidgets },
        { "set_tavini_shortcut", SET_TAVINI_SHORTCUT, Mode::Sync, Owner::DesktopWidgets },
        { "show_companion", SHOW_COMPANION, Mode::Sync, Owner::DesktopWidgets },
    };

} // namespace

// The span takes its length from the array, so a new row needs no count changed, and the array has
// static storage, so the span stays valid for the whole run. Rows are alphabetical within a group
// but not across groups: "greet" follows "window_bottom_obstruction". A binary search over the
// span would therefore miss names; a lookup has to scan it or build its own index.
std::span<shell::CommandSpec const> command_table() { return COMMANDS; }

} // namespace zephrin::bridge
