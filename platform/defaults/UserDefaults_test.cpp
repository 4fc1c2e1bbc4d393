/*
 * Checks the behaviour every UserDefaults store must share by running one typed suite against both
 * the in-memory fake and the JSON file store. Each test gets a fresh store from its fixture's
 * factory. The untyped tests then cover the coercing and collection readers, the fake's simulated
 * outside change, and how DefaultsValue keeps its type and compares.
 */
#include "platform/defaults/UserDefaults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/defaults/JsonFileUserDefaults.h"
#include "platform/testsupport/TempHome.h"

namespace {

using platform::Bytes;
using platform::Date;
using platform::DefaultsArray;
using platform::DefaultsChange;
using platform::DefaultsDictionary;
using platform::DefaultsValue;
using platform::UserDefaults;

// The behaviour shared by every store runs against both.
struct MemoryStore {
    // Each call returns a new, empty fake, so no test sees another test's values.
    std::unique_ptr<UserDefaults> make() { return std::make_unique<platform::FakeUserDefaults>(); }
};
struct FileStore {
    // Each fixture owns its own temporary directory, so each file-store test writes a separate
    // defaults.json.
    testsupport::TempDir dir;
    std::unique_ptr<UserDefaults> make() {
        return std::make_unique<platform::JsonFileUserDefaults>(dir / "defaults.json");
    }
};

template <class Factory>
class UserDefaultsContract : public ::testing::Test {
protected:
    Factory factory;
    // Members are initialised in declaration order, so the factory (and, for FileStore, its
    // directory) already exists when make() runs here; moving this line above `factory` would call
    // make() on an unconstructed object.
    std::unique_ptr<UserDefaults> store = factory.make();
};
using Stores = ::testing::Types<MemoryStore, FileStore>;
TYPED_TEST_SUITE(UserDefaultsContract, Stores);

// Every kind of value, once.
DefaultsDictionary oneOfEach() {
    // The fractional date checks that sub-second precision survives a store round trip, and the
    // bytes include both 0 and 255.
    return {
        {"b", true},
        {"i", std::int64_t{42}},
        {"f", 0.5f},
        {"d", 0.25},
        {"s", "text"},
        {"t", Date::fromTimeIntervalSinceReferenceDate(760000000.5)},
        {"x", Bytes{0, 1, 255}},
        {"a", DefaultsArray{"one", 2}},
        {"m", DefaultsDictionary{{"k", false}}},
    };
}

TYPED_TEST(UserDefaultsContract, TypedReadersTellWrongTypeFromAbsent) {
    UserDefaults& d = *this->store;
    // Stores every kind of value under its own key.
    for (auto& [key, value] : oneOfEach()) d.set(key, value);

    // The one key each typed reader accepts; every other key is the wrong type.
    struct Reader {
        std::string accepts;
        std::function<int(const std::string&)> state;  // 0 absent, 1 wrong type, 2 value
    };
    // One generic lambda turns any typed read result into the int code used by the table, whatever
    // that result's type.
    auto st = [](auto read) { return static_cast<int>(read.state()); };
    const Reader readers[] = {
        {"b", [&](auto& k) { return st(d.readBool(k)); }},
        {"i", [&](auto& k) { return st(d.readInteger(k)); }},
        {"f", [&](auto& k) { return st(d.readFloat(k)); }},
        {"d", [&](auto& k) { return st(d.readDouble(k)); }},
        {"s", [&](auto& k) { return st(d.readString(k)); }},
        {"t", [&](auto& k) { return st(d.readDate(k)); }},
        {"x", [&](auto& k) { return st(d.readData(k)); }},
        {"a", [&](auto& k) { return st(d.readArray(k)); }},
        {"m", [&](auto& k) { return st(d.readDictionary(k)); }},
    };
    for (const auto& reader : readers) {
        // A missing key must read as absent (0) for every reader, never as a wrong type.
        EXPECT_EQ(reader.state("missing"), 0) << reader.accepts;
        // Only the reader's own key yields a value; for example, readInteger on the float key must
        // report wrong type (1) rather than converting it.
        for (auto& [key, value] : oneOfEach())
            EXPECT_EQ(reader.state(key), key == reader.accepts ? 2 : 1) << "reader " << reader.accepts << " key " << key;
    }
    // 0.5 is exact in binary, so the file store must return it bit-for-bit.
    EXPECT_EQ(d.readFloat("f").value(), 0.5f);
    EXPECT_EQ(d.readDate("t").value(), Date::fromTimeIntervalSinceReferenceDate(760000000.5));
    EXPECT_EQ(d.readData("x").value(), (Bytes{0, 1, 255}));
    // valueOr falls back when the key is absent.
    EXPECT_TRUE(d.readBool("missing").valueOr(true));
    // It also falls back on a wrong type: the key holds integer 42, yet readBool gives the
    // fallback false.
    EXPECT_FALSE(d.readBool("i").valueOr(false));
}

TYPED_TEST(UserDefaultsContract, RemoveAndRemoveDomain) {
    UserDefaults& d = *this->store;
    d.set("keep", 1);
    d.set("drop", "x");
    // Keys come back sorted, not in insertion order.
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"drop", "keep"}));
    d.remove("drop");
    // Removing a key that was never set is not an error and changes nothing.
    d.remove("never-there");
    EXPECT_FALSE(d.object("drop").has_value());
    EXPECT_EQ(d.keys(), std::vector<std::string>{"keep"});
    // After the whole domain is cleared, the store is still usable, as the set below shows.
    d.removeDomain();
    EXPECT_TRUE(d.keys().empty());
    EXPECT_TRUE(d.readInteger("keep").isAbsent());
    d.set("after", true);
    EXPECT_EQ(d.keys(), std::vector<std::string>{"after"});
}

