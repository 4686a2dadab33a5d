// Appending single records: what is stored, and what the table refuses (with nothing left behind).

#include <cctype>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace velmorad::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class AppendRecord : public StoreTest {};

// Builds `times` copies of unit; used with a three-byte UTF-8 character, so the byte count is
// three times the character count.
std::string Repeat(const std::string& unit, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += unit;
    return s;
}

// Each column gets an extreme value: 4294967295 for the BMC boot count and the timestamp,
// 2147483647 for the host boot count and -2147483648 for the result. The row must come back with
// the same values and id 1, being the first row.
TEST_F(AppendRecord, StoresEveryValueAsGiven) {
    const VerifyRecord record{
        .name = "Linux Kernel",
        .basis = std::string(32, 'C') + std::string(32, '0'),
        .hash = std::string(32, 'D') + std::string(32, '9'),
        .chipid = kChipA,
        .bmcBootCount = 4294967295u,
        .hostBootCount = 2147483647u,
        .verifyTarget = 12,
        .timeStamp = 4294967295u,
        .verifyResult = -2147483648LL,
    };
    Append(record);

    auto rows = store->GetRecordsByHostBootCount(2147483647u, 2147483647u, true, kChipA);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    const VerifyLogRow expected{
        .id = 1,
        .verify_target = 12,
        .basis = record.basis,
        .hash = record.hash,
        .bmc_boot_count = 4294967295LL,
        .host_boot_count = 2147483647LL,
        .timestamp = 4294967295LL,
        .chipid = kChipA,
        .verify_result = -2147483648LL,
        .name = "Linux Kernel",
    };
    EXPECT_THAT(*rows, ::testing::ElementsAre(expected));
}

// change turns the base record into one case; refusal, when set, is text that the table's
// constraint error must contain.
struct Case {
    const char* what;
    std::function<void(VerifyRecord&)> change;
    const char* refusal;  // null: accepted
};

// Lets gtest print a case by its description instead of as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class AppendCases : public StoreTest, public ::testing::WithParamInterface<Case> {};

TEST_P(AppendCases, TableDecidesWhatIsStored) {
    // Every case starts from the same base record, so the outcome depends only on the change.
    VerifyRecord record = Record(kChipA, 10, 1, 1);
    GetParam().change(record);
    auto done = store->AppendVerifyRecord(record);

    if (!GetParam().refusal) {
        ASSERT_TRUE(done.has_value()) << done.error().message();
        EXPECT_EQ(CountRows(file), 1);
        return;
    }
    ASSERT_FALSE(done.has_value());
    // A refusal is wrapped: the outer message names the insert step, and the cause carries the
    // database's constraint text.
    EXPECT_THAT(done.error().message(), StartsWith("failed to execute insert statement: "));
    ASSERT_NE(done.error().cause(), nullptr);
    EXPECT_THAT(done.error().cause()->message(), HasSubstr(GetParam().refusal));
    EXPECT_EQ(CountRows(file), 0);
    // The refusal costs nothing else: the next valid record goes in.
    Append(Record(kChipA, 10, 1, 1));
    EXPECT_EQ(CountRows(file), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Store, AppendCases,
    ::testing::Values(
        Case{"name of 128 characters", [](VerifyRecord& r) { r.name = std::string(128, 'n'); }, nullptr},
        // Characters, not bytes: 128 three-byte characters are 384 bytes and still fit.
        Case{"name of 128 wide characters", [](VerifyRecord& r) { r.name = Repeat("内", 128); }, nullptr},
        Case{"empty name", [](VerifyRecord& r) { r.name.clear(); }, nullptr},
        Case{"name of 129 characters", [](VerifyRecord& r) { r.name = std::string(129, 'n'); }, "length(name) <= 128"},
        Case{"name of 129 wide characters", [](VerifyRecord& r) { r.name = Repeat("内", 129); }, "length(name) <= 128"},
        Case{"basis of 63", [](VerifyRecord& r) { r.basis.pop_back(); }, "length(basis) = 64"},
        Case{"basis of 65", [](VerifyRecord& r) { r.basis += 'A'; }, "length(basis) = 64"},
        Case{"empty hash", [](VerifyRecord& r) { r.hash.clear(); }, "length(hash) = 64"},
        Case{"hash of 65", [](VerifyRecord& r) { r.hash += 'B'; }, "length(hash) = 64"},
        Case{"chipid of 31", [](VerifyRecord& r) { r.chipid.pop_back(); }, "length(chipid) = 32"},
        Case{"chipid of 33", [](VerifyRecord& r) { r.chipid += '0'; }, "length(chipid) = 32"},
        Case{"count beyond SQLite's integers", [](VerifyRecord& r) { r.bmcBootCount = ~0ull; },
             "does not fit a signed 64-bit integer"}),
    [](const auto& info) {
        // Builds the test name from the description, with every byte that is not a letter or digit
        // replaced by _, since gtest names accept only those characters and underscores.
        std::string name;
        for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST_F(AppendRecord, EmptyNameIsStoredAsEmptyTextNotNull) {
    VerifyRecord record = Record(kChipA, 10, 1, 1);
    record.name.clear();
    Append(record);
    // typeof is read straight from a second connection, which tells stored empty text apart from
    // NULL; the two would look alike once read back as strings through the store.
    EXPECT_EQ(RawConnection(file).execAndGet("SELECT typeof(name) FROM verify_logs").getString(), "text");
}

}  // namespace
}  // namespace velmorad::testing
