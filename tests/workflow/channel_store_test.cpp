// The stored notification channels: protected settings, the JSON form, order and the rows
// that cannot be read back.
#include <gtest/gtest.h>

#include "crypto/field.hpp"
#include "db/database.hpp"
#include "support/temp_dir.hpp"
#include "support/log_capture.hpp"
#include "workflow/db.hpp"

namespace holvex::workflow {
namespace {

// Keys of different fill bytes are different keys: the fixture uses 3, and a row written with 9
// cannot be decrypted with it.
crypto::FieldKey key_of(std::uint8_t fill) {
  crypto::FieldKey k;
  k.fill(fill);
  return k;
}

NotificationChannel channel(std::string id, std::string created_at, std::string config = R"({"url":"http://h/x"})") {
  // Built before the return, whose first element moves id away.
  std::string name = "Lab " + id;
  return {std::move(id), std::move(name), "webhook", std::move(config), true, std::move(created_at)};
}

// Gives each test a new database in a folder of its own. dir_ is declared before db_, so on
// destruction the database is released first and the folder removed after it.
class ChannelStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = db::Database::open(dir_.path() / "holvex.db");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use db_
    // unchecked.
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
  }
  // The tests pass generic lambdas; the inner lambda fixes their parameter as db::Connection& and
  // hands their result back.
  template <class F>
  auto with(F&& f) {
    return db_->with([&](db::Connection& c) { return f(c); });
  }
  std::string stored(const std::string& id) {
    return *db_->query_one("SELECT config_json FROM notification_channels WHERE id = ?1", {id})->text(0);
  }

  test::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  const crypto::FieldKey key_ = key_of(3);
};

TEST_F(ChannelStoreTest, SettingsAreStoredProtectedAndReadBackPlain) {
  const auto a = channel("a", "2024-01-01T10:00:00+00:00", R"({"url":"http://h/hook?token=T0KEN"})");
  ASSERT_TRUE(with([&](auto& c) { return insert_channel(c, key_, a); }));
  const auto first = stored("a");
  EXPECT_TRUE(first.starts_with("enc:v1:"));
  EXPECT_EQ(first.find("T0KEN"), std::string::npos);
  auto loaded = with([&](auto& c) { return load_channel(c, key_, "a"); });
  // Two layers: the result says whether the load worked, the optional inside it whether the row
  // exists.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, a);

  auto changed = a;
  changed.enabled = false;
  changed.name = "Renamed";
  changed.channel_type = "slack";          // never rewritten
  changed.created_at = "1999-01-01T00:00:00+00:00";  // never rewritten
  ASSERT_TRUE(with([&](auto& c) { return save_channel(c, key_, changed); }));
  // Name and flag changed but the settings did not, and still the stored text is new: a save
  // encrypts again.
  EXPECT_NE(stored("a"), first);
  auto after = *with([&](auto& c) { return load_channel(c, key_, "a"); });
  EXPECT_EQ(*after, (NotificationChannel{"a", "Renamed", "webhook", a.config_json, false, a.created_at}));

  EXPECT_EQ(*with([&](auto& c) { return load_channel(c, key_, "none"); }), std::nullopt);
  // Saving an unknown id succeeds but inserts nothing, as the empty list below shows once "a" is
  // erased. Erasing an unknown id succeeds too.
  EXPECT_TRUE(with([&](auto& c) { return save_channel(c, key_, channel("none", "x")); }));
  EXPECT_TRUE(with([&](auto& c) { return erase_channel(c, "none"); }));
  EXPECT_TRUE(with([&](auto& c) { return erase_channel(c, "a"); }));
  EXPECT_TRUE(with([&](auto& c) { return list_channels(c, key_); })->empty());
}

TEST_F(ChannelStoreTest, JsonFormKeepsTheFieldOrderAndTheSettingsAsText) {
  // The half second in the date must come through as written, because the date is handled as text.
  const auto ch = channel("a", "2024-01-01T10:00:00.5+00:00");
  EXPECT_EQ(to_json_text(notification_channel_to_json(ch)),
            R"({"id":"a","name":"Lab a","channel_type":"webhook","config_json":"{\"url\":\"http://h/x\"}",)"
            R"("enabled":true,"created_at":"2024-01-01T10:00:00.5+00:00"})");
}

TEST_F(ChannelStoreTest, ListIsNewestFirstAndPlainRowsPassUnchanged) {
  ASSERT_TRUE(with([&](auto& c) { return insert_channel(c, key_, channel("old", "2024-01-01T10:00:00+00:00")); }));
  ASSERT_TRUE(with([&](auto& c) { return insert_channel(c, key_, channel("new", "2024-01-02T10:00:00+00:00")); }));
  // Written by an older build or another writer: plain, empty, or merely looking protected.
  for (const auto& [id, text] : {std::pair<std::string, std::string>{"plain", R"({"url":"u"})"},
                                 {"empty", ""},
                                 {"short", "enc:v1"}}) {
    // ?1 fills both id and name. The three rows share one date older than the others, so they come
    // last, in an order the test leaves open.
    ASSERT_TRUE(db_->execute("INSERT INTO notification_channels (id, name, channel_type, config_json, enabled, "
                             "created_at) VALUES (?1, ?1, 'webhook', ?2, 2, '2023-06-01T00:00:00+00:00')",
                             {id, text}));
  }
  auto list = *with([&](auto& c) { return list_channels(c, key_); });
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].id, "new");
  EXPECT_EQ(list[1].id, "old");
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_TRUE(list[i].enabled) << "a flag of 2 reads as true";
    // Rows are told apart by id for that reason. "enc:v1" lacks the final colon of the prefix, so
    // it is passed on as plain text and not decrypted.
    EXPECT_EQ(list[i].config_json, list[i].id == "plain" ? R"({"url":"u"})" : list[i].id == "empty" ? "" : "enc:v1");
  }
  // Whichever of the three plain rows stands here, saving it replaces the plain text with the
  // protected form.
  ASSERT_TRUE(with([&](auto& c) { return save_channel(c, key_, list[2]); }));
  EXPECT_TRUE(stored(list[2].id).starts_with("enc:v1:")) << "protected on its next save";
}

