/*
 * Checks a store that keeps property-list values by domain and key, each with a sensitivity flag.
 * The tests fill a store with set() and read it back through lookups, its text description, or its
 * serialized form, a dictionary of domains that each hold a dictionary of keys. The flag decides
 * what serialization and the description reveal, but is not itself carried through a round trip.
 */
#include <gtest/gtest.h>

#include "clientapi/DeviceKeyValueStore.hpp"
#include "platform/plist/PropertyList.hpp"

namespace tandrel {
namespace {

TEST(DeviceKeyValueStore, AbsentDomainIsTheNullDomain) {
    DeviceKeyValueStore store;
    // Each value is written under one spelling of the domain and read under the other, so both
    // must reach the same entry.
    store.set(PlistValue("a"), "k1", std::nullopt, false);
    store.set(PlistValue("b"), "k2", std::string("NULL"), true);
    EXPECT_EQ(store.getValue(std::string("NULL"), "k1"), PlistValue("a"));
    EXPECT_EQ(store.getValue(std::nullopt, "k2"), PlistValue("b"));
    EXPECT_EQ(store.getKeyValuePairs(std::nullopt), store.getKeyValuePairs(std::string("NULL")));
    EXPECT_EQ(store.getKeyValuePairs(std::nullopt)->size(), 2u);
    EXPECT_EQ(store.isValueSensitive(std::nullopt, "k2"), true);
}

TEST(DeviceKeyValueStore, SecondSetReplacesValueAndFlag) {
    DeviceKeyValueStore store;
    store.set(PlistValue("one"), "k", std::string("d"), true);
    // The second set changes the value's type as well as its content, and the flag drops from true
    // to false instead of staying set.
    store.set(PlistValue(std::int64_t(2)), "k", std::string("d"), false);
    EXPECT_EQ(store.getValue(std::string("d"), "k"), PlistValue(std::int64_t(2)));
    EXPECT_EQ(store.isValueSensitive(std::string("d"), "k"), false);
}

TEST(DeviceKeyValueStore, LookupsOfMissingEntriesGiveNothing) {
    DeviceKeyValueStore store;
    store.set(PlistValue("v"), "k", std::string("d"), false);
    EXPECT_FALSE(store.getValue(std::string("other"), "k"));
    EXPECT_FALSE(store.getValue(std::string("d"), "other"));
    EXPECT_FALSE(store.getKeyValuePairs(std::string("other")));
    EXPECT_FALSE(store.isValueSensitive(std::string("d"), "other"));
}

TEST(DeviceKeyValueStore, DomainOfOnlySensitiveValuesSerializesEmpty) {
    DeviceKeyValueStore store;
    store.set(PlistValue("secret"), "Serial", std::string("com.example.private"), true);
    store.set(PlistValue("Wrist"), "Name", std::nullopt, false);
    // Passing false leaves out sensitive values but keeps their domain, so the private domain is
    // present with an empty dictionary.
    auto root = readPropertyList(store.serializedData(false));
    const auto* domains = root.get<PlistValue::Dictionary>();
    // get gives a null pointer when the root is not a dictionary, so the test must stop here
    // before dereferencing it.
    ASSERT_TRUE(domains);
    ASSERT_EQ(domains->count("com.example.private"), 1u);
    EXPECT_TRUE(domains->at("com.example.private").get<PlistValue::Dictionary>()->empty());
    EXPECT_EQ(domains->at("NULL").get<PlistValue::Dictionary>()->size(), 1u);
}

TEST(DeviceKeyValueStore, RoundTripKeepsValuesAndClearsFlags) {
    DeviceKeyValueStore store;
    store.set(PlistValue("secret"), "Serial", std::string("d"), true);
    store.set(PlistValue(PlistValue::Array{PlistValue(true), PlistValue(1.5)}), "List", std::nullopt, false);
    // Passing true includes the sensitive value. The rebuilt store reports it as not sensitive, so
    // a caller that needs the flag must set it again.
    DeviceKeyValueStore back(store.serializedData(true));
    EXPECT_EQ(back.getValue(std::string("d"), "Serial"), PlistValue("secret"));
    EXPECT_EQ(back.getValue(std::nullopt, "List"), store.getValue(std::nullopt, "List"));
    EXPECT_EQ(back.isValueSensitive(std::string("d"), "Serial"), false);
    EXPECT_EQ(back.isValueSensitive(std::nullopt, "List"), false);
    EXPECT_FALSE(back.isValueSensitive(std::nullopt, "missing"));
}

TEST(DeviceKeyValueStore, MalformedDataIsRefused) {
    // Each case fails at a later stage: no bytes, bytes that are no property list, a root that is
    // a string, and a domain "d" that holds the integer 1 instead of a dictionary.
    const Bytes cases[] = {
        {},
        {'j', 'u', 'n', 'k'},
        writeBinaryPropertyList(PlistValue("not a dictionary")),
        writeBinaryPropertyList(PlistValue(PlistValue::Dictionary{{"d", PlistValue(std::int64_t(1))}})),
    };
    // The braces matter: with parentheses the statement would declare a variable named data
    // instead of constructing a store from it.
    for (const auto& data : cases) EXPECT_THROW(DeviceKeyValueStore{data}, Error) << data.size();
}

TEST(DeviceKeyValueStore, DescriptionRedactsSensitiveValues) {
    DeviceKeyValueStore store;
    store.set(PlistValue("hunter2-secret"), "Password", std::string("d"), true);
    store.set(PlistValue("Kitchen"), "Name", std::string("d"), false);
    auto text = store.description();
    // Only the sensitive value is hidden; its key stays visible, as does the ordinary value beside
    // it.
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos);
    EXPECT_NE(text.find("Password"), std::string::npos);
    EXPECT_NE(text.find("Kitchen"), std::string::npos);
}

}  // namespace
}  // namespace tandrel
