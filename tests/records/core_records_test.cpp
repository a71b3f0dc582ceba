/*
 * Pins the JSON form of the core records in both directions: the exact text each one is written
 * as, the shapes it is read from, and the exact error for input it refuses. Small template helpers
 * turn a read into a string, so tables of cases for different record types can share one loop.
 * Errors from text carry a line and column, while errors from an already parsed value do not. The
 * tests share no state, and the expected texts are compared byte for byte, so a changed member
 * order or wording fails here.
 */
#include "records/agent_hosting.h"
#include "records/desktop.h"
#include "records/proxy.h"
#include "records/record_kinds.h"
#include "records/recording.h"
#include "records/signing.h"
#include "records/tunnel.h"
#include "records/upload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

using namespace zephrin;
using namespace zephrin::records;

namespace {

// Reads a record from its text and writes it again.
using RoundTrip = std::function<std::string(std::string_view)>;

// A failed read returns its error with a prefix instead of stopping, so the mismatch printed by
// the test shows why the text was refused.
template<typename T> std::string round_trip(std::string_view text)
{
    auto value = json::read_text<T>(text);
    return value ? json::write_text(*value) : "error: " + value.error().message;
}

// Reads straight from text, so the error ends with a line and column. Success gives "(read)",
// which differs from every expected error and exposes input that was accepted by mistake.
template<typename T> std::string text_error(std::string_view text)
{
    auto value = json::read_text<T>(text);
    return value ? std::string("(read)") : value.error().message;
}

template<typename T> std::string value_error(std::string_view text)
{
    auto value = json::read_value<T>(Json::parse(text));
    return value ? std::string("(read)") : value.error().message;
}

// The record type exists only inside the stored function, which lets one table hold cases for many
// types. The name serves only to label a failure. The views point at string literals, which
// outlive the table.
struct RoundTripCase {
    std::string_view record;
    RoundTrip read_and_write;
    std::string_view text;
};

} // namespace

