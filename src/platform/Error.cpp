/*
 * Keeps the description and the underlying error in typed fields, while callers see one user-info
 * dictionary. The dictionary constructor and setUserInfoValue sort entries into those fields, and
 * userInfo and userInfoValue give them back under their keys. An empty description or a null
 * underlying error counts as absent. posixError builds errors from errno values.
 */
#include "platform/Error.hpp"

#include <cerrno>
#include <cstring>

namespace tandrel {

Error::Error(std::string domain, std::int64_t code, UserInfo userInfo)
    : domain_(std::move(domain)), code_(code), otherUserInfo_(std::move(userInfo)) {
    if (auto it = otherUserInfo_.find(kLocalizedDescriptionKey); it != otherUserInfo_.end()) {
        // A description that is not text stays among the other entries. The text is copied before
        // the erase, which destroys the value this pointer refers to.
        if (const auto* text = it->second.get<std::string>()) {
            description_ = *text;
            otherUserInfo_.erase(it);
        }
    }
    if (auto it = otherUserInfo_.find(kUnderlyingErrorKey); it != otherUserInfo_.end()) {
        if (const auto* e = it->second.get<PlistValue::ErrorRef>(); e && *e) {
            underlying_ = *e;
            otherUserInfo_.erase(it);
        }
    }
}

Error::UserInfo Error::userInfo() const {
    UserInfo all = otherUserInfo_;
    // The typed fields are written last, so they win over an entry of the same key in the copy.
    if (!description_.empty()) all[kLocalizedDescriptionKey] = description_;
    if (underlying_) all[kUnderlyingErrorKey] = PlistValue(underlying_);
    return all;
}

std::optional<PlistValue> Error::userInfoValue(std::string_view key) const {
    if (key == kLocalizedDescriptionKey) {
        if (description_.empty()) return std::nullopt;
        return PlistValue(description_);
    }
    if (key == kUnderlyingErrorKey) {
        if (!underlying_) return std::nullopt;
        return PlistValue(underlying_);
    }
    auto it = otherUserInfo_.find(std::string(key));
    if (it == otherUserInfo_.end()) return std::nullopt;
    return it->second;
}

void Error::setUserInfoValue(const std::string& key, PlistValue value) {
    if (key == kLocalizedDescriptionKey) {
        if (const auto* text = value.get<std::string>()) {
            description_ = *text;
            return;
        }
        // A value of another type empties the field and is then stored below as a plain entry.
        description_.clear();
    } else if (key == kUnderlyingErrorKey) {
        if (const auto* e = value.get<PlistValue::ErrorRef>(); e && *e) {
            underlying_ = *e;
            return;
        }
        underlying_.reset();
    }
    otherUserInfo_[key] = std::move(value);
}

Error Error::addingUserInfo(const UserInfo& entries) const {
    Error copy = *this;
    for (const auto& [k, v] : entries) copy.setUserInfoValue(k, v);
    return copy;
}

bool Error::operator==(const Error& other) const {
    if (!sameKind(other) || description_ != other.description_ || otherUserInfo_ != other.otherUserInfo_) return false;
    // Underlying errors compare by content, down the whole chain, not by pointer; two missing ones
    // are equal.
    if (!underlying_ || !other.underlying_) return !underlying_ && !other.underlying_;
    return *underlying_ == *other.underlying_;
}

bool isPosixErrorNumber(int number) {
    // Linux errno values run from 1 to EHWPOISON (133) with a few unassigned gaps.
    if (number < 1 || number > EHWPOISON) return false;
    return number != 41 && number != 58;
}

Error posixError(int number) {
    // For example, 0 or 41 gives the code and text of EIO.
    if (!isPosixErrorNumber(number)) number = EIO;
    return Error(kPosixErrorDomain, number, std::strerror(number));
}

}  // namespace tandrel
