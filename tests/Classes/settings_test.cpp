// The settings register: neutral values on a fresh install, secrets kept in
// the secure store, and the move of secrets out of the plain store at start.

#include "Classes/Settings.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>

using namespace tarn;

namespace {

// Holds the two paths a test opens its stores on, both inside a temporary folder of its own. The
// base is built before the members, so file() can already be used in their initializers. Nothing
// is opened here, which lets a test put something else at secureFolder first.
struct Stores : TempDir {
    std::string prefs = file("prefs.json");
    std::string secureFolder = file("Secure");
};

const char *const kSecretKeys[] = {"qnpassword_preference", "qn_password", "plimsy_password_preference",
                                   "twitterpassword_preference", "authData"};

} // namespace

TEST(SettingsRegister, FreshInstallReadsNeutralValues) {
    Stores s;
    platform::Defaults d(s.prefs);
    platform::SecureStore sec(s.secureFolder);
    Settings settings(d, sec);
    std::set<std::string_view> names;
    for (const auto &k : kSettingKeys) {
        // insert() gives second == false when the name is already in the set, so a key listed
        // twice in kSettingKeys fails here by name.
        EXPECT_TRUE(names.insert(k.name).second) << "listed twice: " << k.name;
        switch (k.kind) {
        case SettingKind::Bool: EXPECT_FALSE(settings.boolForKey(k.name)) << k.name; break;
        case SettingKind::Integer: EXPECT_EQ(settings.integerForKey(k.name), 0) << k.name; break;
        case SettingKind::Float: EXPECT_EQ(settings.floatForKey(k.name), 0.0) << k.name; break;
        // A missing string reads as no value at all, unlike the number kinds, whose missing value
        // reads as zero.
        case SettingKind::String: EXPECT_FALSE(settings.stringForKey(k.name).has_value()) << k.name; break;
        }
    }
    for (const char *key : kSecretKeys) EXPECT_TRUE(Settings::isSecret(key)) << key;
    EXPECT_FALSE(Settings::isSecret("email_preference"));
    EXPECT_EQ(Settings::find("no_such_key"), nullptr);
}

TEST(SettingsRegister, SecretsAreWrittenToTheSecureStoreOnly) {
    Stores s;
    platform::Defaults d(s.prefs);
    platform::SecureStore sec(s.secureFolder);
    Settings settings(d, sec);
    EXPECT_EQ(settings.setString("qn_password", "relay-secret"), 0);
    settings.setString("email_preference", "me@example.org");
    EXPECT_EQ(settings.stringForKey("qn_password").value_or(""), "relay-secret");
    EXPECT_FALSE(d.hasKey("qn_password"));
    // The plain store has to be written out before its file is searched; otherwise the search
    // below could pass just because nothing had reached the disk.
    EXPECT_EQ(d.synchronize(), 0);
    EXPECT_EQ(read_file(s.prefs).find("relay-secret"), std::string::npos);
    EXPECT_EQ(sec.get("qn_password").value_or(""), "relay-secret");
    settings.removeObject("qn_password");
    EXPECT_FALSE(settings.stringForKey("qn_password").has_value());
    EXPECT_EQ(settings.stringForKey("email_preference").value_or(""), "me@example.org");
}

TEST(SettingsRegister, SecretsFromAnEarlierVersionMoveOutOfThePlainStore) {
    struct Row {
        const char *key;
        const char *plain;      // stored by the earlier version
        // A value here stands for a secret that both stores hold at the start; the one in the
        // secure store has to win.
        const char *secureOld;  // already in the secure store, or nullptr
        const char *expected;   // readable after start
    };
    const Row rows[] = {
        {"qnpassword_preference", "account-pw", nullptr, "account-pw"},
        {"qn_password", "relay-pw", nullptr, "relay-pw"},
        {"plimsy_password_preference", "photo-pw", nullptr, "photo-pw"},
        {"twitterpassword_preference", "tw-pw", nullptr, "tw-pw"},
        {"authData", "oauth_token=a&oauth_token_secret=b", "newer-token", "newer-token"},
    };
    Stores s;
    {
        // The inner scope closes both stores before the next start opens them on the same paths,
        // so what is read later comes from disk and not from these objects.
        platform::Defaults d(s.prefs);
        platform::SecureStore sec(s.secureFolder);
        for (auto &r : rows) {
            d.setString(r.key, r.plain);
            if (r.secureOld) sec.set(r.key, r.secureOld);
        }
        d.setString("email_preference", "stays@example.org");
    }
    // First start of the new version.
    {
        platform::Defaults d(s.prefs);
        platform::SecureStore sec(s.secureFolder);
        Settings settings(d, sec);
        // Five rows but four moves: authData already has a secure value, so its plain copy is
        // dropped without being counted. The loop at the end checks that it is gone too.
        EXPECT_EQ(settings.migrateSecrets(), 4);
        EXPECT_EQ(settings.migrateSecrets(), 0) << "a second start finds nothing to move";
    }
    // After a restart: readable, and gone from the plain store and its file.
    platform::Defaults d(s.prefs);
    platform::SecureStore sec(s.secureFolder);
    Settings settings(d, sec);
    const std::string plainFile = read_file(s.prefs);
    for (auto &r : rows) {
        EXPECT_EQ(settings.stringForKey(r.key).value_or(""), r.expected) << r.key;
        EXPECT_FALSE(d.hasKey(r.key)) << r.key;
        // Searches for the old plain value, not the expected one, since for authData the two
        // differ.
        EXPECT_EQ(plainFile.find(r.plain), std::string::npos) << r.key;
    }
    EXPECT_EQ(settings.stringForKey("email_preference").value_or(""), "stays@example.org");
}

TEST(SettingsRegister, ASecretThatCannotBeStoredSecurelyStaysPut) {
    Stores s;
    // An ordinary file at the folder's path keeps the secure store from creating its folder, so
    // storing a secret there fails.
    write_file(s.secureFolder, "a file where the secure folder should be");
    platform::Defaults d(s.prefs);
    platform::SecureStore sec(s.secureFolder);
    Settings settings(d, sec);
    d.setString("qn_password", "relay-pw");
    // Zero moved, and the plain copy must survive: a secret may be removed from the plain store
    // once the secure store has taken it, not before.
    EXPECT_EQ(settings.migrateSecrets(), 0);
    EXPECT_EQ(d.stringForKey("qn_password").value_or(""), "relay-pw") << "never lost";
}
