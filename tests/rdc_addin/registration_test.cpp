// The shipped add-in registered in the Windows way: regsvr32 registers it for Remote Desktop
// Connection for the current user (DllInstall with "machine": for every user), regsvr32 /u takes
// it away again, and each pair leaves the registry as it found it, other add-ins of the client
// and another copy's registration included. Each test holds the machine's registration lock.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "stand_in/registered_addin.h"

namespace {

// Sits right under the first of parent_keys, so RegCreateKeyExW on this path also makes those of
// the parents that the client lacks.
constexpr const wchar_t *other_addin_key =
    L"Software\\Microsoft\\Terminal Server Client\\Default\\AddIns\\OTHERVC";
// The keys above it, innermost first, as a client without any add-in lacks them.
constexpr const wchar_t *parent_keys[] = {
    L"Software\\Microsoft\\Terminal Server Client\\Default\\AddIns",
    L"Software\\Microsoft\\Terminal Server Client\\Default",
    L"Software\\Microsoft\\Terminal Server Client",
};

// regsvr32 takes its arguments from one command line, where a path with spaces would otherwise
// fall apart into several.
std::string quoted(const std::string &path) {
    return "\"" + path + "\"";
}

// Counts a failed open of whatever kind as absence, not only a missing key.
bool key_exists(HKEY root, const wchar_t *path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// Holds the registration lock from the fixture's construction to its destruction, and gtest makes
// a new fixture for each test, so before_ is the state that each test must get back to in the end.
class registration : public ::testing::Test {
  protected:
    // The lock is checked before the snapshot, as another holder could still be changing the
    // registry. A failed ASSERT here keeps the test's body from running, so an add-in registered
    // beforehand is not taken away by a test.
    void SetUp() override {
        ASSERT_TRUE(lock_.held()) << "the registration lock was not had";
        before_ = rdc::client_registry();
        ASSERT_FALSE(rdc::registered_addin(HKEY_CURRENT_USER).has_value())
            << "the add-in is registered already:\n"
            << before_;
    }

    const std::string addin_ = rdc::full_path(KELVANE_ADDIN_PATH);
    rdc::registration_lock lock_;
    std::string before_;
};

TEST_F(registration, regsvr32_registers_the_add_in_for_the_current_user_and_u_takes_it_away) {
    ASSERT_EQ(rdc::regsvr32(quoted(addin_)), 0);
    const std::optional<std::string> named = rdc::registered_addin(HKEY_CURRENT_USER);
    ASSERT_TRUE(named.has_value());
    // Compared without regard to case, as Windows paths are. Each char is widened by itself, which
    // holds for ASCII paths.
    EXPECT_EQ(CompareStringOrdinal(std::wstring(named->begin(), named->end()).c_str(), -1,
                                   std::wstring(addin_.begin(), addin_.end()).c_str(), -1, TRUE),
              CSTR_EQUAL)
        << *named << " is not the DLL's full path " << addin_;
    EXPECT_FALSE(rdc::registered_addin(HKEY_LOCAL_MACHINE).has_value()) << "for this user only";

    ASSERT_EQ(rdc::regsvr32("/u " + quoted(addin_)), 0);
    EXPECT_EQ(rdc::client_registry(), before_);
}

TEST_F(registration, for_every_user_under_the_machines_key_and_taken_away_again) {
    // With /n regsvr32 leaves DllRegisterServer out, and /i:machine hands "machine" to DllInstall,
    // so only the registration for every user is made.
    ASSERT_EQ(rdc::regsvr32("/n /i:machine " + quoted(addin_)), 0);
    EXPECT_TRUE(rdc::registered_addin(HKEY_LOCAL_MACHINE).has_value());
    EXPECT_FALSE(rdc::registered_addin(HKEY_CURRENT_USER).has_value());
    ASSERT_EQ(rdc::regsvr32("/u /n /i:machine " + quoted(addin_)), 0);
    EXPECT_EQ(rdc::client_registry(), before_);
}

TEST_F(registration, an_unknown_set_of_users_is_refused_and_changes_nothing) {
    EXPECT_NE(rdc::regsvr32("/n /i:everyone " + quoted(addin_)), 0);
    EXPECT_EQ(rdc::client_registry(), before_);
}

TEST_F(registration, the_clients_other_add_ins_stay) {
    // Another add-in of the client, and the keys above it where the client has none yet.
    bool made[std::size(parent_keys)] = {};
    // Must run before the key is created below: RegCreateKeyExW makes missing parents as well, and
    // afterwards nothing would tell them from the client's own.
    for (std::size_t i = 0; i < std::size(parent_keys); ++i) {
        made[i] = !key_exists(HKEY_CURRENT_USER, parent_keys[i]);
    }
    HKEY other = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, other_addin_key, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &other, nullptr),
              ERROR_SUCCESS);
    const wchar_t other_dll[] = L"C:\\other\\other-client.dll";
    RegSetValueExW(other, L"Name", 0, REG_SZ, reinterpret_cast<const BYTE *>(other_dll),
                   sizeof other_dll);
    RegCloseKey(other);
    // The state to come back to after /u is the one with the other add-in in it, not before_.
    const std::string with_other = rdc::client_registry();

    // EXPECT and not ASSERT from here on, so that a failure still reaches the removal of the keys
    // below.
    EXPECT_EQ(rdc::regsvr32(quoted(addin_)), 0);
    EXPECT_TRUE(rdc::registered_addin(HKEY_CURRENT_USER).has_value());
    EXPECT_EQ(rdc::regsvr32("/u " + quoted(addin_)), 0);
    EXPECT_EQ(rdc::client_registry(), with_other);

    RegDeleteKeyW(HKEY_CURRENT_USER, other_addin_key);
    // RegDeleteKeyW refuses a key that has subkeys, hence innermost first, stopping at the first
    // key that was there before. With only "Terminal Server Client" present at the start, made is
    // {true, true, false}: AddIns and Default go, and the client's key stays.
    for (std::size_t i = 0; i < std::size(parent_keys) && made[i]; ++i) {
        RegDeleteKeyW(HKEY_CURRENT_USER, parent_keys[i]);
    }
    EXPECT_EQ(rdc::client_registry(), before_);
}

TEST_F(registration, taking_another_copy_away_leaves_this_ones_registration) {
    // The process id in the name keeps runs of different processes from sharing one copy.
    const std::filesystem::path copy =
        std::filesystem::path(::testing::TempDir()) /
        ("klvanvc-client-copy-" + std::to_string(GetCurrentProcessId()) + ".dll");
    std::filesystem::copy_file(KELVANE_ADDIN_PATH, copy,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(rdc::regsvr32(quoted(addin_)), 0);
    // Taking away a copy that is not the one registered still has to end with status 0; it just
    // may not touch the other's key.
    EXPECT_EQ(rdc::regsvr32("/u " + quoted(rdc::full_path(copy.string()))), 0);
    EXPECT_TRUE(rdc::registered_addin(HKEY_CURRENT_USER).has_value()) << "not the copy's";
    EXPECT_EQ(rdc::regsvr32("/u " + quoted(addin_)), 0);
    EXPECT_EQ(rdc::client_registry(), before_);
    std::filesystem::remove(copy);
}

}  // namespace
