// The storage contract floor: which stored texts pass, and the exact refusals.
#include <gtest/gtest.h>

#include "core/storage/contract.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

// One input text and the level it must parse to; an empty level turns the expectation round, so
// the parse has to fail with a Config error.
struct FloorCase {
  const char* stored;
  std::optional<uint32_t> level;  // nothing: refused as not a level
};

TEST(StorageContract, StoredTexts) {
  // Outer whitespace is trimmed, including the Unicode spaces U+00A0 and U+3000, and a single
  // leading plus is accepted. 4294967295 is the largest uint32_t, so 4294967296 must be refused
  // and not wrap to 0.
  const FloorCase cases[] = {
      {"2", 2},   {"+2", 2},  {"0", 0},       {"1", 1},           {" 2 ", 2},       {"2\n", 2},
      {"\t3\r\n", 3}, {"\u00a02\u3000", 2}, {"4294967295", 4294967295u},
      {"", {}},   {"+", {}},  {"-", {}},      {"-1", {}},         {"2.0", {}},      {"two", {}},
      {"4294967296", {}}, {"++2", {}}, {"2 2", {}},
  };
  for (const FloorCase& c : cases) {
    auto level = contract::stored_floor(std::string(c.stored));
    if (c.level) {
      ASSERT_TRUE(level.ok()) << '"' << c.stored << "\": " << level.error().to_string();
      EXPECT_EQ(*level, *c.level) << c.stored;
    } else {
      ASSERT_FALSE(level.ok()) << c.stored;
      EXPECT_EQ(level.error().kind(), ErrorKind::Config) << c.stored;
    }
  }
  // A setting that was never stored differs from an empty one: it yields level 2, while the empty
  // text above is refused.
  auto absent = contract::stored_floor(std::nullopt);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, 2u);
}

TEST(StorageContract, RefusalTexts) {
  // The refusal quotes the stored text untrimmed, with both outer spaces kept, and escapes the
  // quote, backslash, tab, line ends and control byte so that the message stays on one line.
  auto bad = contract::check_floor(std::string(" tw\"o\\\t\r\n\x01 "));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(),
            "config error: contract:min_sdk holds \" tw\\\"o\\\\\\t\\r\\n\\u{1} \", which is not a contract "
            "level;              set it to a whole number to repair the floor");
  auto high = contract::check_floor(std::string("3"));
  ASSERT_FALSE(high.ok());
  EXPECT_EQ(high.error().kind(), ErrorKind::ContractFloor);
  ASSERT_NE(high.error().contract_floor_info(), nullptr);
  EXPECT_EQ(high.error().contract_floor_info()->required, 3u);
  EXPECT_EQ(high.error().contract_floor_info()->speaks, 2u);
  EXPECT_EQ(high.error().to_string(),
            "storage requires contract 3, but this build speaks contract 2:          upgrade this process, or lower "
            "the floor from one that is already current");
  EXPECT_TRUE(contract::check_floor(std::nullopt).ok());
  EXPECT_TRUE(contract::check_floor(std::string("2")).ok());
}

using StorageContractDb = StorageBackendTest;

TEST_P(StorageContractDb, ChecksTheStoredSetting) {
  EXPECT_TRUE(storage::check_contract_floor(storage()).ok());
  // Level 1 is below the 2 this build speaks, so it passes, padding included.
  exec("INSERT INTO dashboard_settings (key, value, updated_at) VALUES ('contract:min_sdk', ' 1 ', 0)");
  EXPECT_TRUE(storage::check_contract_floor(storage()).ok());
  exec("UPDATE dashboard_settings SET value = '7' WHERE key = 'contract:min_sdk'");
  Status s = storage::check_contract_floor(storage());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::ContractFloor);
  // With the table gone the read itself fails. That must surface as a Storage error and not count
  // as an absent setting, which would pass. It comes last because nothing can use the table
  // afterwards.
  exec("DROP TABLE dashboard_settings");
  Status broken = storage::check_contract_floor(storage());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), ErrorKind::Storage);
}

KORVEL_INSTANTIATE_BACKENDS(StorageContractDb);

}  // namespace
}  // namespace korvel::testing
