/*
 * Turns an error into a property list of domain, code and user info, and back. Writing takes two
 * passes: securelyArchivableCopy replaces values that cannot be archived, then userInfoPlist and
 * plistValue call each other to turn nested errors into dictionaries within the depth limits.
 * archiveError writes all three parts as one binary property list, while Coding<Error> keeps
 * domain and code as keys of the record and stores the user info as bytes. Reading rebuilds errors
 * found under the underlying-error key; errors under other keys stay dictionaries.
 */
#include "platform/coding/ErrorCoding.hpp"

#include "platform/plist/PropertyList.hpp"

namespace tandrel {

namespace {

constexpr const char* kDomainKey = "domain";
constexpr const char* kCodeKey = "code";
constexpr const char* kUserInfoKey = "userInfo";

// Calls securelyArchivableCopy for a nested error, which calls back here for its user info, so
// errors inside arrays and dictionaries are converted too. A null error reference becomes its
// description.
PlistValue archivableValue(const PlistValue& v) {
    if (const auto* d = v.get<PlistValue::Dictionary>()) {
        PlistValue::Dictionary out;
        for (const auto& [k, e] : *d) out[k] = archivableValue(e);
        return PlistValue(std::move(out));
    }
    if (const auto* a = v.get<PlistValue::Array>()) {
        PlistValue::Array out;
        out.reserve(a->size());
        for (const auto& e : *a) out.push_back(archivableValue(e));
        return PlistValue(std::move(out));
    }
    if (const auto* e = v.get<PlistValue::ErrorRef>()) {
        if (!*e) return PlistValue(v.description());
        return PlistValue(securelyArchivableCopy(**e));
    }
    if (v.is<OpaqueValue>()) return PlistValue(v.description());
    return v;
}

// The plain property list of archivable values: errors become {domain, code, userInfo}.
// Containers too deep for the format become their description, so archiving cannot fail.
PlistValue::Dictionary userInfoPlist(const Error& error, std::size_t depth, std::size_t errorDepth);

// depth is the number of containers around the value, less one: archiveError passes 1 for entries
// inside two dictionaries, and Coding<Error> passes 0 for entries inside one. The two levels held
// back in kRoom cover that difference.
PlistValue plistValue(const PlistValue& v, std::size_t depth, std::size_t errorDepth) {
    constexpr std::size_t kRoom = kMaxPropertyListDepth - 2;
    if (const auto* d = v.get<PlistValue::Dictionary>()) {
        if (depth >= kRoom) return PlistValue(v.description());
        PlistValue::Dictionary out;
        for (const auto& [k, e] : *d) out[k] = plistValue(e, depth + 1, errorDepth);
        return PlistValue(std::move(out));
    }
    if (const auto* a = v.get<PlistValue::Array>()) {
        if (depth >= kRoom) return PlistValue(v.description());
        PlistValue::Array out;
        for (const auto& e : *a) out.push_back(plistValue(e, depth + 1, errorDepth));
        return PlistValue(std::move(out));
    }
    if (const auto* e = v.get<PlistValue::ErrorRef>()) {
        // An error adds two levels, its own dictionary and the user info inside it, so there must
        // be room for both before it is expanded.
        if (!*e || depth + 2 >= kRoom) return PlistValue(v.description());
        PlistValue::Dictionary out;
        out[kDomainKey] = (*e)->domain();
        out[kCodeKey] = (*e)->code();
        out[kUserInfoKey] = userInfoPlist(**e, depth + 2, errorDepth + 1);
        return PlistValue(std::move(out));
    }
    if (v.is<OpaqueValue>()) return PlistValue(v.description());
    return v;
}

PlistValue::Dictionary userInfoPlist(const Error& error, std::size_t depth, std::size_t errorDepth) {
    PlistValue::Dictionary out;
    for (const auto& [k, v] : error.userInfo()) {
        // errorDepth counts the errors entered on the way down, under whatever key. With the limit
        // at 8, the error at depth 7 still keeps its underlying error, but that one, at depth 8,
        // loses its own.
        if (k == kUnderlyingErrorKey && errorDepth >= kMaxUnderlyingErrorDepth) continue;
        out[k] = plistValue(v, depth, errorDepth);
    }
    return out;
}

std::optional<Error> errorFromPlist(const PlistValue& v, std::size_t errorDepth);

Error::UserInfo userInfoFromPlist(const PlistValue::Dictionary& info, std::size_t errorDepth) {
    Error::UserInfo out;
    for (const auto& [k, v] : info) {
        if (k == kUnderlyingErrorKey && v.is<PlistValue::Dictionary>()) {
            // Dropping the entry before it is parsed bounds the recursion between this function
            // and errorFromPlist, however deeply the input nests.
            if (errorDepth >= kMaxUnderlyingErrorDepth) continue;
            if (auto underlying = errorFromPlist(v, errorDepth + 1)) {
                out[k] = PlistValue(*underlying);
                continue;
            }
        }
        // An underlying entry that does not have the shape of an error also lands here and is kept
        // as a plain dictionary.
        out[k] = v;
    }
    return out;
}

std::optional<Error> errorFromPlist(const PlistValue& v, std::size_t errorDepth) {
    const auto* d = v.get<PlistValue::Dictionary>();
    if (!d) return std::nullopt;
    auto domain = d->find(kDomainKey), code = d->find(kCodeKey), info = d->find(kUserInfoKey);
    if (domain == d->end() || code == d->end() || !domain->second.is<std::string>() || !code->second.int64())
        return std::nullopt;
    Error::UserInfo userInfo;
    // Missing user info gives an error with none, but user info of another kind means the value is
    // no error at all.
    if (info != d->end()) {
        const auto* infoDict = info->second.get<PlistValue::Dictionary>();
        if (!infoDict) return std::nullopt;
        userInfo = userInfoFromPlist(*infoDict, errorDepth);
    }
    return Error(*domain->second.get<std::string>(), *code->second.int64(), std::move(userInfo));
}

}  // namespace

Error securelyArchivableCopy(const Error& error) {
    Error::UserInfo converted;
    for (const auto& [k, v] : error.userInfo()) converted[k] = archivableValue(v);
    return Error(error.domain(), error.code(), std::move(converted));
}

Bytes archiveError(const Error& error) {
    PlistValue::Dictionary top;
    top[kDomainKey] = error.domain();
    top[kCodeKey] = error.code();
    top[kUserInfoKey] = userInfoPlist(securelyArchivableCopy(error), 1, 0);
    return writeBinaryPropertyList(PlistValue(std::move(top)));
}

std::optional<Error> unarchiveError(ByteView archive) { return errorFromPlist(readPropertyList(archive), 0); }

void Coding<Error>::encode(Encoder& e, const Error& error) {
    e.encode(kDomainKey, error.domain());
    e.encode(kCodeKey, error.code());
    Bytes info = writeBinaryPropertyList(PlistValue(userInfoPlist(securelyArchivableCopy(error), 0, 0)));
    e.encode(kUserInfoKey, info);
}

Error Coding<Error>::decode(const Decoder& d) {
    auto domain = d.decode<std::string>(kDomainKey);
    auto code = d.decode<std::int64_t>(kCodeKey);
    // This decoder carries the path of the user info key, so the failures below point there and
    // not at the whole record.
    Decoder infoDecoder = d.nested(kUserInfoKey);
    Bytes bytes = infoDecoder.decode<Bytes>();
    PlistValue info;
    // A bad property list is reported as a DecodingError, like any other bad field; unarchiveError
    // lets the PropertyListError through instead.
    try {
        info = readPropertyList(bytes);
    } catch (const PropertyListError& e) {
        infoDecoder.fail(DecodingError::Kind::dataCorrupted, e.description());
    }
    const auto* dict = info.get<PlistValue::Dictionary>();
    if (!dict) infoDecoder.fail(DecodingError::Kind::dataCorrupted, "The user info is not a dictionary.");
    return Error(std::move(domain), code, userInfoFromPlist(*dict, 0));
}

}  // namespace tandrel