// Holds only for texts already in the written form: compact, keys in member order, and optional
// members without a value spelled out as null. Leaving out a null key would still read for many
// records, but the text written back would be longer.
TEST(CoreRecords, a_valid_object_round_trips_byte_for_byte)
{
    // Several values sit at the edge of their type: 18446744073709551615 is the largest 64-bit
    // unsigned number, 4294967295 the largest of 32 bits and 65535 the largest port. A narrower
    // member or a detour through a double would change or refuse them. The percentage must keep
    // its fraction as 50.0, and the timestamp must keep its digits and offset. Key style differs
    // between records, such as session_id and relativePath, so a new case must copy the style of
    // its own record.
    RoundTripCase const cases[] = {
        { "UploadSessionInfo", round_trip<UploadSessionInfo>, R"({"session_id":"u1","total_files":3})" },
        { "UploadSession", round_trip<UploadSession>,
            R"({"id":"u1","collection":"c","file_count":3,"current_batch":1,"uploaded_count":1,"failed_count":1,)"
            R"("failed_files":[{"name":"a","path":"/a","reason":"too big"}],"status":"Paused",)"
            R"("created_at":"2026-01-01T00:00:00.5+00:00","max_files_per_batch":50})" },
        { "UploadFileStatus", round_trip<UploadFileStatus>,
            R"({"session_id":"u","file_name":"a","client_id":null,"total_bytes":18446744073709551615,"status":"completed","message":null})" },
        { "BatchProgress", round_trip<BatchProgress>,
            R"({"uploaded":2,"total":4,"current_file":"b","batch_number":1,"percentage":50.0})" },
        { "ServerBatchUploadResponse", round_trip<ServerBatchUploadResponse>,
            R"({"status":"success","message":null,"accepted_files":1,"file_metadata":[{"client_id":"c1"},{"client_id":null}],)"
            R"("skipped_files":["x"],"rejected_files":[{"filename":"f","client_id":null,"reason":"file_too_large","message":null}]})" },
        { "FileEntry", round_trip<FileEntry>, R"({"name":"a","path":"/a","is_dir":true,"size":null,"hidden":false})" },
        { "DirListing", round_trip<DirListing>,
            R"({"path":"/","parent":null,"entries":[{"name":"a","path":"/a","is_dir":false,"size":12,"hidden":true}]})" },
        { "PickerRoot", round_trip<PickerRoot>, R"({"name":"Home","path":"/home/u","kind":"home"})" },
        { "DroppedFile", round_trip<DroppedFile>, R"({"path":"/a/b","relativePath":"a/b","size":0})" },
        { "InstructionsReadResult", round_trip<InstructionsReadResult>,
            R"({"path":"/p/AGENTS.md","exists":false,"content":""})" },
        { "InstructionsWriteResult", round_trip<InstructionsWriteResult>,
            R"({"path":"/p","saved":false,"conflict":true})" },
        { "AgentServeStatus", round_trip<AgentServeStatus>, R"({"available":true,"running":null})" },
        { "AgentServeStatus", round_trip<AgentServeStatus>,
            R"({"available":true,"running":{"port":65535,"token":"t","cwd":"/w","pid":4294967295}})" },
        { "PreflightResult", round_trip<PreflightResult>,
            R"({"supported":true,"available":true,"readable":false,"writable":false,"platform":"linux","cwd":"/w","reason":"read_denied","message":null})" },
        { "GitPrResult", round_trip<GitPrResult>, R"({"ok":false,"url":null,"message":"no remote"})" },
        { "ActionResult", round_trip<ActionResult>, R"({"ok":true,"message":"pushed"})" },
        { "InstallResult", round_trip<InstallResult>,
            R"({"ok":true,"command":"tavo","installedPath":"/b/tavo","configDir":"/c","onPath":false,"message":"m"})" },
        { "InstallStatus", round_trip<InstallStatus>,
            R"({"command":"tavo","available":true,"installed":false,"installedPath":null,"configExists":false})" },
        { "RepoMapResult", round_trip<RepoMapResult>, R"({"ok":true,"map":"a\nb","fileCount":2,"message":""})" },
        { "ProxySettingsStatus", round_trip<ProxySettingsStatus>,
            R"({"mode":"manual","url":"http://p:3128","noProxy":"","effectiveHttp":"http://p:3128","effectiveHttps":null,)"
            R"("effectiveNoProxy":"localhost","systemProxy":null,"systemBypass":null,"systemDetection":false,"inheritedEnvironment":true})" },
        { "ProxyResolution", round_trip<ProxyResolution>,
            R"({"mode":"direct","proxy":null,"source":"mode","detail":null})" },
        { "ProxyOverride", round_trip<ProxyOverride>, R"({"mode":"system","url":"","noProxy":""})" },
        { "LanAppliance", round_trip<LanAppliance>,
            R"({"name":"box","host":"box.local","port":8443,"addresses":["10.0.0.2"],"interfaces":[],"localAddresses":["10.0.0.1"]})" },
        { "WifiCredentials", round_trip<WifiCredentials>, R"({"username":"net","password":"p\"w"})" },
        { "ChangeWifiRequest", round_trip<ChangeWifiRequest>, R"({"action":"forget","ssid":null,"password":null})" },
        { "StaticIPConfig", round_trip<StaticIPConfig>,
            R"({"ip":"10.0.0.5","subnetMask":"255.255.255.0","gateway":"10.0.0.1","dns":"1.1.1.1","interface":null})" },
        { "TunnelConfig", round_trip<TunnelConfig>,
            R"({"local_proxy_port":1080,"private_key":"k","public_key":"p","peer_public_key":null,"peer_endpoint":"1.2.3.4:51820",)"
            R"("auth_server_url":"https://a","organization_id":"o","auth_token":"t"})" },
        { "PeerInfo", round_trip<PeerInfo>,
            R"({"peer_id":"p","public_key":"k","endpoint":null,"is_online":true,"label":"L"})" },
        { "TunnelStatus", round_trip<TunnelStatus>,
            R"({"is_running":false,"local_proxy_addr":null,"peer_endpoint":null,"connected_since":null,"bytes_sent":0,"bytes_received":0,"last_handshake":null})" },
        { "RecordingDirInfo", round_trip<RecordingDirInfo>, R"({"dir":"/r","writable":true,"fell_back":false})" },
        { "ManifestEntry", round_trip<ManifestEntry>, R"({"manifest_path":"/r/m.json","json":"{\"a\": 1}"})" },
        { "VaultDelete", round_trip<VaultDelete>,
            R"({"audio_path":"/a","manifest_path":null,"lock_path":null,"frame_paths":["/f"]})" },
        { "ShareTarget", round_trip<ShareTarget>,
            R"({"kind":"screen","id":4294967295,"fps":30,"maxWidth":null,"audio":false})" },
        { "AudioFrame", round_trip<AudioFrame>, R"({"pcmBase64":"AAE=","nextFrame":7})" },
        { "UploadResponse", round_trip<UploadResponse>, R"({"url":"https://x/r.ogg","size":null})" },
        { "TransferState", round_trip<TransferState>,
            R"({"url":null,"size":10,"offset":4,"sha256":"ab","chunkBytes":1048576})" },
        { "Pkcs11Token", round_trip<Pkcs11Token>,
            R"({"module":"/usr/lib/p11.so","slot":1,"label":"L","manufacturer":"M","model":"X","serial":"S",)"
            R"("certificates":[{"id":"0aff","label":"c","der":"MII="}]})" },
        { "PctProxyResponse", round_trip<PctProxyResponse>, R"({"status":500,"body":"<soap/>"})" },
        { "TiptapDocument", round_trip<TiptapDocument>,
            R"({"type":"doc","content":[{"type":"heading","content":[{"type":"text","content":null,"text":"T",)"
            R"("marks":[{"type":"bold","attrs":null},{"type":"link","attrs":{"href":"h"}}],"attrs":null}],"text":null,"marks":null,"attrs":{"level":2}}]})" },
        { "UpdateInfo", round_trip<UpdateInfo>,
            R"({"rid":1,"currentVersion":"4.3.51","version":"4.4.0","date":null,"body":null,"rawJson":{"a":[1,2.5,"x"],"b":null}})" },
        { "WebviewDownloadResult", round_trip<WebviewDownloadResult>, R"({"path":null,"success":false})" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.read_and_write(c.text), c.text) << c.record;
}

// JSON has no infinity or NaN, so both become null and the output stays valid. The number itself
// is lost: a reader sees only null.
TEST(CoreRecords, absent_and_non_finite_values_are_written_as_null)
{
    // A total of 0 goes with an infinite percentage here, the value a floating-point division by
    // zero would give.
    BatchProgress progress { 1, 0, "f", 1, std::numeric_limits<double>::infinity() };
    EXPECT_EQ(json::write_text(progress),
        R"({"uploaded":1,"total":0,"current_file":"f","batch_number":1,"percentage":null})");
    progress.percentage = std::nan("");
    EXPECT_EQ(json::write_text(progress),
        R"({"uploaded":1,"total":0,"current_file":"f","batch_number":1,"percentage":null})");
    // A whole double is still written with a fraction, as 100.0, so it stays distinct from an
    // integer in the text.
    progress.percentage = 100;
    progress.current_file = "Upload completed";
    EXPECT_EQ(json::write_text(progress),
        R"({"uploaded":1,"total":0,"current_file":"Upload completed","batch_number":1,"percentage":100.0})");

    // Only two members are set, so the expected text also pins the defaults: ok is false, the
    // optional members are null, the count is 0 and the list is empty.
    HealthProbeResult probe;
    probe.url = "https://box:8443/health";
    // The cast must come before the addition. In 64 bits the largest value plus 1 would wrap to 0,
    // while in 128 bits it gives 18446744073709551616, which must be written in full and not cut
    // to 64 bits.
    probe.duration_ms = static_cast<unsigned __int128>(std::numeric_limits<uint64_t>::max()) + 1;
    EXPECT_EQ(json::write_text(probe),
        R"({"ok":false,"url":"https://box:8443/health","status":null,"durationMs":18446744073709551616,"body":null,)"
        R"("errorCode":null,"errorMessage":null,"requestId":null,"caBundlePath":null,"caCertificatesLoaded":0,"caBundleErrors":[]})");
    probe.status = 200;
    // The body is a generic value and must be nested as an object, not written as a quoted string.
    probe.body = Json::parse(R"({"status":"ok"})");
    // The three keys are neighbours in member order, so one search checks their values and their
    // order. The rest of the text was compared above.
    EXPECT_NE(json::write_text(probe).find(R"("status":200,"durationMs":18446744073709551616,"body":{"status":"ok"})"),
        std::string::npos);
}

// These texts are what receivers of the events and states match on, so renaming an enumerator must
// not change them.
TEST(CoreRecords, enumerations_and_download_events_are_written_as_their_texts)
{
    // The two Started events differ only in the length. An unknown length keeps the data object
    // and writes null inside it, while Finished has no data key at all.
    std::vector<DownloadEvent> events { download_event::Started { 1024 }, download_event::Started {},
        download_event::Progress { 512 }, download_event::Finished {} };
    EXPECT_EQ(json::write_text(events),
        R"([{"event":"Started","data":{"contentLength":1024}},{"event":"Started","data":{"contentLength":null}},)"
        R"({"event":"Progress","data":{"chunkLength":512}},{"event":"Finished"}])");
    std::vector<UploadSessionStatus> statuses { UploadSessionStatus::Running, UploadSessionStatus::Paused,
        UploadSessionStatus::Completed, UploadSessionStatus::Failed };
    EXPECT_EQ(json::write_text(statuses), R"(["Running","Paused","Completed","Failed"])");
    // Unlike the upload statuses, which are written with a capital as Running or Paused, these are
    // lower case with underscores.
    std::vector<FolderAccessState> states { FolderAccessState::Ready, FolderAccessState::RuntimeUnavailable,
        FolderAccessState::CheckFailed, FolderAccessState::ReadDenied, FolderAccessState::WriteDenied,
        FolderAccessState::OutsideHome };
    EXPECT_EQ(json::write_text(states),
        R"(["ready","runtime_unavailable","check_failed","read_denied","write_denied","outside_home"])");
    // An empty list is written as an empty array, not as null.
    EXPECT_EQ(json::write_text(std::vector<PeerInfo> {}), "[]");
}

// Records may also come as arrays, with the elements in member order and no keys. An optional
// member still takes up its place and has to be given as null, since position is the only thing
// that tells members apart. Only a few records let trailing elements be left out.
TEST(CoreRecords, array_forms_read_where_allowed)
{
    EXPECT_EQ(MUST(json::read_text<WifiCredentials>(R"(["net","pw"])")), (WifiCredentials { "net", "pw" }));
    // The password is null, not missing: the array form wants all three elements, although the
    // object form needs only the action.
    EXPECT_EQ(MUST(json::read_text<ChangeWifiRequest>(R"(["join","n",null])")),
        (ChangeWifiRequest { "join", "n", std::nullopt }));
    EXPECT_EQ(MUST(json::read_text<StaticIPConfig>(R"(["10.0.0.5","255.0.0.0","10.0.0.1","1.1.1.1","eth1"])")),
        (StaticIPConfig { "10.0.0.5", "255.0.0.0", "10.0.0.1", "1.1.1.1", "eth1" }));
    // The two nulls are the peer key and the endpoint, in fourth and fifth place. Swapping members
    // of the same type in the record would still compile but would silently change what such an
    // array means.
    EXPECT_EQ(MUST(json::read_text<TunnelConfig>(R"([1080,"k","p",null,null,"u","o","t"])")),
        (TunnelConfig { 1080, "k", "p", std::nullopt, std::nullopt, "u", "o", "t" }));
    EXPECT_EQ(MUST(json::read_text<PeerInfo>(R"(["p","k",null,false,null])")),
        (PeerInfo { "p", "k", std::nullopt, false, std::nullopt }));
    // The frame paths come last and may be left out, so three elements are enough for this record
    // of four. Two are refused, as the argument cases below show.
    EXPECT_EQ(MUST(json::read_text<VaultDelete>("[null,null,null]")), VaultDelete {});
    EXPECT_EQ(MUST(json::read_text<VaultDelete>(R"([null,"/m",null,["/f1","/f2"]])")),
        (VaultDelete { std::nullopt, "/m", std::nullopt, std::vector<std::string> { "/f1", "/f2" } }));
    EXPECT_EQ(MUST(json::read_text<ShareTarget>(R"(["window",7,null,1280,true])")),
        (ShareTarget { "window", 7, std::nullopt, 1280, true }));
    EXPECT_EQ(MUST(json::read_text<UploadResponse>(R"(["u",5])")), (UploadResponse { "u", 5 }));
    EXPECT_EQ(
        MUST(json::read_text<TransferState>(R"([null,1,0,"h",2])")), (TransferState { std::nullopt, 1, 0, "h", 2 }));
    EXPECT_EQ(MUST(json::read_text<ProxyOverride>(R"(["manual","http://p",""])")),
        (ProxyOverride { "manual", "http://p", "" }));
    // Integers and fractions may be mixed, because each element is read as a double.
    EXPECT_EQ(MUST(json::read_text<DotBounds>("[1,2.5,3,4]")), (DotBounds { 1, 2.5, 3, 4 }));
    // Status and message must both be present in the array form, while the remaining four elements
    // fall back to a zero count and empty lists. With the status alone the array is refused.
    auto batch = MUST(json::read_text<ServerBatchUploadResponse>(R"(["error",null])"));
    EXPECT_EQ(batch, (ServerBatchUploadResponse { "error", std::nullopt, 0, {}, {}, {} }));
    // The array form nests. A node is type, content, text, marks and attributes, so "x" in third
    // place is the text and the list in fourth place holds the marks. A mark is a type followed by
    // its attributes.
    auto document
        = MUST(tiptap_document_from_value(Json::parse(R"(["doc",[["text",null,"x",[["bold",null]],null]]])")));
    // Stops the test when the size is wrong, since the lines below index the first node.
    ASSERT_EQ(document.content.size(), 1u);
    EXPECT_EQ(document.content[0].text, "x");
    EXPECT_EQ(document.content[0].marks->at(0).type, "bold");
}

TEST(CoreRecords, replies_and_files_read_from_their_text)
{
    // Trailing line ends, tabs and spaces after the value are accepted. Any other text there is an
    // error, as the trailing characters case below shows.
    EXPECT_EQ(MUST(read_upload_response("{\"url\":\"u\"}\r\n\t ")), (UploadResponse { "u", std::nullopt }));
    // Keys may come in any order, and an unknown key is skipped along with its nested value.
    EXPECT_EQ(MUST(read_upload_response(R"({"size":3,"url":"u","extra":[{}]})")), (UploadResponse { "u", 3 }));
    // In the object form a missing optional key reads the same as null. In the array form it has
    // to be spelled out.
    EXPECT_EQ(MUST(read_transfer_state(R"({"size":1,"offset":0,"sha256":"h","chunkBytes":2})")).url, std::nullopt);
    // Only the status is required in the object form. The result equals the one the short array
    // gives, apart from the status text.
    auto batch = MUST(read_batch_upload_response(R"({"status":"success"})"));
    EXPECT_EQ(batch, (ServerBatchUploadResponse { "success", std::nullopt, 0, {}, {}, {} }));
    // A peer may use either key spelling, peerId or peer_id, and the two may be mixed within one
    // list. Writing always uses the underscore form, so text with the other spelling does not come
    // back unchanged.
    auto peers = MUST(json::read_text<PeerListReply>(
        R"({"peers":[{"peerId":"a","publicKey":"k","isOnline":true},{"peer_id":"b","public_key":"k2","is_online":false,"endpoint":"e","label":"L"}]})"));
    EXPECT_EQ(json::write_text(peers.peers),
        R"([{"peer_id":"a","public_key":"k","endpoint":null,"is_online":true,"label":null},)"
        R"({"peer_id":"b","public_key":"k2","endpoint":"e","is_online":false,"label":"L"}])");
    EXPECT_EQ(
        MUST(json::read_text<ProxyOverride>("{\n  \"mode\": \"direct\",\n  \"url\": \"\",\n  \"noProxy\": \"\"\n}")),
        (ProxyOverride { "direct", "", "" }));
    // Pins the defaults as well as the layout: mode system with empty texts, indented by two
    // spaces and without a line end after the closing brace.
    EXPECT_EQ(
        json::write_pretty(ProxyOverride {}), "{\n  \"mode\": \"system\",\n  \"url\": \"\",\n  \"noProxy\": \"\"\n}");
}

// Each error ends with the position the reader had reached when it gave up, counted from 1. That
// is often just after the cause and not at its start, so a change in when a check runs shows up as
// a different column even if the wording stays the same.
TEST(CoreRecords, reader_texts_from_reply_bodies)
{
    struct Case {
        std::function<std::string(std::string_view)> read;
        std::string_view text;
        std::string_view error;
    };
    // How the columns come about: a missing field is known only at the closing brace, so
    // {"size":3} reports column 10. A duplicate is reported once its key has been read, at the
    // colon that follows, which is column 17 for the second url. A wrong scalar is reported at its
    // last character: -1 takes columns 19 and 20, so the error says 20. Empty input has nothing to
    // count and gives column 0.
    Case const cases[] = {
        { text_error<UploadResponse>, R"({"size":3})", "missing field `url` at line 1 column 10" },
        { text_error<UploadResponse>, R"({"url":"u"} {"url":"v"})", "trailing characters at line 1 column 13" },
        { text_error<UploadResponse>, R"({"url":"u","url":"v"})", "duplicate field `url` at line 1 column 17" },
        { text_error<UploadResponse>, R"({"url":"u","size":-1})",
            "invalid value: integer `-1`, expected u64 at line 1 column 20" },
        { text_error<UploadResponse>, R"({"url":"u","size":1.5})",
            "invalid type: floating point `1.5`, expected u64 at line 1 column 21" },
        { text_error<UploadResponse>, R"(["u"])",
            "invalid length 1, expected struct UploadResponse with 2 elements at line 1 column 5" },
        { text_error<UploadResponse>, R"("u")",
            "invalid type: string \"u\", expected struct UploadResponse at line 1 column 3" },
        { text_error<TransferState>, R"({"size":1,"offset":0,"sha256":"h"})",
            "missing field `chunkBytes` at line 1 column 34" },
        { text_error<TransferState>, R"(7)",
            "invalid type: integer `7`, expected struct TransferState at line 1 column 1" },
        { text_error<ServerBatchUploadResponse>, R"({"message":"m"})", "missing field `status` at line 1 column 15" },
        { text_error<ServerBatchUploadResponse>, R"({"status":"s","rejected_files":[{"reason":"r"}]})",
            "missing field `filename` at line 1 column 46" },
        { text_error<ServerBatchUploadResponse>, R"({"status":"s","skipped_files":null})",
            "invalid type: null, expected a sequence at line 1 column 34" },
        { text_error<ServerBatchUploadResponse>, R"({"status":"s","skipped_files":[1]})",
            "invalid type: integer `1`, expected a string at line 1 column 32" },
        { text_error<ServerBatchUploadResponse>, R"({"status":"s","accepted_files":null})",
            "invalid type: null, expected u64 at line 1 column 35" },
        { text_error<ServerBatchUploadResponse>, R"({"status":"s","status":"t"})",
            "duplicate field `status` at line 1 column 23" },
        { text_error<ServerBatchUploadResponse>, R"(["s"])",
            "invalid length 1, expected struct ServerBatchUploadResponse with 6 elements at line 1 column 5" },
        { text_error<ServerBatchUploadResponse>, R"({"status":"s","file_metadata":[["a","b"]]})",
            "invalid length 2, expected fewer elements in array at line 1 column 40" },
        { text_error<ServerBatchUploadResponse>, R"({"status":"s","rejected_files":[["f",null,null]]})",
            "invalid length 3, expected struct ServerRejectedFile with 4 elements at line 1 column 47" },
        { text_error<ServerBatchUploadResponse>, R"({"status":"s","file_metadata":[1]})",
            "invalid type: integer `1`, expected struct ServerUploadedFile at line 1 column 32" },
        { text_error<ServerBatchUploadResponse>, R"(true)",
            "invalid type: boolean `true`, expected struct ServerBatchUploadResponse at line 1 column 4" },
        { text_error<ServerBatchUploadResponse>, "", "EOF while parsing a value at line 1 column 0" },
        { text_error<ProxyOverride>, R"({"mode":"system","url":""})", "missing field `noProxy` at line 1 column 26" },
        { text_error<ProxyOverride>, R"({"url":""})", "missing field `mode` at line 1 column 10" },
        { text_error<ProxyOverride>, R"(1)",
            "invalid type: integer `1`, expected struct ProxyOverride at line 1 column 1" },
        { text_error<PeerListReply>, R"({"peers":[{"peerId":"a","isOnline":true}]})",
            "missing field `public_key` at line 1 column 40" },
        { text_error<PeerListReply>, R"({"peers":[{"peer_id":"a","peerId":"b","public_key":"k","is_online":true}]})",
            "duplicate field `peer_id` at line 1 column 34" },
        { text_error<PeerListReply>, R"({"peers":["a"]})",
            "invalid type: string \"a\", expected struct PeerInfo at line 1 column 13" },
        { text_error<PeerListReply>, R"({"peers":[["a","k",null,true]]})",
            "invalid length 4, expected struct PeerInfo with 5 elements at line 1 column 29" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

// The same wording as for text, but without a position, because these values were parsed before
// the reader saw them. Checks are looked up by record name, the way a caller would that knows the
// type only as a string.
TEST(CoreRecords, argument_records_refuse_wrong_shapes_with_the_reader_texts)
{
    struct Case {
        std::string_view record;
        std::string_view value;
        std::string_view error;
    };
    // An array that is too short names the record and its full length; one that is too long only
    // says that fewer elements were expected. Fields are checked as they are met and missing ones
    // only afterwards, in member order: a port of -1 is reported although the other fields are
    // missing too, and bounds without x and h name x. Integer members refuse 2.0 although it is
    // whole, and limits are exact: 4294967296 is one more than 32 bits hold. DotZone has no array
    // form at all.
    Case const cases[] = {
        { "WifiCredentials", R"({"username":"n","password":5})", "invalid type: integer `5`, expected a string" },
        { "WifiCredentials", R"({"username":"n"})", "missing field `password`" },
        { "WifiCredentials", R"(["n"])", "invalid length 1, expected struct WifiCredentials with 2 elements" },
        { "WifiCredentials", R"(["n","p","x"])", "invalid length 3, expected fewer elements in array" },
        { "WifiCredentials", R"("n")", "invalid type: string \"n\", expected struct WifiCredentials" },
        { "ChangeWifiRequest", R"({"action":"a"})", "(read)" },
        { "ChangeWifiRequest", R"(["a"])", "invalid length 1, expected struct ChangeWifiRequest with 3 elements" },
        { "ChangeWifiRequest", R"(["a",1,null])", "invalid type: integer `1`, expected a string" },
        { "StaticIPConfig", R"({"ip":"i","subnetMask":"s","gateway":"g"})", "missing field `dns`" },
        { "StaticIPConfig", R"(["i","s","g","d"])",
            "invalid length 4, expected struct StaticIPConfig with 5 elements" },
        { "StaticIPConfig", R"(["i","s","g","d",null,null])", "invalid length 6, expected fewer elements in array" },
        { "StaticIPConfig", "null", "invalid type: null, expected struct StaticIPConfig" },
        { "TunnelConfig",
            R"({"local_proxy_port":70000,"private_key":"k","public_key":"p","auth_server_url":"u","organization_id":"o","auth_token":"t"})",
            "invalid value: integer `70000`, expected u16" },
        { "TunnelConfig", R"({"local_proxy_port":-1})", "invalid value: integer `-1`, expected u16" },
        { "TunnelConfig", R"({"local_proxy_port":1.5})", "invalid type: floating point `1.5`, expected u16" },
        { "TunnelConfig", R"({"local_proxy_port":"80"})", "invalid type: string \"80\", expected u16" },
        { "TunnelConfig",
            R"({"local_proxy_port":80,"private_key":"k","public_key":"p","auth_server_url":"u","organization_id":"o"})",
            "missing field `auth_token`" },
        { "TunnelConfig", R"({"localProxyPort":80})", "missing field `local_proxy_port`" },
        { "TunnelConfig", R"([80,"k","p",null,null,"u","o"])",
            "invalid length 7, expected struct TunnelConfig with 8 elements" },
        { "TunnelConfig", "7", "invalid type: integer `7`, expected struct TunnelConfig" },
        { "VaultDelete", "[null,null]", "invalid length 2, expected struct VaultDelete with 4 elements" },
        { "VaultDelete", "[null,null,null,null,null]", "invalid length 5, expected fewer elements in array" },
        { "VaultDelete", R"({"frame_paths":"x"})", "invalid type: string \"x\", expected a sequence" },
        { "VaultDelete", "true", "invalid type: boolean `true`, expected struct VaultDelete" },
        { "ShareTarget", R"({"kind":"screen","id":1})", "(read)" },
        { "ShareTarget", R"({"kind":"screen","id":4294967296})", "invalid value: integer `4294967296`, expected u32" },
        { "ShareTarget", R"({"kind":"screen","id":1,"fps":-5})", "invalid value: integer `-5`, expected u32" },
        { "ShareTarget", R"({"kind":"screen","id":2.0})", "invalid type: floating point `2.0`, expected u32" },
        { "ShareTarget", R"({"kind":"screen","id":1,"audio":1})", "invalid type: integer `1`, expected a boolean" },
        { "ShareTarget", R"(["screen",1,null,null])", "invalid length 4, expected struct ShareTarget with 5 elements" },
        { "ShareTarget", R"(["screen",1,null,null,null,null])", "invalid length 6, expected fewer elements in array" },
        { "DotBounds", R"({"x":1,"y":2,"w":3})", "missing field `h`" },
        { "DotBounds", R"({"y":2,"w":3})", "missing field `x`" },
        { "DotBounds", R"(["1","2","3","4"])", "invalid type: string \"1\", expected f64" },
        { "DotBounds", R"([1,2,3])", "invalid length 3, expected struct DotBounds with 4 elements" },
        { "DotBounds", R"([1,2,3,4,5])", "invalid length 5, expected fewer elements in array" },
        { "DotBounds", R"("r")", "invalid type: string \"r\", expected struct DotBounds" },
        { "DotZone", R"({"id":"ask","x":1,"y":2,"w":3,"h":4})", "(read)" },
        { "DotZone", R"({"x":1,"y":2,"w":3,"h":4})", "missing field `id`" },
        { "DotZone", R"({"id":"ask","x":1,"y":2,"w":3})", "missing field `h`" },
        { "DotZone", R"({"id":"ask","x":1,"y":2,"w":3,"h":4,"hoverOnly":"yes"})",
            "invalid type: string \"yes\", expected a boolean" },
        { "DotZone", R"(["ask",1,2,3,4,false])", "invalid type: sequence, expected struct DotZone" },
        { "Channel", R"("stable")", "(read)" },
        { "Channel", R"("nightly")", "(read)" },
        { "Channel", R"("beta")", "unknown variant `beta`, expected `stable` or `nightly`" },
        { "Channel", R"("Stable")", "unknown variant `Stable`, expected `stable` or `nightly`" },
        { "Channel", "1", "invalid type: integer `1`, expected variant identifier" },
    };
    for (auto const& c : cases) {
        auto check = record_check(c.record);
        // An unknown name gives a null check, and calling it on the next line would fail, so the
        // test has to stop here.
        ASSERT_NE(check, nullptr) << c.record;
        auto result = check(Json::parse(c.value));
        EXPECT_EQ(result ? std::string("(read)") : result.error().message, c.error) << c.record << " " << c.value;
    }
    // Names match exactly, including case, and an unknown one gives null. Callers must test for
    // that before they call the result.
    EXPECT_EQ(record_check("Nope"), nullptr);
    EXPECT_EQ(record_check("dotzone"), nullptr);
}

// Whole numbers and fractions must lead to equal records, because a sender may write 1.0 simply as
// 1. The integer members of other records are stricter and refuse a fraction.
TEST(CoreRecords, dot_records_read_any_number_as_a_double)
{
    // The extra key z is skipped, as unknown keys are in the other records.
    auto integers = MUST(json::read_value<DotBounds>(Json::parse(R"({"x":1,"y":2,"w":3,"h":4,"z":"ignored"})")));
    auto fractions = MUST(json::read_value<DotBounds>(Json::parse(R"({"x":1.0,"y":2.0,"w":3.0,"h":4.0})")));
    EXPECT_EQ(integers, fractions);
    // Coordinates may be negative; no range is checked while reading.
    auto zone
        = MUST(json::read_value<DotZone>(Json::parse(R"({"id":"ask","x":-1,"y":2.5,"w":3,"h":4,"hoverOnly":true})")));
    EXPECT_EQ(zone, (DotZone { "ask", -1, 2.5, 3, 4, true }));
    // This has to be read from text. A parsed object holds each key once, so the repeated x would
    // be gone before the reader could refuse it. It is refused even though both values are equal.
    EXPECT_EQ(text_error<DotBounds>(R"({"x":1,"x":1,"y":2,"w":3,"h":4})"), "duplicate field `x` at line 1 column 11");
    // Object and array forms may be mixed within one list, as each element chooses its form by
    // itself.
    auto surfaces
        = MUST(json::read_value<std::vector<DotBounds>>(Json::parse("[[0,0,1,1],{\"x\":1,\"y\":1,\"w\":2,\"h\":2}]")));
    EXPECT_EQ(surfaces.size(), 2u);
}

// The tree is read recursively, with nodes inside nodes and marks inside nodes. An error at any
// depth fails the whole document, so a caller never receives a partial tree, and the text does not
// say which node was at fault.
TEST(CoreRecords, tiptap_documents_read_as_a_tree_and_fail_as_a_whole)
{
    auto document = MUST(tiptap_document_from_value(Json::parse(R"({"type":"doc","content":[
        {"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"T","marks":[{"type":"bold"}]}]},
        {"type":"paragraph"},{"type":"paragraph","attrs":null}]})")));
    ASSERT_EQ(document.content.size(), 3u);
    // Attributes stay a generic value and are compared as one, so their keys are not limited to
    // known names.
    EXPECT_EQ(document.content[0].attrs, Json::parse(R"({"level":2})"));
    EXPECT_EQ(document.content[0].content->at(0).marks->at(0), (TiptapMark { "bold", std::nullopt }));
    // The members are type, content, text, marks and attributes. A paragraph without content has
    // no list at all, which is not the same as an empty list.
    EXPECT_EQ(
        document.content[1], (TiptapNode { "paragraph", std::nullopt, std::nullopt, std::nullopt, std::nullopt }));
    // The third node gives its attributes as null, which must read the same as leaving them out.
    EXPECT_EQ(document.content[1], document.content[2]);
    // Attributes accept any JSON value, here a bare string, and not just an object.
    EXPECT_EQ(MUST(tiptap_node_from_value(Json::parse(R"({"type":"t","attrs":"plain"})"))).attrs, Json("plain"));

    struct Case {
        std::string_view value;
        std::string_view error;
    };
    // The document needs its content, although an empty list will do, while for a node it is
    // optional. The error names the innermost record that failed: one bad mark inside a node is
    // reported as a TiptapMark problem with 2 elements expected, not as a problem of the document.
    Case const cases[] = {
        { R"({"type":"doc"})", "missing field `content`" },
        { R"({"type":"doc","content":[]})", "(read)" },
        { R"({"type":"doc","content":[{"type":"p","content":"x"}]})",
            "invalid type: string \"x\", expected a sequence" },
        { R"({"type":"doc","content":[["p",null,null,null]]})",
            "invalid length 4, expected struct TiptapNode with 5 elements" },
        { R"({"type":"doc","content":[{"type":"p","marks":[["bold"]]}]})",
            "invalid length 1, expected struct TiptapMark with 2 elements" },
        { R"({"type":"doc","content":[{"type":"p","marks":[5]}]})",
            "invalid type: integer `5`, expected struct TiptapMark" },
        { R"({"type":"doc","content":[{"type":"p"},7]})", "invalid type: integer `7`, expected struct TiptapNode" },
        { R"({"type":"doc","content":[{"content":[]}]})", "missing field `type`" },
        { R"(["doc"])", "invalid length 1, expected struct TiptapDocument with 2 elements" },
        { R"(["doc",[],1])", "invalid length 3, expected fewer elements in array" },
        { R"("doc")", "invalid type: string \"doc\", expected struct TiptapDocument" },
    };
    // The values are already parsed, so these errors carry no line or column.
    for (auto const& c : cases) {
        auto result = tiptap_document_from_value(Json::parse(c.value));
        EXPECT_EQ(result ? std::string("(read)") : result.error().message, c.error) << c.value;
    }
}

// Both forms hold the same members and differ only in key order. Code that compares or hashes the
// dumped text must therefore stay with one of them.
TEST(CoreRecords, a_record_converts_to_a_generic_value_in_member_order_or_sorted)
{
    GitPrResult result { false, std::nullopt, "no remote" };
    // Member order matches what writing the record as text gives. The other form sorts by key, so
    // message comes before ok and url.
    EXPECT_EQ(json::to_ordered_value(result).dump(), R"({"ok":false,"url":null,"message":"no remote"})");
    EXPECT_EQ(json::to_value(result).dump(), R"({"message":"no remote","ok":false,"url":null})");
}