TYPED_TEST(UserDefaultsContract, OwnWritesNotifyUntilTheTokenIsReleased) {
    UserDefaults& d = *this->store;
    std::vector<std::pair<std::vector<std::string>, bool>> seen;
    // The returned token keeps the handler subscribed for as long as it is held.
    auto token = d.onChange([&](const DefaultsChange& c) { seen.emplace_back(c.keys, c.external); });

    d.set("a", 1);
    d.set("a", 1);  // the same value again still notifies
    d.remove("a");
    d.remove("a");  // nothing to remove: no change
    d.set("b", 2);
    d.set("c", 3);
    d.removeDomain();
    d.removeDomain();  // already empty
    using Seen = std::vector<std::pair<std::vector<std::string>, bool>>;
    // Six changes are expected: set a, the repeated set a, the first remove a, b, c, and one
    // removeDomain that lists b and c together. The no-op remove and the second removeDomain add
    // nothing, and every change is an own write (external false).
    EXPECT_EQ(seen, (Seen{{{"a"}, false}, {{"a"}, false}, {{"a"}, false}, {{"b"}, false}, {{"c"}, false},
                          {{"b", "c"}, false}}));

    // Releasing the token unsubscribes the handler, so the later set is not recorded.
    token.reset();
    d.set("z", 1);
    EXPECT_EQ(seen.size(), 6u);
}

TYPED_TEST(UserDefaultsContract, HandlersMayWriteAndReleaseOtherHandlers) {
    UserDefaults& d = *this->store;
    platform::Subscription second;
    int secondCalls = 0;
    auto first = d.onChange([&](const DefaultsChange& c) {
        second.reset();  // released before its turn in this round
        // Writes echo = trigger + 1 from inside a handler (41 → 42). The nested set notifies again
        // with keys {"echo"}, which the key test ignores, so the recursion stops there.
        if (c.keys == std::vector<std::string>{"trigger"}) d.set("echo", d.integerForKey("trigger") + 1);
    });
    second = d.onChange([&](const DefaultsChange&) { ++secondCalls; });
    d.set("trigger", 41);
    // Zero calls shows that a handler released earlier in the same notification round is skipped.
    EXPECT_EQ(secondCalls, 0);
    EXPECT_EQ(d.integerForKey("echo"), 42);
}