TEST_F(ChannelStoreTest, ARowThatNoLongerDecryptsIsListedWithoutSettingsButNotLoaded) {
  ASSERT_TRUE(with([&](auto& c) { return insert_channel(c, key_, channel("good", "2024-01-02T00:00:00+00:00")); }));
  // Written under another key, which leaves a row that is well formed but unreadable with key_.
  ASSERT_TRUE(with([&](auto& c) { return insert_channel(c, key_of(9), channel("lost", "2024-01-01T00:00:00+00:00")); }));
  test::LogCapture log("holvex_lib::workflow::notification");
  auto list = with([&](auto& c) { return list_channels(c, key_); });
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].config_json, R"({"url":"http://h/x"})");
  EXPECT_EQ((*list)[1].id, "lost");
  EXPECT_EQ((*list)[1].config_json, "");
  EXPECT_TRUE(log.has("Notification channel 'Lab lost' (lost) is listed without its settings: Internal error: "
                      "Decryption failed \u2014 wrong key or corrupted data"))
      << testing::PrintToString(log.lines());

  // Loading fails where listing shows empty settings. If it gave empty settings too, a load
  // followed by a save would overwrite the stored ones.
  auto loaded = with([&](auto& c) { return load_channel(c, key_, "lost"); });
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "Internal error: Decryption failed \u2014 wrong key or corrupted data");
  // Erasing goes by id and takes no key, so an unreadable row can still be removed.
  EXPECT_TRUE(with([&](auto& c) { return erase_channel(c, "lost"); }));
  EXPECT_EQ(with([&](auto& c) { return list_channels(c, key_); })->size(), 1u);
}

TEST_F(ChannelStoreTest, DatabaseFailuresAreDatabaseErrors) {
  ASSERT_TRUE(with([&](auto& c) { return insert_channel(c, key_, channel("a", "t")); }));
  // The second insert repeats the id, and the database's refusal comes back as an error value.
  auto dup = with([&](auto& c) { return insert_channel(c, key_, channel("a", "t")); });
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), AppError::Kind::Database);
  // A flag that is not a number, as a broken writer could leave it.
  ASSERT_TRUE(db_->execute("INSERT INTO notification_channels VALUES ('b', 'B', 'webhook', '{}', 'yes', 't2')"));
  // Unlike a row that does not decrypt, a flag of the wrong type fails the whole list. SQLite lets
  // such text into the column, so the reader has to notice it.
  auto list = with([&](auto& c) { return list_channels(c, key_); });
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind(), AppError::Kind::Database);
}

}  // namespace
}  // namespace holvex::workflow
