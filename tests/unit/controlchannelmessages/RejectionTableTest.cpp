/*
 * Feeds the envelope decoder a table of JSON documents, each expected to decode or to fail with a
 * given error kind, and for some rows with a given description and coding path. Wrapper functions
 * put a fragment at its depth inside an otherwise complete envelope, so a row shows just the part
 * under test. One set of rows applies the same ten shapes to five one-key enumerations; the other
 * is written by hand for single fields. The JSON test decodes both the parsed tree and the raw
 * text of a row, while the IPC test decodes the tree and leaves out rows marked jsonOnly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CatalogTestSupport.hpp"

using namespace tandrel;
using namespace tandrel::test;

namespace {

using Kind = DecodingError::Kind;

// Compared word for word with the decoder's description, so a change of wording there has to be
// made here too.
constexpr const char* kOneKey = "Invalid number of keys found, expected one.";

// One document and its expected outcome. An empty description or path means that it is not
// compared, not that the decoder must report an empty one. The member order matters, since the
// tables below fill rows by position.
struct Row {
    std::string name;
    std::string json;
    std::optional<Kind> failure;  // nothing: decodes
    std::string description = {};
    std::string path = {};
    // The row holds base64 text where the IPC coder wants a byte string.
    bool jsonOnly = false;
};

// The sender and sequence number are fixed to values that decode, which leaves the message as the
// one part that can make a row fail. The argument must be a complete JSON value, as it is pasted
// in unchanged.
std::string envelopeWith(const std::string& message) {
    return R"({"originatedBy": "host", "sequenceNumber": 1, "message": )" + message + "}";
}
// The wrappers nest: eventWith("X") goes through plainWith and envelopeWith, so X ends up at
// message.plain._0.event._0. Coding paths expected in the rows are spelled from the same nesting
// and must change together with it.
std::string plainWith(const std::string& m) { return envelopeWith(R"({"plain": {"_0": )" + m + "}}"); }
std::string eventWith(const std::string& e) { return plainWith(R"({"event": {"_0": )" + e + "}}"); }
std::string requestWith(const std::string& r) { return plainWith(R"({"request": {"_0": )" + r + "}}"); }
// A response has a named first field, so its payload sits under _1 and not under _0 as with events
// and requests. Paths below it therefore contain response._1.
std::string responseWith(const std::string& r) {
    return plainWith(R"({"response": {"forRequestIdentifier": 1, "_1": )" + r + "}}");
}

// Each one-key enumeration of the catalog: how to put an object where it is decoded, a case
// that needs no payload to be valid, and a second case.
struct Enumeration {
    std::string name;
    // Puts the object that replaces the enumeration into a full envelope.
    std::function<std::string(const std::string&)> wrap;
    // Coding path of the place where wrap puts its argument. Failures about the number of keys are
    // expected here, failures about a case's value one step deeper.
    std::string path;
    std::string caseName;
    std::string payload;
    // Used just for the row with two case keys, where decoding is to stop at the key count. That
    // is why the base64 text in the first entry's second payload does not keep that row from the
    // IPC coder.
    std::string otherCase;
    std::string otherPayload;
};

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. A new entry here gains the ten generated rows without further work.
const std::vector<Enumeration>& enumerations() {
    static const std::vector<Enumeration> all = {
        {"Envelope.Message", envelopeWith, "message", "plain", R"({"_0": {"event": {"_0": {"ping": {}}}}})",
         "streamEncrypted", R"({"_0": ""})"},
        {"Message", plainWith, "message.plain._0", "event", R"({"_0": {"ping": {}}})", "request",
         R"({"_0": {"peerInfo": {}}})"},
        {"Event", eventWith, "message.plain._0.event._0", "ping", "{}", "unpair", "{}"},
        {"Request", requestWith, "message.plain._0.request._0", "peerInfo", "{}", "cancelPairSetup", "{}"},
        {"Response", responseWith, "message.plain._0.response._1", "success", "{}", "remoteUnlock", "{}"},
    };
    return all;
}

std::string capitalized(std::string s) {
    // std::toupper is undefined for negative arguments other than EOF, which a plain char may
    // produce, hence the detour through unsigned char. Only the first letter changes: "peerInfo"
    // becomes "PeerInfo".
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

// Applies ten shapes to each of the five enumerations, which makes 50 rows. Eight shapes must fail
// and the last two must decode.
std::vector<Row> oneKeyRows() {
    std::vector<Row> rows;
    for (const auto& e : enumerations()) {
        // Gives a single member without its braces, such as "ping": {}, so that several can be
        // joined with commas into one object.
        auto kase = [&](const std::string& name, const std::string& payload) {
            return "\"" + name + "\": " + payload;
        };
        // The valid member for this enumeration, reused below in rows that add something to it or
        // take its name away.
        const std::string one = kase(e.caseName, e.payload);
        rows.push_back({e.name + " empty object", e.wrap("{}"), Kind::typeMismatch, kOneKey, e.path});
        // Each member would be acceptable alone in JSON, so the count of two is the reason for the
        // failure.
        rows.push_back({e.name + " two case keys", e.wrap("{" + one + ", " + kase(e.otherCase, e.otherPayload) + "}"),
                        Kind::typeMismatch, kOneKey, e.path});
        // An unknown key does not count as a case: this object has exactly one key, yet it must
        // fail with the same text as the empty one.
        rows.push_back({e.name + " only an unknown key", e.wrap(R"({"other": {}})"), Kind::typeMismatch, kOneKey,
                        e.path});
        // Case names are matched by exact letters, so "Ping" is just another unknown key and the
        // number of cases found is zero.
        rows.push_back({e.name + " case name in other letter case", e.wrap("{" + kase(capitalized(e.caseName), e.payload) + "}"),
                        Kind::typeMismatch, kOneKey, e.path});
        // The case key itself is recognised here, so the path goes one step further, for example
        // message.plain._0.event._0.ping. Null has its own kind, valueNotFound, unlike the wrong
        // types in the next two rows.
        rows.push_back({e.name + " case value null", e.wrap("{" + kase(e.caseName, "null") + "}"), Kind::valueNotFound,
                        "", e.path + "." + e.caseName});
        rows.push_back({e.name + " case value true", e.wrap("{" + kase(e.caseName, "true") + "}"), Kind::typeMismatch,
                        "", e.path + "." + e.caseName});
        // An empty array must not pass for an empty object, even for cases such as ping that carry
        // no fields.
        rows.push_back({e.name + " case value array", e.wrap("{" + kase(e.caseName, "[]") + "}"), Kind::typeMismatch,
                        "", e.path + "." + e.caseName});
        // Cutting after the first colon drops the case name and keeps its value: "ping": {}
        // becomes an array holding {}. The cut is right as long as no case name contains a colon.
        // The failure belongs to the container, so the path has no case name at its end.
        rows.push_back({e.name + " not an object", e.wrap("[" + one.substr(one.find(':') + 1) + "]"),
                        Kind::typeMismatch, "", e.path});
        // Unknown keys next to exactly one known case are ignored, whatever their value; the row
        // after this one does the same with null, which must not raise valueNotFound.
        rows.push_back({e.name + " extra unknown key", e.wrap("{" + one + R"(, "other": 2})"), std::nullopt});
        rows.push_back({e.name + " extra unknown null", e.wrap("{" + one + R"(, "other": null})"), std::nullopt});
    }
    return rows;
}

// Rows for single fields: missing, null, wrongly typed, out of range or just inside the limits.
// The local helpers paste the caller's text into an object they have left open, so the braces and
// commas a caller must supply differ from helper to helper.
std::vector<Row> fieldRows() {
    // The last closing brace is missing on purpose. Text passed to handshakeResponse has to end
    // the object itself: "}" alone gives the shortest valid form, and a row with peerDeviceInfo
    // starts with a comma and ends with its own brace.
    const std::string hs = R"({"wireProtocolVersion": 19, "minimumSupportedWireProtocolVersion": 8, "deviceOptions": {"allowsPairSetup": true, "allowsPinlessPairing": false})";
    auto handshakeResponse = [&](const std::string& more) { return responseWith(R"({"handshake": {"_0": )" + hs + more + "}}"); };
    // The three required fields are already there, so extra fields must begin with a comma and the
    // helper closes the object. Rows that drop or null a required field cannot use it and write
    // the response out in full.
    auto peer = [&](const std::string& fields) {
        return responseWith(R"({"peerInfo": {"_0": {"name": "n", "model": "m", "udid": "u")" + fields + "}}}");
    };
    // The fixed key "AAE=" is the base64 text of the bytes 0 and 1, so rows built with this helper
    // are marked jsonOnly. Further fields begin with a comma. The process id rows sit on both
    // sides of the signed 32-bit range: 2147483647 decodes and 2147483648 is dataCorrupted.
    auto listenerRequest = [](const std::string& fields) {
        return requestWith(R"({"createListener": {"key": "AAE=")" + fields + "}}");
    };
    // Nothing is filled in, so fields start without a comma and each row has to bring its own port
    // unless the lack of one is the point. Ports 0 and 65535 decode, while 65536 and -1 are
    // dataCorrupted.
    auto listenerResponse = [](const std::string& fields) {
        return responseWith(R"({"createListener": {)" + fields + "}}");
    };
    // The caller supplies the whole body, because several rows test the lack of one of its
    // required fields.
    auto pairing = [](const std::string& fields) {
        return eventWith(R"({"pairingData": {"_0": {)" + fields + "}}}");
    };
    // A complete body for rows about the optional fields, which append to it with a leading comma.
    // Its data is the base64 text of the bytes 1, 2 and 3.
    const std::string okPairing = R"("startNewSession": true, "kind": "setupManualPairing", "data": "AQID")";
    // Takes a complete object with its own braces, unlike the helpers above that close it for the
    // caller.
    auto handshakeRequest = [](const std::string& body) {
        return requestWith(R"({"handshake": {"_0": )" + body + "}}");
    };

    // A missing required key is keyNotFound, and null in its place is valueNotFound, whereas an
    // optional field accepts null. A wrong JSON type is typeMismatch. The right type with an
    // unusable value, such as silmark -1, transport "TCP" or base64 without its padding, is
    // dataCorrupted. For sequenceNumber, 1.5 and 18446744073709551616, one above the unsigned
    // 64-bit maximum, both count as typeMismatch, but -1 is dataCorrupted. jsonOnly is the sixth
    // member, so rows that set it have to spell out an empty description and path first.
    return {
        // The envelope.
        {"envelope not an object", "[]", Kind::typeMismatch},
        {"originatedBy missing", R"({"sequenceNumber": 1, "message": {"streamEncrypted": {"_0": ""}}})", Kind::keyNotFound, "", "", true},
        {"sequenceNumber missing", R"({"originatedBy": "host", "message": {"streamEncrypted": {"_0": ""}}})", Kind::keyNotFound, "", "", true},
        {"message missing", R"({"originatedBy": "host", "sequenceNumber": 1})", Kind::keyNotFound},
        {"originatedBy Host", R"({"originatedBy": "Host", "sequenceNumber": 1, "message": {"streamEncrypted": {"_0": ""}}})", Kind::dataCorrupted, "", "originatedBy", true},
        {"originatedBy peer", R"({"originatedBy": "peer", "sequenceNumber": 1, "message": {"streamEncrypted": {"_0": ""}}})", Kind::dataCorrupted, "", "originatedBy", true},
        {"originatedBy a number", R"({"originatedBy": 0, "sequenceNumber": 1, "message": {"streamEncrypted": {"_0": ""}}})", Kind::typeMismatch, "", "", true},
        {"originatedBy null", R"({"originatedBy": null, "sequenceNumber": 1, "message": {"streamEncrypted": {"_0": ""}}})", Kind::valueNotFound, "", "", true},
        {"sequenceNumber negative", R"({"originatedBy": "host", "sequenceNumber": -1, "message": {"streamEncrypted": {"_0": ""}}})", Kind::dataCorrupted, "", "sequenceNumber", true},
        {"sequenceNumber fractional", R"({"originatedBy": "host", "sequenceNumber": 1.5, "message": {"streamEncrypted": {"_0": ""}}})", Kind::typeMismatch, "", "sequenceNumber", true},
        {"sequenceNumber above 64 bits", R"({"originatedBy": "host", "sequenceNumber": 18446744073709551616, "message": {"streamEncrypted": {"_0": ""}}})", Kind::typeMismatch, "", "sequenceNumber", true},
        {"sequenceNumber text", R"({"originatedBy": "host", "sequenceNumber": "1", "message": {"streamEncrypted": {"_0": ""}}})", Kind::typeMismatch, "", "", true},
        {"unknown envelope key", R"({"originatedBy": "device", "sequenceNumber": 0, "message": {"streamEncrypted": {"_0": ""}}, "x": [1]})", std::nullopt, "", "", true},
        {"plain without _0", envelopeWith(R"({"plain": {}})"), Kind::keyNotFound, "", "message.plain"},
        {"plain _0 null", envelopeWith(R"({"plain": {"_0": null}})"), Kind::valueNotFound},
        {"sealed without _0", envelopeWith(R"({"streamEncrypted": {}})"), Kind::keyNotFound},
        {"sealed unpadded base64", envelopeWith(R"({"streamEncrypted": {"_0": "YQ"}})"), Kind::dataCorrupted, "", "message.streamEncrypted._0", true},
        {"sealed base64 with line break", envelopeWith(R"({"streamEncrypted": {"_0": "YWJj\nZGVm"}})"), Kind::dataCorrupted, "", "", true},
        {"sealed base64 outside the alphabet", envelopeWith(R"({"streamEncrypted": {"_0": "YW-j"}})"), Kind::dataCorrupted, "", "", true},
        {"sealed url-safe base64", envelopeWith(R"({"streamEncrypted": {"_0": "_-8="}})"), Kind::dataCorrupted, "", "", true},
        {"sealed a number", envelopeWith(R"({"streamEncrypted": {"_0": 5}})"), Kind::typeMismatch},
        {"sealed valid base64", envelopeWith(R"({"streamEncrypted": {"_0": "YWJjZA=="}})"), std::nullopt, "", "", true},

        // The response case's own fields.
        {"forRequestIdentifier missing", plainWith(R"({"response": {"_1": {"success": {}}}})"), Kind::keyNotFound},
        {"forRequestIdentifier negative", plainWith(R"({"response": {"forRequestIdentifier": -1, "_1": {"success": {}}}})"), Kind::dataCorrupted},
        {"forRequestIdentifier 0", plainWith(R"({"response": {"forRequestIdentifier": 0, "_1": {"success": {}}}})"), std::nullopt},
        {"response without _1", plainWith(R"({"response": {"forRequestIdentifier": 1, "_0": {"success": {}}}})"), Kind::keyNotFound},

        // Events.
        {"pairingData without _0", eventWith(R"({"pairingData": {}})"), Kind::keyNotFound},
        {"pairingData complete", pairing(okPairing), std::nullopt, "", "", true},
        {"pairingData without startNewSession", pairing(R"("kind": "setupManualPairing", "data": "")"), Kind::keyNotFound, "", "", true},
        {"pairingData without data", pairing(R"("startNewSession": false, "kind": "setupManualPairing")"), Kind::keyNotFound},
        {"pairingData kind in other letter case", pairing(R"("startNewSession": true, "kind": "SetupManualPairing", "data": "")"), Kind::dataCorrupted, "", "", true},
        {"pairingData unknown kind", pairing(R"("startNewSession": true, "kind": "pairSetup", "data": "")"), Kind::dataCorrupted, "", "", true},
        {"pairingData startNewSession as number", pairing(R"("startNewSession": 1, "kind": "setupManualPairing", "data": "")"), Kind::typeMismatch, "", "", true},
        {"pairingData bad base64", pairing(R"("startNewSession": true, "kind": "setupManualPairing", "data": "AQI")"), Kind::dataCorrupted, "", "", true},
        {"pairingData null optionals", pairing(okPairing + R"(, "sendingHost": null, "pairingOptions": null)"), std::nullopt, "", "", true},
        {"pairingData sendingHost a number", pairing(okPairing + R"(, "sendingHost": 5)"), Kind::typeMismatch, "", "", true},
        {"pairingData options bad base64", pairing(okPairing + R"(, "pairingOptions": "####")"), Kind::dataCorrupted, "", "", true},
        {"pairingRejectedWithError without wrappedError", eventWith(R"({"pairingRejectedWithError": {}})"), Kind::keyNotFound},

        // Requests.
        {"handshake without _0", requestWith(R"({"handshake": {}})"), Kind::keyNotFound},
        {"handshake without hostOptions", handshakeRequest(R"({"wireProtocolVersion": 19})"), Kind::keyNotFound},
        {"handshake hostOptions without attemptPairVerify", handshakeRequest(R"({"wireProtocolVersion": 19, "hostOptions": {}})"), Kind::keyNotFound},
        {"handshake attemptPairVerify as text", handshakeRequest(R"({"wireProtocolVersion": 19, "hostOptions": {"attemptPairVerify": "true"}})"), Kind::typeMismatch},
        {"handshake version as text", handshakeRequest(R"({"wireProtocolVersion": "19", "hostOptions": {"attemptPairVerify": true}})"), Kind::typeMismatch},
        {"handshake version fractional", handshakeRequest(R"({"wireProtocolVersion": 19.5, "hostOptions": {"attemptPairVerify": true}})"), Kind::typeMismatch},
        {"handshake version 0", handshakeRequest(R"({"wireProtocolVersion": 0, "hostOptions": {"attemptPairVerify": false}})"), std::nullopt},
        {"handshake version negative", handshakeRequest(R"({"wireProtocolVersion": -3, "hostOptions": {"attemptPairVerify": false}})"), std::nullopt},
        {"handshake without version", handshakeRequest(R"({"hostOptions": {"attemptPairVerify": false}})"), Kind::keyNotFound},
        {"createListener key only", listenerRequest(""), std::nullopt, "", "", true},
        {"createListener without key", requestWith(R"({"createListener": {"transportProtocolType": "tcp"}})"), Kind::keyNotFound},
        {"createListener key a number", requestWith(R"({"createListener": {"key": 5}})"), Kind::typeMismatch},
        {"createListener key bad base64", requestWith(R"({"createListener": {"key": "AAE"}})"), Kind::dataCorrupted, "", "", true},
        {"createListener null optionals", listenerRequest(R"(, "transportProtocolType": null, "peerConnectionsInfo": null)"), std::nullopt, "", "", true},
        {"createListener quic", listenerRequest(R"(, "transportProtocolType": "quic")"), std::nullopt, "", "", true},
        {"createListener transport TCP", listenerRequest(R"(, "transportProtocolType": "TCP")"), Kind::dataCorrupted, "", "message.plain._0.request._0.createListener.transportProtocolType", true},
        {"createListener transport Udp", listenerRequest(R"(, "transportProtocolType": "Udp")"), Kind::dataCorrupted, "", "", true},
        {"createListener transport with space", listenerRequest(R"(, "transportProtocolType": "tcp ")"), Kind::dataCorrupted, "", "", true},
        {"createListener transport a number", listenerRequest(R"(, "transportProtocolType": 1)"), Kind::typeMismatch, "", "", true},
        {"createListener peers not a list", listenerRequest(R"(, "peerConnectionsInfo": {})"), Kind::typeMismatch, "", "", true},
        {"createListener peer without name", listenerRequest(R"(, "peerConnectionsInfo": [{"owningPID": 1}])"), Kind::keyNotFound, "", "", true},
        {"createListener peer without pid", listenerRequest(R"(, "peerConnectionsInfo": [{"owningProcessName": "a"}])"), Kind::keyNotFound, "", "", true},
        {"createListener peer name null", listenerRequest(R"(, "peerConnectionsInfo": [{"owningPID": 1, "owningProcessName": null}])"), Kind::valueNotFound, "", "", true},
        {"createListener pid above 32 bits", listenerRequest(R"(, "peerConnectionsInfo": [{"owningPID": 2147483648, "owningProcessName": "a"}])"), Kind::dataCorrupted, "", "message.plain._0.request._0.createListener.peerConnectionsInfo[0].owningPID", true},
        {"createListener pid below 32 bits", listenerRequest(R"(, "peerConnectionsInfo": [{"owningPID": -2147483649, "owningProcessName": "a"}])"), Kind::dataCorrupted, "", "", true},
        {"createListener pid fractional", listenerRequest(R"(, "peerConnectionsInfo": [{"owningPID": 1.5, "owningProcessName": "a"}])"), Kind::typeMismatch, "", "", true},
        {"createListener pid limits", listenerRequest(R"(, "peerConnectionsInfo": [{"owningPID": -2147483648, "owningProcessName": ""}, {"owningPID": 2147483647, "owningProcessName": "b"}])"), std::nullopt, "", "", true},
        {"remoteUnlock without key", requestWith(R"({"remoteUnlock": {}})"), Kind::keyNotFound},
        {"remoteUnlock empty key", requestWith(R"({"remoteUnlock": {"key": ""}})"), std::nullopt, "", "", true},

        // Responses.
        {"handshake response without peer info", handshakeResponse("}"), std::nullopt},
        {"handshake response peer info null", handshakeResponse(R"(, "peerDeviceInfo": null})"), std::nullopt},
        {"handshake response without allowsPinlessPairing", responseWith(R"({"handshake": {"_0": {"wireProtocolVersion": 19, "minimumSupportedWireProtocolVersion": 8, "deviceOptions": {"allowsPairSetup": true}}}})"), Kind::keyNotFound},
        {"handshake response optional options null", responseWith(R"({"handshake": {"_0": {"wireProtocolVersion": 19, "minimumSupportedWireProtocolVersion": 8, "deviceOptions": {"allowsPairSetup": true, "allowsPinlessPairing": true, "allowsIncomingTunnelConnections": null}}}})"), std::nullopt},
        {"handshake response without minimum", responseWith(R"({"handshake": {"_0": {"wireProtocolVersion": 19, "deviceOptions": {"allowsPairSetup": true, "allowsPinlessPairing": true}}}})"), Kind::keyNotFound},
        {"handshake response without device options", responseWith(R"({"handshake": {"_0": {"wireProtocolVersion": 19, "minimumSupportedWireProtocolVersion": 8}}})"), Kind::keyNotFound},
        {"handshake response peer info without udid", handshakeResponse(R"(, "peerDeviceInfo": {"name": "n", "model": "m"}})"), Kind::keyNotFound},
        {"peer info without _0", responseWith(R"({"peerInfo": {}})"), Kind::keyNotFound},
        {"peer info not an object", responseWith(R"({"peerInfo": {"_0": "n"}})"), Kind::typeMismatch},
        {"peer info minimal", peer(""), std::nullopt},
        {"peer info null optionals", peer(R"(, "identifier": null, "silmark": null, "deviceKVSData": null, "deviceKVSIncludesSensitiveInfo": null)"), std::nullopt},
        {"peer info name null", responseWith(R"({"peerInfo": {"_0": {"name": null, "model": "m", "udid": "u"}}})"), Kind::valueNotFound},
        {"peer info without model", responseWith(R"({"peerInfo": {"_0": {"name": "n", "udid": "u"}}})"), Kind::keyNotFound},
        {"peer info largest silmark", peer(R"(, "silmark": 18446744073709551615)"), std::nullopt},
        {"peer info negative silmark", peer(R"(, "silmark": -1)"), Kind::dataCorrupted},
        {"peer info silmark as text", peer(R"(, "silmark": "1")"), Kind::typeMismatch},
        {"peer info bad kvs base64", peer(R"(, "deviceKVSData": "a===")"), Kind::dataCorrupted, "", "", true},
        {"peer info kvs flag as number", peer(R"(, "deviceKVSIncludesSensitiveInfo": 1)"), Kind::typeMismatch},
        {"listener port only", listenerResponse(R"("port": 65535)"), std::nullopt},
        {"listener port 0", listenerResponse(R"("port": 0)"), std::nullopt},
        {"listener port 65536", listenerResponse(R"("port": 65536)"), Kind::dataCorrupted, "", "message.plain._0.response._1.createListener.port"},
        {"listener port negative", listenerResponse(R"("port": -1)"), Kind::dataCorrupted},
        {"listener port fractional", listenerResponse(R"("port": 80.5)"), Kind::typeMismatch},
        {"listener port as text", listenerResponse(R"("port": "80")"), Kind::typeMismatch},
        {"listener port null", listenerResponse(R"("port": null)"), Kind::valueNotFound},
        {"listener without port", listenerResponse(R"("udpPort": 1)"), Kind::keyNotFound},
        {"listener udpPort 65536", listenerResponse(R"("port": 1, "udpPort": 65536)"), Kind::dataCorrupted},
        {"listener null optionals", listenerResponse(R"("port": 1, "udpPort": null, "udpPSK": null, "devicePublicKey": null)"), std::nullopt},
        {"listener bad psk", listenerResponse(R"("port": 1, "udpPSK": "AA=A")"), Kind::dataCorrupted, "", "", true},
        {"listener bad public key", listenerResponse(R"("port": 1, "devicePublicKey": "A")"), Kind::dataCorrupted, "", "", true},
        {"listener everything", listenerResponse(R"("port": 1, "udpPort": 2, "udpPSK": "", "devicePublicKey": "AAAA")"), std::nullopt, "", "", true},
        {"remote unlock key without hostKey", responseWith(R"({"createRemoteUnlockKey": {}})"), Kind::keyNotFound},
        {"remote unlock key empty", responseWith(R"({"createRemoteUnlockKey": {"hostKey": ""}})"), std::nullopt, "", "", true},
        {"error without _0", responseWith(R"({"error": {}})"), Kind::keyNotFound},
        {"errorExtended without _0", responseWith(R"({"errorExtended": {}})"), Kind::keyNotFound},
    };
}

// Generated rows come first, then the handwritten ones. The table is built anew on each call, and
// the callers' range loops keep the returned vector alive while they run.
std::vector<Row> allRows() {
    auto rows = oneKeyRows();
    auto more = fieldRows();
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

// Decodes one row as the given coder would and compares the outcome. It returns void because the
// fatal ASSERT macros need that; they leave this function but not the caller's loop, so later rows
// still run.
void check(const Row& row, CodingFormat format) {
    // Adds the row's name and text to any failure reported below, which would otherwise show just
    // a line shared by the whole table.
    SCOPED_TRACE(row.name + ": " + row.json);
    // With exceptions switched off, broken text gives a discarded value. A typing mistake in the
    // table is thus reported as such and cannot pass for a rejection by the decoder.
    Value tree = Value::parse(row.json, nullptr, false);
    ASSERT_FALSE(tree.is_discarded()) << "the row is no JSON";
    try {
        (void)fromValue<ControlChannelMessageEnvelope>(tree, format);
        // Reached only when decoding did not throw, which is right just for rows without an
        // expected failure.
        EXPECT_FALSE(row.failure.has_value()) << "decoded, expected a failure";
    } catch (const DecodingError& e) {
        // Has to be fatal, since the next line reads the kind out of the optional. Exceptions
        // other than DecodingError are not caught here and make the test fail.
        ASSERT_TRUE(row.failure.has_value()) << "failed: " << e.description() << " at " << e.codingPath();
        EXPECT_EQ(e.kind(), *row.failure) << e.description() << " at " << e.codingPath();
        // Most rows leave the text open, so that a reworded message breaks only the rows that name
        // it.
        if (!row.description.empty()) {
            EXPECT_EQ(e.description(), row.description);
        }
        // Rows without a path still check the kind; the path is printed with a mismatch to help
        // find the field.
        if (!row.path.empty()) {
            EXPECT_EQ(e.codingPath(), row.path);
        }
    }
}

// Runs the whole table, jsonOnly rows included, since base64 text is the form this coder expects
// for bytes.
TEST(EnvelopeRejection, JSONCoder) {
    for (const auto& row : allRows()) {
        // Through the real bytes, not only the tree.
        SCOPED_TRACE(row.name);
        // This call compares kind, description and path; the second decoding below adds only
        // whether the raw text is accepted at all.
        check(row, CodingFormat::json);
        bool decodedFromBytes = true;
        try {
            (void)fromJSON<ControlChannelMessageEnvelope>(bytesOf(row.json));
        } catch (const DecodingError&) {
            decodedFromBytes = false;
        }
        // Both routes must agree on accepting or refusing a row, for instance on the number above
        // 64 bits, which each parses from text by itself.
        EXPECT_EQ(decodedFromBytes, !row.failure.has_value());
    }
}

// The same errors must come out whichever coder is named. The tree still comes from JSON text and
// no CBOR bytes are made, so rows whose outcome depends on a base64 field are skipped: there the
// text would be a type mismatch of its own.
TEST(EnvelopeRejection, IPCCoderAgreesWhereNoByteStringIsInvolved) {
    for (const auto& row : allRows()) {
        if (row.jsonOnly) continue;
        check(row, CodingFormat::cbor);
    }
}

TEST(EnvelopeRejection, IPCCoderWantsByteStringsNotBase64Text) {
    // "YWJj" is well-formed base64 for "abc", so the JSON coder would take it. Encoding the parsed
    // tree directly keeps it a text string in the CBOR bytes, which is what this test needs.
    Value tree = Value::parse(envelopeWith(R"({"streamEncrypted": {"_0": "YWJj"}})"));
    try {
        (void)fromCBOR<ControlChannelMessageEnvelope>(encodeCBOR(tree));
        // Without this line a decoder that accepted the text would let the test pass, as no
        // exception would reach the handler.
        FAIL() << "decoded base64 text as bytes";
    } catch (const DecodingError& e) {
        // The kind matters: dataCorrupted would mean that the decoder had tried to read the text
        // as base64.
        EXPECT_EQ(e.kind(), Kind::typeMismatch);
    }
}

}  // namespace