TYPED_TEST(UserDefaultsContract, TokensOutliveTheStore) {
    // The token is released only after the store is destroyed.
    auto token = this->store->onChange([](const DefaultsChange&) {});
    this->store.reset();
    token.reset();  // must not touch the destroyed store
    SUCCEED();
}

// The coercing readers follow the conventional rules; they live in the shared base.
TEST(UserDefaultsCoercion, ReadersConvertAsTheConventionsSay) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        std::optional<DefaultsValue> stored;
        bool asBool;
        std::int64_t asInteger;
        double asDouble;
        std::optional<std::string> asString;
    };
    // The expectations trace the conversions: -2.9 truncates toward zero to -2; 1e300 and a
    // 20-digit string clamp to the int64 maximum; NaN is true but 0 as an integer; "YES" is true
    // yet 0 as a number; "  12.75abc" skips the blanks and reads 12 and 12.75; "+0.5" reads 0.5 as
    // a double but false as a bool; dates, data and arrays give false, 0 and no string.
    const Case cases[] = {
        {"absent", std::nullopt, false, 0, 0, std::nullopt},
        {"true", true, true, 1, 1, "1"},
        {"false", false, false, 0, 0, "0"},
        {"zero", 0, false, 0, 0, "0"},
        {"integer", -7, true, -7, -7, "-7"},
        {"float", 0.5f, true, 0, 0.5, "0.5"},
        {"double truncates", -2.9, true, -2, -2.9, "-2.9"},
        {"huge double clamps", 1e300, true, std::numeric_limits<std::int64_t>::max(), 1e300, "1e+300"},
        {"nan", nan, true, 0, nan, "nan"},
        {"YES", "YES", true, 0, 0, "YES"},
        {"true text", "true", true, 0, 0, "true"},
        {"no", "no", false, 0, 0, "no"},
        {"leading number", "  12.75abc", true, 12, 12.75, "  12.75abc"},
        {"signed zeros then digit", "-0003x", true, -3, -3, "-0003x"},
        {"plus", "+0.5", false, 0, 0.5, "+0.5"},
        {"integer overflow clamps", "99999999999999999999", true, std::numeric_limits<std::int64_t>::max(), 1e20,
         "99999999999999999999"},
        {"date", DefaultsValue(Date::fromTimeIntervalSinceReferenceDate(5)), false, 0, 0, std::nullopt},
        {"data", DefaultsValue(Bytes{1}), false, 0, 0, std::nullopt},
        {"array", DefaultsValue(DefaultsArray{1}), false, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        platform::FakeUserDefaults d;
        // The absent case stores nothing, so every reader sees a missing key.
        if (c.stored) d.set("k", *c.stored);
        EXPECT_EQ(d.boolForKey("k"), c.asBool) << c.name;
        EXPECT_EQ(d.integerForKey("k"), c.asInteger) << c.name;
        // NaN never compares equal to itself, so NaN cases are checked with isnan.
        if (std::isnan(c.asDouble)) {
            EXPECT_TRUE(std::isnan(d.doubleForKey("k"))) << c.name;
            EXPECT_TRUE(std::isnan(d.floatForKey("k"))) << c.name;
        } else {
            EXPECT_EQ(d.doubleForKey("k"), c.asDouble) << c.name;
            // The float reader is expected to return the double result narrowed to float.
            EXPECT_EQ(d.floatForKey("k"), static_cast<float>(c.asDouble)) << c.name;
        }
        EXPECT_EQ(d.stringForKey("k"), c.asString) << c.name;
    }
}

TEST(UserDefaultsCoercion, CollectionReaders) {
    platform::FakeUserDefaults d;
    d.set("names", DefaultsArray{"a", "b"});
    d.set("mixed", DefaultsArray{"a", 1});
    d.set("blob", Bytes{9, 8});
    d.set("map", DefaultsDictionary{{"n", 1}});
    EXPECT_EQ(d.stringArrayForKey("names"), (std::vector<std::string>{"a", "b"}));
    // One non-string element rules out a string array, while arrayForKey still returns both
    // elements.
    EXPECT_FALSE(d.stringArrayForKey("mixed").has_value());
    EXPECT_EQ(d.arrayForKey("mixed")->size(), 2u);
    // A value that is not an array at all also yields no string array.
    EXPECT_FALSE(d.stringArrayForKey("blob").has_value());
    EXPECT_EQ(d.dataForKey("blob"), (Bytes{9, 8}));
    EXPECT_FALSE(d.dataForKey("names").has_value());
    EXPECT_EQ(d.dictionaryForKey("map")->at("n"), DefaultsValue(1));
    EXPECT_FALSE(d.dictionaryForKey("names").has_value());
}

TEST(FakeUserDefaults, SimulatedExternalChangeReportsOnlyDifferingKeys) {
    platform::FakeUserDefaults d({{"same", 1}, {"changed", 1}, {"gone", 1}});
    std::vector<DefaultsChange> seen;
    auto token = d.onChange([&](const DefaultsChange& c) { seen.push_back(c); });
    // Against the initial contents: "same" is equal; "changed" differs (integer 1 versus double
    // 2.0); "gone" is dropped; "new" is added. The keys reported are the three that differ, in
    // sorted order.
    d.simulateExternalChange({{"same", 1}, {"changed", 2.0}, {"new", "x"}});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].external);
    EXPECT_EQ(seen[0].keys, (std::vector<std::string>{"changed", "gone", "new"}));
    EXPECT_EQ(d.readDouble("changed").value(), 2.0);
    // Applying the current contents again finds no differing key, so no handler runs.
    d.simulateExternalChange(d.contents());  // no difference, no notification
    EXPECT_EQ(seen.size(), 1u);
    // Simulated outside changes are not counted as this store's writes.
    EXPECT_EQ(d.writeCount(), 0);
}

TEST(DefaultsValue, KeepsItsTypeAndComparesByTypeAndValue) {
    EXPECT_EQ(DefaultsValue(1).type(), DefaultsValue::Type::integer);
    // An unsigned 8-bit value is still classified as integer.
    EXPECT_EQ(DefaultsValue(std::uint8_t{1}).type(), DefaultsValue::Type::integer);
    EXPECT_EQ(DefaultsValue(1.0f).type(), DefaultsValue::Type::float32);
    EXPECT_EQ(DefaultsValue(1.0).type(), DefaultsValue::Type::float64);
    EXPECT_EQ(DefaultsValue("s").type(), DefaultsValue::Type::string);
    EXPECT_EQ(DefaultsValue(true).type(), DefaultsValue::Type::boolean);
    // The largest uint64 does not fit in int64, so it saturates to the int64 maximum.
    EXPECT_EQ(*DefaultsValue(std::numeric_limits<std::uint64_t>::max()).get<std::int64_t>(),
              std::numeric_limits<std::int64_t>::max());
    // Values of different types are unequal even when numerically equal.
    EXPECT_FALSE(DefaultsValue(1) == DefaultsValue(1.0));
    EXPECT_FALSE(DefaultsValue(1.0f) == DefaultsValue(1.0));
    EXPECT_FALSE(DefaultsValue(true) == DefaultsValue(1));
    // Unlike plain double comparison, two NaN values compare equal here.
    EXPECT_EQ(DefaultsValue(std::nan("")), DefaultsValue(std::nan("")));
    EXPECT_EQ(DefaultsValue(DefaultsArray{1, "a"}), DefaultsValue(DefaultsArray{1, "a"}));
    EXPECT_FALSE(DefaultsValue(DefaultsArray{1, "a"}) == DefaultsValue(DefaultsArray{1, "b"}));
}

}  // namespace
